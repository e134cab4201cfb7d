/*
 * Builds one host polygon object from all meshes attached to a scene node, and cuts faces of any
 * size into triangle or quad records. fanSplit turns an n-gon into a fan of pieces anchored at
 * corner 0. polygonObject walks each mesh and merges vertices with bit-identical positions through
 * a hash map, so meshes of the node share points. It then emits one CPolygon per piece, with
 * material, normal and UV entries in PolygonExtras kept in step with it. The extras are stored in
 * the output scene keyed by the new object, and faces with out-of-range indices are counted into
 * one warning.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "import_context.h"

namespace pryn::render {

// Each piece holds four face-corner positions starting at 0, and a piece whose last two are equal
// is a triangle (c == d). For n = 5, k = 1 gives {0,1,2,3} and then {0,3,4,4}. For n = 4 it gives
// only {0,1,2,3}, for n = 3 {0,1,2,2}, and for n < 3 nothing.
void fanSplit(uint32_t n, std::vector<std::array<uint32_t, 4>>& pieces) {
  pieces.clear();
  uint32_t k = 1;
  for (; k + 2 < n; k += 2) pieces.push_back({0, k, k + 1, k + 2});
  if (k + 1 < n) pieces.push_back({0, k, k + 1, k + 1});
}

namespace import {

using host::Object;

namespace {

struct PointKey {
  float x, y, z;
  // Equality is on raw bytes, like the hash, so 0.0 and -0.0 stay distinct points while NaNs with
  // the same bits merge.
  bool operator==(const PointKey& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};
struct PointHash {
  size_t operator()(const PointKey& k) const {
    uint32_t b[3];
    std::memcpy(b, &k, sizeof b);
    return (static_cast<size_t>(b[0]) * 73856093u) ^ (static_cast<size_t>(b[1]) * 19349663u) ^
           (static_cast<size_t>(b[2]) * 83492791u);
  }
};

}  // namespace

// One polygon object from all meshes of a node: points shared by position, UVs and normals per
// corner, every UV channel kept as a map (channel 0 also as the UVW tag).
std::unique_ptr<Object> polygonObject(FileContext& ctx, const aiNode& node, const std::string& name) {
  std::vector<Vector64> points;
  std::vector<CPolygon> polygons;
  PolygonExtras extras;
  // Maps an exact position to its index in points, across every mesh of the node.
  std::unordered_map<PointKey, int32_t, PointHash> pointOf;
  // Per mesh, from its vertex index to the shared point index; it is resized for each mesh.
  std::vector<int32_t> remap;
  std::vector<std::array<uint32_t, 4>> pieces;
  bool anyNormals = false;
  std::vector<const aiMesh*> meshes;
  // Mesh indices beyond the scene's mesh array and null entries are dropped without a warning.
  for (unsigned i = 0; i < node.mNumMeshes; ++i)
    if (node.mMeshes[i] < ctx.ai->mNumMeshes && ctx.ai->mMeshes[node.mMeshes[i]])
      meshes.push_back(ctx.ai->mMeshes[node.mMeshes[i]]);
  size_t channels = 0;
  for (const aiMesh* mesh : meshes) {
    channels = std::max<size_t>(channels, mesh->GetNumUVChannels());
    anyNormals = anyNormals || mesh->HasNormals();
  }
  // The channel count is the most any mesh has, so every polygon gets an entry in every map.
  extras.uvMaps.resize(channels);
  // Room for the usual case, a face per polygon and no point shared between meshes.
  size_t vertices = 0, faces = 0;
  for (const aiMesh* mesh : meshes) vertices += mesh->mNumVertices, faces += mesh->mNumFaces;
  pointOf.reserve(vertices);
  points.reserve(vertices);
  polygons.reserve(faces);
  extras.material.reserve(faces);
  if (anyNormals) extras.normals.reserve(faces);
  for (auto& map : extras.uvMaps) map.uvw.reserve(faces);
  // A channel takes its name from the first mesh, in node order, that names it.
  for (size_t c = 0; c < channels; ++c)
    for (const aiMesh* mesh : meshes)
      if (mesh->HasTextureCoordsName(static_cast<unsigned>(c)) && extras.uvMaps[c].name.empty())
        extras.uvMaps[c].name = mesh->GetTextureCoordsName(static_cast<unsigned>(c))->C_Str();
  size_t skipped = 0;
  for (const aiMesh* m : meshes) {
    const aiMesh& mesh = *m;
    // Offsetting by materialBase places this file's materials after those of files imported
    // earlier; an index outside the file's materials becomes -1.
    const int32_t material =
        mesh.mMaterialIndex < ctx.ai->mNumMaterials ? ctx.materialBase + static_cast<int32_t>(mesh.mMaterialIndex) : -1;
    remap.resize(mesh.mNumVertices);
    for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
      const aiVector3D& p = mesh.mVertices[v];
      // try_emplace inserts only for a new position, so the first vertex at a position fixes its
      // index.
      auto [it, added] = pointOf.try_emplace(PointKey{p.x, p.y, p.z}, static_cast<int32_t>(points.size()));
      if (added) points.push_back(toVector(p));
      remap[v] = it->second;
    }
    const aiVector3D* normal = mesh.HasNormals() ? mesh.mNormals : nullptr;
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      const aiFace& face = mesh.mFaces[f];
      if (face.mNumIndices < 3) continue;  // points and lines have no surface
      if (!face.mIndices || std::any_of(face.mIndices, face.mIndices + face.mNumIndices,
                                        [&](unsigned v) { return v >= mesh.mNumVertices; })) {
        ++skipped;
        continue;
      }
      fanSplit(face.mNumIndices, pieces);
      for (const auto& piece : pieces) {
        int32_t corner[4];
        // Zero-filled, so a mesh without normals still adds 12 zeros when another mesh of the node
        // has them.
        std::array<float, 12> n{};
        for (int k = 0; k < 4; ++k) {
          const unsigned v = face.mIndices[piece[static_cast<size_t>(k)]];
          corner[k] = remap[v];
          if (normal)
            for (int c = 0; c < 3; ++c) n[static_cast<size_t>(k * 3 + c)] = normal[v][static_cast<unsigned>(c)];
        }
        // A mesh without a channel that another mesh of the node has gets zero UVs there:
        // degenerate triangles that take no ray.
        for (size_t c = 0; c < channels; ++c) {
          const aiVector3D* uv = mesh.HasTextureCoords(static_cast<unsigned>(c)) ? mesh.mTextureCoords[c] : nullptr;
          Vector64 uvw[4];
          if (uv)
            for (int k = 0; k < 4; ++k) uvw[k] = toVector(uv[face.mIndices[piece[static_cast<size_t>(k)]]]);
          // One entry per piece and channel keeps uvMaps[c].uvw index-aligned with polygons.
          extras.uvMaps[c].uvw.push_back({uvw[0], uvw[1], uvw[2], uvw[3]});
        }
        polygons.push_back({corner[0], corner[1], corner[2], corner[3]});
        extras.material.push_back(material);
        // Normals are stored only when any mesh has them, and then for every polygon.
        if (anyNormals) extras.normals.push_back(n);
      }
    }
  }
  if (skipped)
    ctx.out->warnings.push_back(ctx.path.string() + ": " + std::to_string(skipped) + " faces of \"" + name +
                                "\" name points that do not exist; they are left out");
  // Channel 0 also becomes the object's UVW tag; with no channels none is passed.
  auto object =
      host::makePolygonObject(name, std::move(points), std::move(polygons), channels ? &extras.uvMaps[0].uvw : nullptr);
  ctx.out->polygons[object.get()] = std::move(extras);
  return object;
}

}  // namespace import
}  // namespace pryn::render
