#include "scene_import.h"

#include <assimp/Importer.hpp>
#include <assimp/commonMetaData.h>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <assimp/version.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace pryn::render {

namespace fs = std::filesystem;
using host::Object;

void fanSplit(uint32_t n, std::vector<std::array<uint32_t, 4>>& pieces) {
  pieces.clear();
  uint32_t k = 1;
  for (; k + 2 < n; k += 2) pieces.push_back({0, k, k + 1, k + 2});
  if (k + 1 < n) pieces.push_back({0, k, k + 1, k + 1});
}

namespace {

enum class Format { Gltf, Fbx, Collada, Other };

struct FileContext {
  const aiScene* ai = nullptr;
  fs::path path;
  Format format = Format::Other;
  bool blender = false;  // written by Blender's exporters
  int32_t materialBase = 0;
  std::map<std::string, int32_t>* textureCache = nullptr;
  std::string textureSpace;  // the user's colour space of every texture, or empty
  ImportedScene* out = nullptr;
  std::unordered_map<const aiNode*, const aiCamera*> cameraOf;  // each camera on exactly one node
  std::unordered_set<const aiNode*> lights;
  int32_t nodeIndex = 0;  // depth-first count, for names of unnamed nodes
};

Matrix64 toMatrix(const aiMatrix4x4& m) {
  Matrix64 r;
  r.off = {m.a4, m.b4, m.c4};
  r.v1 = {m.a1, m.b1, m.c1};
  r.v2 = {m.a2, m.b2, m.c2};
  r.v3 = {m.a3, m.b3, m.c3};
  return r;
}

Vector64 toVector(const aiVector3D& v) { return {v.x, v.y, v.z}; }

Vector64 cross(const Vector64& a, const Vector64& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// ---- Textures and materials

bool decodeEmbedded(const aiTexture& t, Image& image, std::string& error, const std::string& space) {
  if (t.mHeight == 0) {
    std::string hint(t.achFormatHint);
    if (hint.empty()) hint = "png";
    return readImageMemory(t.pcData, t.mWidth, hint, image, error, space);
  }
  // Uncompressed texels are BGRA bytes.
  image.width = static_cast<int32_t>(t.mWidth);
  image.height = static_cast<int32_t>(t.mHeight);
  image.rgba.resize(static_cast<size_t>(t.mWidth) * t.mHeight * 4);
  for (size_t i = 0; i < static_cast<size_t>(t.mWidth) * t.mHeight; ++i) {
    const aiTexel& p = t.pcData[i];
    image.rgba[i * 4 + 0] = p.r / 255.0f;
    image.rgba[i * 4 + 1] = p.g / 255.0f;
    image.rgba[i * 4 + 2] = p.b / 255.0f;
    image.rgba[i * 4 + 3] = p.a / 255.0f;
  }
  return decodeTexels(image, error, space);
}

int32_t textureFor(FileContext& ctx, const std::string& ref, const std::string& materialName) {
  const aiTexture* embedded = ctx.ai->GetEmbeddedTexture(ref.c_str());
  std::string key;
  fs::path file;
  if (embedded) {
    key = ctx.path.string() + "#" + ref;
  } else {
    std::string portable = ref;
    for (char& c : portable)
      if (c == '\\') c = '/';
    file = fs::path(portable);
    if (file.is_relative()) file = ctx.path.parent_path() / file;
    key = file.lexically_normal().string();
  }
  if (auto it = ctx.textureCache->find(key); it != ctx.textureCache->end()) return it->second;
  Image image;
  std::string error;
  const bool ok = embedded ? decodeEmbedded(*embedded, image, error, ctx.textureSpace)
                            : readImage(file.string(), image, error, ctx.textureSpace);
  int32_t index = -1;
  if (ok) {
    index = static_cast<int32_t>(ctx.out->textures.size());
    ctx.out->textures.push_back(std::move(image));
  } else {
    ctx.out->warnings.push_back(ctx.path.string() + ": texture \"" + ref + "\" of material \"" + materialName +
                                "\" not loaded (" + error + "); the material's colour is used alone");
  }
  (*ctx.textureCache)[key] = index;
  return index;
}

Wrap wrapOf(aiTextureMapMode mode) {
  switch (mode) {
    case aiTextureMapMode_Clamp:
    case aiTextureMapMode_Decal:
      return Wrap::Clamp;
    case aiTextureMapMode_Mirror:
      return Wrap::Mirror;
    default:
      return Wrap::Repeat;
  }
}

Material materialOf(FileContext& ctx, const aiMaterial& mat) {
  Material m;
  m.name = mat.GetName().C_Str();
  aiColor4D c;
  if (mat.Get(AI_MATKEY_BASE_COLOR, c) == AI_SUCCESS) {
    m.factor = {c.r, c.g, c.b, c.a};
  } else {
    if (mat.Get(AI_MATKEY_COLOR_DIFFUSE, c) == AI_SUCCESS) m.factor = {c.r, c.g, c.b, 1.0f};
    float opacity = 1;
    if (mat.Get(AI_MATKEY_OPACITY, opacity) == AI_SUCCESS) m.factor[3] = opacity;
  }
  aiString path;
  aiTextureMapMode modes[2] = {aiTextureMapMode_Wrap, aiTextureMapMode_Wrap};
  for (aiTextureType type : {aiTextureType_BASE_COLOR, aiTextureType_DIFFUSE}) {
    if (mat.GetTexture(type, 0, &path, nullptr, nullptr, nullptr, nullptr, modes) == AI_SUCCESS) {
      m.texture = textureFor(ctx, path.C_Str(), m.name);
      m.wrapU = wrapOf(modes[0]);
      m.wrapV = wrapOf(modes[1]);
      break;
    }
  }
  return m;
}

// ---- Cameras

// The camera's frame in its node's space: v1 right, v2 up, v3 along the look-at direction. glTF
// places a camera at its node's origin looking down -Z; assimp (5.2) also copies the node's
// translation into mPosition, which would count it twice.
Matrix64 cameraFrame(const FileContext& ctx, const aiCamera& cam) {
  Matrix64 f;
  if (ctx.format != Format::Gltf) f.off = toVector(cam.mPosition);
  Vector64 look = toVector(cam.mLookAt), up = toVector(cam.mUp);
  look.Normalize();
  Vector64 right = cross(look, up);
  right.Normalize();
  if (Dot(look, look) == 0) return f;
  if (Dot(right, right) == 0) right = std::abs(look.x) < 0.9 ? cross(look, Vector64{1, 0, 0}) : cross(look, Vector64{0, 1, 0});
  right.Normalize();
  f.v1 = right;
  f.v2 = cross(right, look);
  f.v3 = look;
  return f;
}

// The angle on the axis the file fixes. glTF fixes the vertical angle; FBX and COLLADA give the
// horizontal one, except that Blender's exporters write the angle across its sensor, which its
// automatic sensor fit lays along the larger image side: the height of a portrait image.
CameraLens lensOf(FileContext& ctx, const aiCamera& cam, const std::string& name) {
  CameraLens lens;
  lens.aspect = cam.mAspect > 0 ? cam.mAspect : 0;
  const double fov = cam.mHorizontalFOV;
  const bool portrait = lens.aspect > 0 && lens.aspect < 1;
  switch (ctx.format) {
    case Format::Gltf:
      if (lens.aspect == 0) {
        lens.verticalFov = fov;
        ctx.out->warnings.push_back(ctx.path.string() + ": camera \"" + name +
                                    "\" has no aspect ratio; its vertical angle is kept and the image's shape sets the "
                                    "horizontal one (glTF's rule)");
      } else if (aiGetVersionMajor() < 5 || (aiGetVersionMajor() == 5 && aiGetVersionMinor() < 3)) {
        // Before assimp 5.3 the glTF importer stored yfov × aspect, which the true angle is not.
        lens.verticalFov = fov / lens.aspect;
      } else {
        lens.horizontalFov = fov;
      }
      break;
    case Format::Fbx:
    case Format::Collada:
      if (portrait && ctx.blender) {
        lens.verticalFov = fov;
      } else {
        lens.horizontalFov = fov;
        if (portrait)
          ctx.out->warnings.push_back(ctx.path.string() + ": camera \"" + name +
                                      "\" has a portrait aspect and the file does not say which side its angle spans; "
                                      "it is taken as the horizontal angle (the format's rule)");
      }
      break;
    case Format::Other:
      lens.horizontalFov = fov;
      break;
  }
  return lens;
}

std::unique_ptr<Object> cameraObject(FileContext& ctx, const aiCamera& cam, const std::string& name, const Matrix64& local) {
  auto object = std::make_unique<Object>(C4D_OBJECT_CAMERA, name);
  object->local = host::multiply(local, cameraFrame(ctx, cam));
  const CameraLens lens = lensOf(ctx, cam, name);
  object->camera.aspect = lens.aspect;
  if (lens.horizontalFov > 0)
    object->camera.horizontalFov = lens.horizontalFov;
  else if (lens.aspect > 0)
    object->camera.horizontalFov = 2 * std::atan(std::tan(lens.verticalFov / 2) * lens.aspect);
  ctx.out->cameras[object.get()] = lens;
  return object;
}

// ---- Meshes

struct PointKey {
  float x, y, z;
  bool operator==(const PointKey& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};
struct PointHash {
  size_t operator()(const PointKey& k) const {
    uint32_t b[3];
    std::memcpy(b, &k, sizeof b);
    return (static_cast<size_t>(b[0]) * 73856093u) ^ (static_cast<size_t>(b[1]) * 19349663u) ^ (static_cast<size_t>(b[2]) * 83492791u);
  }
};

// One polygon object from all meshes of a node: points shared by position, UVs and normals per
// corner, every UV channel kept as a map (channel 0 also as the UVW tag).
std::unique_ptr<Object> polygonObject(FileContext& ctx, const aiNode& node, const std::string& name) {
  std::vector<Vector64> points;
  std::vector<CPolygon> polygons;
  PolygonExtras extras;
  std::unordered_map<PointKey, int32_t, PointHash> pointOf;
  std::vector<int32_t> remap;
  std::vector<std::array<uint32_t, 4>> pieces;
  bool anyNormals = false;
  std::vector<const aiMesh*> meshes;
  for (unsigned i = 0; i < node.mNumMeshes; ++i)
    if (node.mMeshes[i] < ctx.ai->mNumMeshes && ctx.ai->mMeshes[node.mMeshes[i]]) meshes.push_back(ctx.ai->mMeshes[node.mMeshes[i]]);
  size_t channels = 0;
  for (const aiMesh* mesh : meshes) {
    channels = std::max<size_t>(channels, mesh->GetNumUVChannels());
    anyNormals = anyNormals || mesh->HasNormals();
  }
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
  for (size_t c = 0; c < channels; ++c)
    for (const aiMesh* mesh : meshes)
      if (mesh->HasTextureCoordsName(static_cast<unsigned>(c)) && extras.uvMaps[c].name.empty())
        extras.uvMaps[c].name = mesh->GetTextureCoordsName(static_cast<unsigned>(c))->C_Str();
  size_t skipped = 0;
  for (const aiMesh* m : meshes) {
    const aiMesh& mesh = *m;
    const int32_t material = mesh.mMaterialIndex < ctx.ai->mNumMaterials ? ctx.materialBase + static_cast<int32_t>(mesh.mMaterialIndex) : -1;
    remap.resize(mesh.mNumVertices);
    for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
      const aiVector3D& p = mesh.mVertices[v];
      auto [it, added] = pointOf.try_emplace(PointKey{p.x, p.y, p.z}, static_cast<int32_t>(points.size()));
      if (added) points.push_back(toVector(p));
      remap[v] = it->second;
    }
    const aiVector3D* normal = mesh.HasNormals() ? mesh.mNormals : nullptr;
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      const aiFace& face = mesh.mFaces[f];
      if (face.mNumIndices < 3) continue;  // points and lines have no surface
      if (!face.mIndices || std::any_of(face.mIndices, face.mIndices + face.mNumIndices, [&](unsigned v) { return v >= mesh.mNumVertices; })) {
        ++skipped;
        continue;
      }
      fanSplit(face.mNumIndices, pieces);
      for (const auto& piece : pieces) {
        int32_t corner[4];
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
          extras.uvMaps[c].uvw.push_back({uvw[0], uvw[1], uvw[2], uvw[3]});
        }
        polygons.push_back({corner[0], corner[1], corner[2], corner[3]});
        extras.material.push_back(material);
        if (anyNormals) extras.normals.push_back(n);
      }
    }
  }
  if (skipped)
    ctx.out->warnings.push_back(ctx.path.string() + ": " + std::to_string(skipped) + " faces of \"" + name +
                                "\" name points that do not exist; they are left out");
  auto object = host::makePolygonObject(name, std::move(points), std::move(polygons), channels ? &extras.uvMaps[0].uvw : nullptr);
  ctx.out->polygons[object.get()] = std::move(extras);
  return object;
}

