/*
 * Builds a glTF binary model from a traced mesh and its bake. geometryOf welds the polygons'
 * corners into shared vertices and triangle indices, and encodePng turns the bake into a PNG in
 * memory. document packs positions, normals, UVs, indices and the PNG into one binary chunk and
 * describes them in JSON. writeModelGlb then frames the header, the JSON chunk and the BIN chunk
 * into a file of the caller's FileSet, which nothing puts in place before the set's commit;
 * checkModelPath is meant to run before any of this work.
 */
#include "model_export.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>

#include "colour.h"

namespace pryn::render {

namespace fs = std::filesystem;

namespace {

// glTF's numbers for what the file uses.
constexpr int kFloat = 5126, kUnsignedInt = 5125;
constexpr int kArrayBuffer = 34962, kElementArrayBuffer = 34963;
constexpr int kLinear = 9729, kLinearMipmapLinear = 9987;

// A corner's data and also its weld key: its raw bytes are compared, so the writer zeroes every
// instance before filling it.
struct Vertex {
  int32_t point;
  float normal[3];
  float uv[2];
};

struct Geometry {
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
};

Vector64 cross(const Vector64& a, const Vector64& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

bool finite(const Vector64& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The normals of a polygon's corners in world space: the file's, else the polygon's own (Newell's
// sum, which also suits a non-planar quad).
void cornerNormals(const TraceMesh& m, size_t poly, const Vector64 (&p)[4], int corners, Vector64 (&n)[4]) {
  Vector64 face{};
  // Newell's sum adds the cross product of each pair of successive corners, which gives a normal
  // that follows the winding; e.g. (0,0,0), (1,0,0), (0,1,0) sums to (0,0,1).
  for (int k = 0; k < corners; ++k) face = face + cross(p[k], p[(k + 1) % corners]);
  face.Normalize();
  // A degenerate polygon normalizes to zero or NaN; the negated test catches both and falls back
  // to +z.
  if (!(Dot(face, face) > 0.5)) face = {0, 0, 1};
  // The file's normals are used only where extras has an entry for this polygon, three values per
  // corner at k * 3.
  const bool own = m.extras && poly < m.extras->normals.size();
  for (int k = 0; k < corners; ++k) {
    n[k] = face;
    if (!own) continue;
    const auto& cn = m.extras->normals[poly];
    const auto i = static_cast<size_t>(k * 3);
    const Vector64 local{cn[i], cn[i + 1], cn[i + 2]};
    // Each world component is the dot of one row of m.inverse with the file's normal.
    Vector64 w{Dot(m.inverse.v1, local), Dot(m.inverse.v2, local), Dot(m.inverse.v3, local)};
    w.Normalize();
    // A file normal that is zero-length or not finite leaves the face normal in place.
    if (Dot(w, w) > 0.5 && finite(w)) n[k] = w;
  }
}

// The polygons as the tracer cuts them (polygon_split.h); corners that agree in
// point, normal and UV share a vertex.
Geometry geometryOf(const TraceMesh& m, size_t& skipped) {
  Geometry g;
  // A vertex's bytes to its index; the keys view g.vertices, reserved so that it never moves.
  std::unordered_map<std::string_view, uint32_t> index;
  // Each polygon adds at most four vertices, so push_back never reallocates and the string_view
  // keys into g.vertices stay valid.
  g.vertices.reserve(m.polygons->size() * 4);
  for (size_t i = 0; i < m.polygons->size(); ++i) {
    const CPolygon& poly = (*m.polygons)[i];
    const int32_t idx[4] = {poly.a, poly.b, poly.c, poly.d};
    // All four indices must be in range, d included even for a triangle; polygons failing this are
    // dropped without adding to skipped.
    if (!std::all_of(idx, idx + 4, [&](int32_t k) { return k >= 0 && static_cast<size_t>(k) < m.world.size(); })) continue;
    const int corners = isQuad(poly) ? 4 : 3;
    Vector64 p[4], uv[4] = {}, n[4];
    // Without UVs every corner's uv stays at zero.
    const bool hasUv = m.uvw && i < m.uvw->size();
    if (hasUv) {
      const UVWStruct& t = (*m.uvw)[i];
      uv[0] = t.a, uv[1] = t.b, uv[2] = t.c, uv[3] = t.d;
    }
    bool ok = true;
    for (int k = 0; k < corners; ++k) {
      p[k] = m.world[static_cast<size_t>(idx[k])];
      // Only the corners in use are checked, so a triangle's unused fourth slot cannot reject it.
      ok = ok && finite(p[k]) && std::isfinite(uv[k].x) && std::isfinite(uv[k].y);
    }
    if (!ok) {
      ++skipped;
      continue;
    }
    cornerNormals(m, i, p, corners, n);
    uint32_t v[4];
    for (int k = 0; k < corners; ++k) {
      Vertex key;
      std::memset(&key, 0, sizeof key);
      key.point = idx[k];
      key.normal[0] = static_cast<float>(n[k].x), key.normal[1] = static_cast<float>(n[k].y), key.normal[2] = static_cast<float>(n[k].z);
      key.uv[0] = static_cast<float>(uv[k].x), key.uv[1] = static_cast<float>(uv[k].y);
      // Corners match only when their bytes are identical, so 0.0 and -0.0, or normals differing
      // in the last bit, give separate vertices.
      const auto it = index.find(std::string_view(reinterpret_cast<const char*>(&key), sizeof key));
      if (it != index.end()) {
        v[k] = it->second;
        continue;
      }
      v[k] = static_cast<uint32_t>(g.vertices.size());
      g.vertices.push_back(key);
      index.emplace(std::string_view(reinterpret_cast<const char*>(&g.vertices.back()), sizeof key), v[k]);
    }
    // Each triangle of the polygon indexes three welded vertices, with the corners chosen by
    // triangleCount and halfCorners.
    for (int half = 0; half < triangleCount(poly); ++half) {
      int k[3];
      halfCorners(half == 1, k);
      g.indices.insert(g.indices.end(), {v[k[0]], v[k[1]], v[k[2]]});
    }
  }
  return g;
}

// The bake as an 8-bit sRGB PNG in memory with straight alpha: a glTF base-colour texture is sRGB
// by definition, whatever the space of the main output.
bool encodePng(const ImageBuffers& image, std::vector<unsigned char>& png, std::string& error) {
  // The proxy collects the encoded bytes in png; the name only selects the PNG writer by its
  // extension.
  OIIO::Filesystem::IOVecOutput proxy(png);
  auto out = OIIO::ImageOutput::create("bake.png", &proxy);
  if (!out) {
    error = "PNG writer: " + OIIO::geterror();
    return false;
  }
  OIIO::ImageSpec layout(image.width, image.height, 4, OIIO::TypeDesc::UINT8);
  layout.alpha_channel = 3;
  layout.attribute("oiio:ColorSpace", "sRGB");
  layout.attribute("oiio:UnassociatedAlpha", 1);  // already divided: the writer must not divide again
  if (!out->open("bake.png", layout)) {
    error = "PNG writer: " + out->geterror();
    return false;
  }
  // A strip at a time: no second copy of a large image.
  const auto w = static_cast<size_t>(image.width);
  // Each strip holds about 16 MiB of float RGBA, clamped to at least one row and at most the image
  // height; e.g. width 4096 is 65536 bytes per row, so 256 rows.
  const int rows = std::clamp(static_cast<int>((size_t{16} << 20) / (w * 4 * sizeof(float))), 1, std::max(image.height, 1));
  std::vector<float> strip;
  for (int y0 = 0; y0 < image.height; y0 += rows) {
    const int y1 = std::min(image.height, y0 + rows);
    const size_t count = static_cast<size_t>(y1 - y0) * w;
    // The copy is encoded in place, which leaves the caller's linear image unchanged.
    strip.assign(image.rgba.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(y0) * w * 4),
                 image.rgba.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(y1) * w * 4));
    if (!encodeFromLinear(strip.data(), count, 4, "sRGB", true, error)) return false;
    if (!out->write_scanlines(y0, y1, 0, OIIO::TypeDesc::FLOAT, strip.data())) {
      error = "PNG writer: " + out->geterror();
      return false;
    }
  }
  if (!out->close()) {
    error = "PNG writer: " + out->geterror();
    return false;
  }
  return true;
}

// Appends bytes to the binary chunk at a 4-byte boundary and returns their offset.
size_t append(std::vector<unsigned char>& bin, const void* data, size_t size) {
  // Pads to a multiple of 4 before the new data; e.g. a size of 10 becomes 12, and 12 is the
  // returned offset.
  bin.resize((bin.size() + 3) & ~size_t{3}, 0);
  const size_t offset = bin.size();
  bin.insert(bin.end(), static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size);
  return offset;
}

// A chunk's or the header's word, little-endian as glTF stores it.
void putU32(CheckedStream& out, uint32_t v) {
  // The lowest byte is written first, whatever the host's byte order.
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 24)};
  out.write(b, 4);
}