// ---- Hierarchy

// assimp names an unnamed glTF node or mesh by its index ("nodes[3]", "meshes[0]"), and a
// primitive of a mesh with several by the mesh's name and its number ("Mesh-1").
bool unnamed(const FileContext& ctx, const std::string& name, const char* kind, int32_t& index) {
  if (name.empty()) return true;
  if (ctx.format != Format::Gltf) return false;
  const std::string prefix = std::string(kind) == "node" ? "nodes[" : "meshes[";
  if (name.size() <= prefix.size() + 1 || name.compare(0, prefix.size(), prefix) != 0 || name.back() != ']') return false;
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 1);
  if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
  index = static_cast<int32_t>(std::stol(digits));
  return true;
}

// A node's name: its own; for an unnamed node with a mesh the mesh's name, else Node_N with N the
// node's index in the file (glTF's own index, else the depth-first count), as common tools do.
std::string nodeName(FileContext& ctx, const aiNode& node) {
  const std::string own = node.mName.C_Str();
  int32_t index = ctx.nodeIndex;
  if (!unnamed(ctx, own, "node", index)) return own;
  if (node.mNumMeshes > 0 && node.mMeshes[0] < ctx.ai->mNumMeshes) {
    std::string mesh = ctx.ai->mMeshes[node.mMeshes[0]]->mName.C_Str();
    int32_t ignored = 0;
    // A mesh of several primitives: "Mesh-0", "Mesh-1" ...
    const size_t dash = mesh.rfind('-');
    if (node.mNumMeshes > 1 && dash != std::string::npos && dash + 1 < mesh.size() &&
        std::all_of(mesh.begin() + static_cast<std::ptrdiff_t>(dash) + 1, mesh.end(), [](unsigned char c) { return std::isdigit(c); }))
      mesh.resize(dash);
    if (!unnamed(ctx, mesh, "mesh", ignored)) return mesh;
  }
  return "Node_" + std::to_string(index);
}

void collectNodes(const aiNode& node, std::vector<const aiNode*>& out) {
  out.push_back(&node);
  for (unsigned i = 0; i < node.mNumChildren; ++i)
    if (node.mChildren[i]) collectNodes(*node.mChildren[i], out);
}

// assimp ties cameras and lights to nodes by name only. Each goes to one node: of the nodes with
// its name, the first without meshes (for glTF, the one at the camera's recorded position), else
// the first; a mesh or group that merely shares the name gets no camera of its own.
void assignCamerasAndLights(FileContext& ctx) {
  std::vector<const aiNode*> nodes;
  collectNodes(*ctx.ai->mRootNode, nodes);
  const auto owner = [&](const aiString& name, const aiVector3D* position) {
    const aiNode* first = nullptr;
    const aiNode* bare = nullptr;
    for (const aiNode* n : nodes) {
      if (n->mName != name || ctx.cameraOf.count(n) || ctx.lights.count(n)) continue;
      if (!first) first = n;
      if (n->mNumMeshes > 0) continue;
      if (!bare) bare = n;
      const aiMatrix4x4& m = n->mTransformation;
      if (position && m.a4 == position->x && m.b4 == position->y && m.c4 == position->z) return n;
    }
    return bare ? bare : first;
  };
  for (unsigned i = 0; i < ctx.ai->mNumCameras; ++i) {
    const aiCamera* cam = ctx.ai->mCameras[i];
    if (const aiNode* n = owner(cam->mName, ctx.format == Format::Gltf ? &cam->mPosition : nullptr)) ctx.cameraOf[n] = cam;
  }
  for (unsigned i = 0; i < ctx.ai->mNumLights; ++i)
    if (const aiNode* n = owner(ctx.ai->mLights[i]->mName, nullptr)) ctx.lights.insert(n);
}