nlohmann::json document(const TraceMesh& m, const Geometry& g, std::vector<unsigned char>& bin, const std::vector<unsigned char>& png) {
  using nlohmann::json;
  const size_t count = g.vertices.size();
  std::vector<float> positions(count * 3), normals(count * 3), uvs(count * 2);
  // These bounds feed POSITION's min and max; they are written only when there are vertices, since
  // the starting infinities are not valid JSON.
  float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (size_t i = 0; i < count; ++i) {
    const Vertex& v = g.vertices[i];
    const Vector64& p = m.world[static_cast<size_t>(v.point)];
    const float f[3] = {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
    for (size_t k = 0; k < 3; ++k) {
      positions[i * 3 + k] = f[k];
      normals[i * 3 + k] = v.normal[k];
      lo[k] = std::min(lo[k], f[k]);
      hi[k] = std::max(hi[k], f[k]);
    }
    uvs[i * 2 + 0] = v.uv[0];
    uvs[i * 2 + 1] = v.uv[1];
  }
  json views = json::array(), accessors = json::array();
  // Appends the bytes to bin and returns the new view's index; a target of 0 leaves target out, as
  // for the image's view.
  const auto view = [&](const void* data, size_t size, int target) {
    json v = {{"buffer", 0}, {"byteOffset", append(bin, data, size)}, {"byteLength", size}};
    if (target) v["target"] = target;
    views.push_back(v);
    return views.size() - 1;
  };
  const auto accessor = [&](size_t bufferView, int type, size_t n, const char* shape) {
    accessors.push_back({{"bufferView", bufferView}, {"componentType", type}, {"count", n}, {"type", shape}});
    return accessors.size() - 1;
  };
  const size_t position = accessor(view(positions.data(), positions.size() * 4, kArrayBuffer), kFloat, count, "VEC3");
  if (count) {
    accessors[position]["min"] = {lo[0], lo[1], lo[2]};
    accessors[position]["max"] = {hi[0], hi[1], hi[2]};
  }
  const size_t normal = accessor(view(normals.data(), normals.size() * 4, kArrayBuffer), kFloat, count, "VEC3");
  const size_t uv = accessor(view(uvs.data(), uvs.size() * 4, kArrayBuffer), kFloat, count, "VEC2");
  // Indices are 32-bit unsigned, so any vertex count the uint32_t indices hold can be addressed.
  const size_t indices = accessor(view(g.indices.data(), g.indices.size() * 4, kElementArrayBuffer), kUnsignedInt,
                                  g.indices.size(), "SCALAR");
  // The PNG is stored in the same buffer, and the images entry refers to this view.
  const size_t image = view(png.data(), png.size(), 0);
  // Pads the end so that the BIN chunk's length is a multiple of 4.
  bin.resize((bin.size() + 3) & ~size_t{3}, 0);

  // Without an object the node, mesh and material names are empty, and the material is named "
  // bake".
  const std::string name = m.object ? m.object->name : "";
  return {
      {"asset", {{"version", "2.0"}, {"generator", "pryn-render"}}},
      {"scene", 0},
      {"scenes", {{{"nodes", {0}}}}},
      {"nodes", {{{"name", name}, {"mesh", 0}}}},
      {"meshes",
       {{{"name", name},
         {"primitives",
          {{{"attributes", {{"POSITION", position}, {"NORMAL", normal}, {"TEXCOORD_0", uv}}},
            {"indices", indices},
            {"material", 0},
            {"mode", 4}}}}}}},
      // Blended: the bake's alpha says where the camera saw the surface, and a viewer should show it.
      {"materials",
       {{{"name", name + " bake"},
         {"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}, {"metallicFactor", 0.0}, {"roughnessFactor", 1.0}}},
         {"alphaMode", "BLEND"}}}},
      {"samplers", {{{"magFilter", kLinear}, {"minFilter", kLinearMipmapLinear}}}},
      {"textures", {{{"sampler", 0}, {"source", 0}}}},
      {"images", {{{"bufferView", image}, {"mimeType", "image/png"}}}},
      {"bufferViews", views},
      {"accessors", accessors},
      {"buffers", {{{"byteLength", bin.size()}}}},
  };
}

}  // namespace

bool checkModelPath(const std::string& path, std::string& error) {
  const fs::path file(path);
  std::string ext = file.extension().string();
  // The extension is lowercased, so ".GLB" is accepted as well.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext != ".glb") {
    error = path + ": the model is written as glTF binary; name it NAME.glb";
    return false;
  }
  std::error_code ec;
  // A bare file name is checked against the current directory.
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  // An existing directory at the path, or a missing parent directory, is rejected; the message
  // tests again to say which case applied.
  if (fs::is_directory(file, ec) || !fs::is_directory(dir, ec)) {
    error = path + ": " + (fs::is_directory(file, ec) ? "is a directory" : "directory " + dir.string() + " does not exist");
    return false;
  }
  // Write permission on the directory is checked, and errno gives the reason when it is missing.
  if (::access(dir.c_str(), W_OK) != 0) {
    error = path + ": cannot write into " + dir.string() + " (" + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

bool writeModelGlb(FileSet& set, const std::string& path, const TraceMesh& mesh, const ImageBuffers& image,
                   size_t& skipped, std::string& error) {
  // The count starts at zero because geometryOf only ever adds to it.
  skipped = 0;
  const Geometry g = geometryOf(mesh, skipped);
  std::vector<unsigned char> png, bin;
  if (!encodePng(image, png, error)) return false;
  // Names that are not UTF-8 (some FBX files have them) get replacement characters, not an exception.
  std::string json = document(mesh, g, bin, png).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The JSON chunk is padded with spaces to a 4-byte multiple so that the BIN chunk starts
  // aligned.
  json.resize((json.size() + 3) & ~size_t{3}, ' ');
  // The 12-byte header plus two 8-byte chunk headers plus both payloads; e.g. JSON 1000 and BIN
  // 2000 give 3028.
  const uint64_t total = 12 + 8 + json.size() + 8 + bin.size();
  // The header's total length is a uint32_t, so anything larger is refused before a file is
  // opened.
  if (total > std::numeric_limits<uint32_t>::max()) {
    error = path + ": the model and its texture exceed the 4 GiB a glTF binary holds";
    return false;
  }
  // The file is added to the set and opened there; nothing is in place at path until the set
  // commits.
  const size_t file = set.add(path);
  if (!set.open(file, error)) return false;
  // The stream keeps its first failure, which finish reports.
  CheckedStream& out = set.stream(file);
  out.write("glTF", 4);
  // The container version, followed by the total length and then the JSON chunk's length.
  putU32(out, 2);
  putU32(out, static_cast<uint32_t>(total));
  putU32(out, static_cast<uint32_t>(json.size()));
  out.write("JSON", 4);
  out.write(json.data(), json.size());
  putU32(out, static_cast<uint32_t>(bin.size()));
  // The chunk type is "BIN" followed by a zero byte, four bytes in all.
  out.write("BIN\0", 4);
  out.write(bin.data(), bin.size());
  // Write failures are not checked after each call: finish reports the stream's first failure.
  return set.finish(file, error);
}

}  // namespace pryn::render