void addNode(FileContext& ctx, const aiNode& node, Object* parent) {
  const Matrix64 local = toMatrix(node.mTransformation);
  const std::string name = nodeName(ctx, node);
  ++ctx.nodeIndex;
  const auto it = ctx.cameraOf.find(&node);
  const aiCamera* camera = it == ctx.cameraOf.end() ? nullptr : it->second;
  std::unique_ptr<Object> object;
  if (node.mNumMeshes > 0) {
    object = polygonObject(ctx, node, name);
    object->local = local;
  } else if (camera && node.mNumChildren == 0) {
    object = cameraObject(ctx, *camera, name, local);
    camera = nullptr;
  } else {
    object = std::make_unique<Object>(C4D_OBJECT_NULL, name);
    object->local = local;
    if (ctx.lights.count(&node)) ctx.out->lights.insert(object.get());
  }
  Object& placed = ctx.out->doc->addObject(std::move(object), parent);
  // A camera on a node that also carries meshes or children becomes a child, so that the
  // children do not inherit the camera's frame.
  if (camera) ctx.out->doc->addObject(cameraObject(ctx, *camera, name, Matrix64{}), &placed);
  for (unsigned i = 0; i < node.mNumChildren; ++i)
    if (node.mChildren[i]) addNode(ctx, *node.mChildren[i], &placed);
}

// A camera's frame is made orthonormal along its viewing axis; a world matrix with shear or
// non-uniform scale (inherited from a parent, say) means the file meant something else.
void warnDistortedCameras(FileContext& ctx, const Object& object) {
  if (object.type == C4D_OBJECT_CAMERA) {
    const Matrix64 m = object.global();
    const double x = std::sqrt(Dot(m.v1, m.v1)), y = std::sqrt(Dot(m.v2, m.v2)), z = std::sqrt(Dot(m.v3, m.v3));
    const double scale = std::max({x, y, z}), tolerance = 1e-5;
    const bool uneven = scale > 0 && (std::abs(x - y) > tolerance * scale || std::abs(x - z) > tolerance * scale);
    const bool shear = scale > 0 && (std::abs(Dot(m.v1, m.v2)) > tolerance * scale * scale ||
                                     std::abs(Dot(m.v1, m.v3)) > tolerance * scale * scale ||
                                     std::abs(Dot(m.v2, m.v3)) > tolerance * scale * scale);
    if (uneven || shear)
      ctx.out->warnings.push_back(ctx.path.string() + ": camera \"" + object.name + "\" has " +
                                  (shear ? "shear" : "non-uniform scale") +
                                  " in its world matrix; it is rendered from an undistorted frame along its viewing axis");
  }
  for (const auto& child : object.children) warnDistortedCameras(ctx, *child);
}

// FBX stores lengths in its declared unit (UnitScaleFactor centimetres per unit); the scene is
// brought to metres on its root.
void fbxToMetres(const aiScene& ai, Object& root) {
  double cmPerUnit = 1;
  if (ai.mMetaData) {
    float f = 0;
    double d = 0;
    if (ai.mMetaData->Get("UnitScaleFactor", f) && f > 0)
      cmPerUnit = f;
    else if (ai.mMetaData->Get("UnitScaleFactor", d) && d > 0)
      cmPerUnit = d;
  }
  const double s = cmPerUnit / 100;
  Matrix64 scale;
  scale.v1 = {s, 0, 0};
  scale.v2 = {0, s, 0};
  scale.v3 = {0, 0, s};
  root.local = host::multiply(scale, root.local);
}

// The material libraries an OBJ file may make the importer open must start every material with
// newmtl: the importer crashes on a material statement that comes before the first one (assimp 5.2).
// The names are found more liberally than the importer finds them (any whitespace or line
// continuation after "mtllib", trailing blanks kept or not, each word alone, the file's base name,
// the importer's fallback NAME.mtl), so that no spelling reaches a library this check did not read.
bool materialLibrariesSound(const fs::path& obj, std::string& error) {
  std::ifstream in(obj, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.find("mtllib") == std::string::npos) return true;
  const auto lineEnd = [](char c) { return c == '\n' || c == '\r' || c == '\0' || c == '\f'; };
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v'; };
  std::vector<std::string> names;
  for (size_t at = text.find("mtllib"); at != std::string::npos; at = text.find("mtllib", at + 6)) {
    size_t i = at + 6;
    // Blanks, and backslashes that continue the line, before the name.
    while (i < text.size() && (blank(text[i]) || text[i] == '\\' || ((text[i] == '\r' || text[i] == '\n') && text[i - 1] == '\\')))
      ++i;
    size_t j = i;
    while (j < text.size() && !lineEnd(text[j])) ++j;
    const std::string raw = text.substr(i, j - i);
    names.push_back(raw);
    std::string word;
    for (char c : raw + ' ')
      if (blank(c)) {
        if (!word.empty()) names.push_back(word);
        word.clear();
      } else {
        word += c;
      }
  }
  std::vector<fs::path> libraries;
  const std::string fallback = obj.string().substr(0, obj.string().size() - 3) + "mtl";
  libraries.push_back(fallback);
  for (std::string name : names) {
    for (char& c : name)
      if (c == '\\') c = '/';
    const fs::path p(name);
    libraries.push_back(obj.parent_path() / p);
    // The importer also looks for a name's trailing parts in the file's own directory.
    const std::vector<fs::path> parts(p.begin(), p.end());
    fs::path tail;
    for (size_t k = parts.size(); k-- > 0;) {
      tail = tail.empty() ? parts[k] : parts[k] / tail;
      libraries.push_back(obj.parent_path() / tail);
    }
  }
  for (const fs::path& library : libraries) {
    std::error_code ec;
    const fs::file_status status = fs::status(library, ec);
    if (!fs::exists(status) || fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) {
      error = obj.string() + ": material library " + library.string() + " is not a regular file";
      return false;
    }
    std::ifstream mtl(library, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(mtl)), std::istreambuf_iterator<char>());
    // Lines as the material reader splits them; a statement counts from its first column only.
    size_t number = 1;
    for (size_t b = 0; b <= body.size();) {
      size_t e = b;
      while (e < body.size() && !lineEnd(body[e])) ++e;
      const std::string statement = body.substr(b, e - b);
      const size_t first = statement.find_first_not_of(" \t\v");
      const bool newmtl = statement.compare(0, 6, "newmtl") == 0 && (statement.size() == 6 || blank(statement[6]));
      if (newmtl) break;
      if (first != std::string::npos && statement[first] != '#') {
        error = obj.string() + ": material library " + library.string() + ":" + std::to_string(number) +
                ": a material statement before the first newmtl";
        return false;
      }
      if (e < body.size() && body[e] == '\n') ++number;
      b = e + 1;
    }
  }
  return true;
}

// assimp answers "no suitable reader" for a glTF file whose JSON does not parse, as if it were of
// an unknown format: say what is wrong with it instead.
std::string whyNotImported(const fs::path& path, const std::string& ext, const std::string& assimpError) {
  if (ext == ".gltf") {
    std::ifstream in(path, std::ios::binary);
    try {
      const nlohmann::json parsed = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
      return std::string("not valid glTF JSON: ") + e.what();
    }
  } else if (ext == ".glb") {
    char magic[4] = {};
    std::ifstream(path, std::ios::binary).read(magic, 4);
    if (std::memcmp(magic, "glTF", 4) != 0) return "not a glTF binary: it does not start with \"glTF\"";
  }
  return assimpError;
}

// assimp drops every texture coordinate of an OBJ mesh when a face names one that does not exist;
// the object then seems to have none, which is not what the file says.
void warnUnusedTexcoords(FileContext& ctx, size_t firstRoot) {
  std::vector<const host::Object*> bare;  // this file's polygon objects without UVs
  for (size_t r = firstRoot; r < ctx.out->doc->objects.size(); ++r) {
    std::vector<const host::Object*> stack = {ctx.out->doc->objects[r].get()};
    while (!stack.empty()) {
      const host::Object* o = stack.back();
      stack.pop_back();
      const auto it = ctx.out->polygons.find(o);
      if (it != ctx.out->polygons.end() && it->second.uvMaps.empty()) bare.push_back(o);
      for (const auto& child : o->children) stack.push_back(child.get());
    }
  }
  if (bare.empty()) return;
  std::ifstream in(ctx.path);
  std::string line;
  size_t texcoords = 0;
  while (std::getline(in, line))
    if (line.size() > 2 && line[0] == 'v' && line[1] == 't' && std::isspace(static_cast<unsigned char>(line[2]))) ++texcoords;
  if (!texcoords) return;
  for (const host::Object* o : bare)
    ctx.out->warnings.push_back(ctx.path.string() + ": \"" + o->name + "\" has no UV coordinates although the file holds " +
                                std::to_string(texcoords) + " (vt): its faces name none, or one that does not exist");
}

bool importFile(const fs::path& path, std::map<std::string, int32_t>& textureCache, const std::string& textureSpace,
                ImportedScene& scene, std::string& error) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    error = path.string() + ": " + (fs::exists(path, ec) ? "not a regular file" : "no such file");
    return false;
  }
  if (!std::ifstream(path, std::ios::binary)) {
    error = path.string() + ": cannot be read (permission denied?)";
    return false;
  }
  std::string ext = path.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".obj" && !materialLibrariesSound(path, error)) return false;
  Assimp::Importer importer;
  // FBX pivots would otherwise appear as extra nodes between a model and its parent.
  importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, false);
  // COLLADA nodes by the names users gave them, not by their XML ids.
  importer.SetPropertyBool(AI_CONFIG_IMPORT_COLLADA_USE_COLLADA_NAMES, true);
  // assimp stores v upwards from the image's last row for every format; flipping gives row 0 = v 0.
  // No aiProcess_ValidateDataStructure: it refuses OBJ files that mix lines into a mesh, which are
  // common; the indices this importer reads are checked where they are read.
  const aiScene* ai = importer.ReadFile(path.string(), aiProcess_FlipUVs);
  if (!ai || !ai->mRootNode) {
    error = path.string() + ": cannot be imported (" + whyNotImported(path, ext, importer.GetErrorString()) + ")";
    return false;
  }
  FileContext ctx;
  ctx.ai = ai;
  ctx.path = path;
  ctx.format = ext == ".gltf" || ext == ".glb" ? Format::Gltf
               : ext == ".fbx"                  ? Format::Fbx
               : ext == ".dae"                  ? Format::Collada
                                                : Format::Other;
  aiString generator;
  ctx.blender = ai->mMetaData && ai->mMetaData->Get(AI_METADATA_SOURCE_GENERATOR, generator) &&
                std::string(generator.C_Str()).rfind("Blender", 0) == 0;
  ctx.materialBase = static_cast<int32_t>(scene.materials.size());
  ctx.textureCache = &textureCache;
  ctx.textureSpace = textureSpace;
  ctx.out = &scene;
  for (unsigned i = 0; i < ai->mNumMaterials; ++i) scene.materials.push_back(materialOf(ctx, *ai->mMaterials[i]));
  assignCamerasAndLights(ctx);
  const size_t roots = scene.doc->objects.size();
  addNode(ctx, *ai->mRootNode, nullptr);
  if (ctx.format == Format::Fbx) fbxToMetres(*ai, *scene.doc->objects[roots]);
  for (size_t r = roots; r < scene.doc->objects.size(); ++r) warnDistortedCameras(ctx, *scene.doc->objects[r]);
  if (ext == ".obj") warnUnusedTexcoords(ctx, roots);
  return true;
}

}  // namespace

bool importScenes(const std::vector<std::string>& paths, ImportedScene& scene, std::string& error,
                  const std::string& textureSpace) {
  if (!scene.doc) scene.doc = std::make_unique<host::Document>();
  std::map<std::string, int32_t> textureCache;
  for (const std::string& p : paths)
    if (!importFile(p, textureCache, textureSpace, scene, error)) return false;
  return true;
}

}  // namespace pryn::render
