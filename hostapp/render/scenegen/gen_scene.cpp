/*
 * Builds a scene graph of nodes, meshes, materials and cameras and writes it as glTF (JSON plus a
 * .bin file, or a single .glb), as Wavefront OBJ with an MTL file, or as COLLADA. Scene::addNode
 * appends nodes and links each one under a parent or into the root list, and lookAt and transform
 * build the local matrices. Each writer walks the same Scene vectors, so scene indices become
 * array indices or id suffixes in the output. The glTF writer collects vertex and image bytes in a
 * shared Buffer and JSON fragments in string streams, then joins them at the end. OBJ bakes each
 * node's global matrix into world-space vertices, while COLLADA keeps the hierarchy by recursing
 * from the roots.
 */
#include "gen_scene.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "scene.h"

namespace pryn::scenegen {

namespace fs = std::filesystem;

// The new index is the vector size before the push, so the first node gets 0. A non-negative
// parent must already be in nodes; a negative parent makes the node a root.
int32_t Scene::addNode(Node node, int32_t parent) {
  const auto index = static_cast<int32_t>(nodes.size());
  nodes.push_back(std::move(node));
  if (parent >= 0)
    nodes[static_cast<size_t>(parent)].children.push_back(index);
  else
    roots.push_back(index);
  return index;
}

// Walks up by finding the node that lists this one as a child, then composes that parent's global
// matrix with this node's local one. Each level scans every node, and the first parent found wins.
// A node that no node lists as a child returns only its own local matrix.
Matrix64 Scene::global(int32_t node) const {
  // Parents are found by search: scenes written here are small enough.
  for (size_t p = 0; p < nodes.size(); ++p)
    for (int32_t c : nodes[p].children)
      if (c == node) return pryn::host::multiply(global(static_cast<int32_t>(p)), nodes[static_cast<size_t>(node)].local);
  return nodes[static_cast<size_t>(node)].local;
}

namespace {

Vector64 cross(const Vector64& a, const Vector64& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

Vector64 normalized(Vector64 v) {
  v.Normalize();
  return v;
}

}  // namespace

// Builds a frame at eye whose v3 points toward target. v1 is v3 × up and v2 is v1 × v3, so all
// three axes are unit length and perpendicular. up must not be parallel to target - eye, because
// the first cross product would then be zero.
Matrix64 lookAt(const Vector64& eye, const Vector64& target, const Vector64& up) {
  Matrix64 m;
  m.off = eye;
  m.v3 = normalized(target - eye);
  m.v1 = normalized(cross(m.v3, up));
  m.v2 = cross(m.v1, m.v3);
  return m;
}

// Angles are in radians. The result is rz·ry·rx·s, composed with the same multiply(outer, inner)
// order Scene::global uses, so scale acts first and the Z rotation last. The translation is then
// set as the offset column.
Matrix64 transform(const Vector64& translate, const Vector64& rotateXyz, const Vector64& scale) {
  const double cx = std::cos(rotateXyz.x), sx = std::sin(rotateXyz.x);
  const double cy = std::cos(rotateXyz.y), sy = std::sin(rotateXyz.y);
  const double cz = std::cos(rotateXyz.z), sz = std::sin(rotateXyz.z);
  // Each matrix sets only the columns its rotation or scale changes; the other columns keep
  // Matrix64's defaults.
  Matrix64 rx, ry, rz, s;
  // These are column images. For example, with rotateXyz.x = π/2, the y axis maps to (0, 0, 1).
  rx.v2 = {0, cx, sx};
  rx.v3 = {0, -sx, cx};
  ry.v1 = {cy, 0, -sy};
  ry.v3 = {sy, 0, cy};
  rz.v1 = {cz, sz, 0};
  rz.v2 = {-sz, cz, 0};
  s.v1 = {scale.x, 0, 0};
  s.v2 = {0, scale.y, 0};
  s.v3 = {0, 0, scale.z};
  using pryn::host::multiply;
  Matrix64 m = multiply(rz, multiply(ry, multiply(rx, s)));
  m.off = translate;
  return m;
}

namespace {

// %.9g gives 9 significant digits, enough for a float to read back exactly, and prints 0.1 as
// "0.1" and 1e-10 as "1e-10".
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// Only '"' and '\\' get a backslash; every other character is copied as it is.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Binary buffer of a glTF file, each view aligned to 4 bytes.
struct Buffer {
  // Payload shared by all views: it becomes the GLB BIN chunk or the separate .bin file.
  std::vector<unsigned char> bytes;
  // The position in this vector is the bufferView index that accessors and images refer to.
  std::vector<std::string> views;  // JSON of each buffer view

  // Pads to a multiple of 4 before recording the offset, so every view starts aligned. For
  // example, a size of 6 gets two zero bytes and the view starts at 8. A target of 0 omits the
  // field, which is how image views are added.
  int32_t add(const void* data, size_t size, int32_t target) {
    while (bytes.size() % 4) bytes.push_back(0);
    std::ostringstream v;
    v << "{\"buffer\":0,\"byteOffset\":" << bytes.size() << ",\"byteLength\":" << size;
    if (target) v << ",\"target\":" << target;
    v << "}";
    const auto* p = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), p, p + size);
    views.push_back(v.str());
    return static_cast<int32_t>(views.size() - 1);
  }
};

// Reads the whole file as bytes. On failure it sets error and returns false without touching out.
bool readFile(const fs::path& path, std::vector<unsigned char>& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path.string() + ": cannot be read";
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

// One glTF primitive per mesh: vertices are (point, uv) pairs, faces become triangle fans.
void addMesh(const Mesh& mesh, Buffer& buffer, std::vector<std::string>& accessors, std::ostringstream& meshJson) {
  const bool hasUv = !mesh.faceUvs.empty();
  // Maps a (point index, uv index or -1) pair to a glTF vertex. glTF has one index per vertex, so
  // a point used with two different uvs becomes two vertices.
  std::map<std::pair<int32_t, int32_t>, uint32_t> vertexOf;
  std::vector<float> positions, texcoords;
  std::vector<uint32_t> indices;
  // Running bounds of the emitted positions, written as the POSITION accessor's min and max.
  float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  const auto vertex = [&](size_t f, size_t k) {
    const int32_t p = mesh.faces[f][k];
    const int32_t t = hasUv ? mesh.faceUvs[f][k] : -1;
    // The size is read before insertion, so a new pair gets the count of pairs seen so far. For
    // example, the third distinct pair gets 2, matching its place in positions and texcoords.
    auto [it, added] = vertexOf.try_emplace({p, t}, static_cast<uint32_t>(vertexOf.size()));
    if (added) {
      const Vector64& q = mesh.points[static_cast<size_t>(p)];
      const float xyz[3] = {static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z)};
      for (int i = 0; i < 3; ++i) {
        positions.push_back(xyz[i]);
        lo[i] = std::min(lo[i], xyz[i]);
        hi[i] = std::max(hi[i], xyz[i]);
      }
      if (hasUv) {
        texcoords.push_back(static_cast<float>(mesh.uvs[static_cast<size_t>(t)][0]));
        texcoords.push_back(static_cast<float>(mesh.uvs[static_cast<size_t>(t)][1]));
      }
    }
    return it->second;
  };
  // Fans each face from its first corner, so a face with n corners gives n - 2 triangles. For
  // example, (a,b,c,d) gives (a,b,c) and (a,c,d). Faces with fewer than 3 corners add nothing.
  for (size_t f = 0; f < mesh.faces.size(); ++f)
    for (size_t k = 1; k + 1 < mesh.faces[f].size(); ++k) {
      indices.push_back(vertex(f, 0));
      indices.push_back(vertex(f, k));
      indices.push_back(vertex(f, k + 1));
    }
  const size_t count = positions.size() / 3;
  // Appends one accessor's JSON and returns its index into the list shared by all meshes.
  const auto accessor = [&](int32_t view, int32_t componentType, size_t n, const char* type, std::string extra) {
    std::ostringstream a;
    a << "{\"bufferView\":" << view << ",\"componentType\":" << componentType << ",\"count\":" << n
      << ",\"type\":\"" << type << "\"" << extra << "}";
    accessors.push_back(a.str());
    return accessors.size() - 1;
  };
  const std::string bounds = ",\"min\":[" + num(lo[0]) + "," + num(lo[1]) + "," + num(lo[2]) + "],\"max\":[" +
                             num(hi[0]) + "," + num(hi[1]) + "," + num(hi[2]) + "]";
  // 34962 is ARRAY_BUFFER and 5126 is FLOAT, four bytes per component. Bounds are left out when
  // there are no vertices, because lo and hi would still be infinite.
  const size_t pos = accessor(buffer.add(positions.data(), positions.size() * 4, 34962), 5126, count, "VEC3",
                              count ? bounds : "");
  meshJson << "{\"primitives\":[{\"attributes\":{\"POSITION\":" << pos;
  if (hasUv)
    meshJson << ",\"TEXCOORD_0\":" << accessor(buffer.add(texcoords.data(), texcoords.size() * 4, 34962), 5126, count, "VEC2", "");
  // 34963 is ELEMENT_ARRAY_BUFFER and 5125 is UNSIGNED_INT.
  meshJson << "},\"indices\":" << accessor(buffer.add(indices.data(), indices.size() * 4, 34963), 5125, indices.size(), "SCALAR", "");
  if (mesh.material >= 0) meshJson << ",\"material\":" << mesh.material;
  // Mode 4 is TRIANGLES, matching the fan above.
  meshJson << ",\"mode\":4}]}";
}

// glTF cameras look along -z with y up; our frames look along v3.
Matrix64 gltfCameraMatrix(const Matrix64& frame) {
  // Keeps v1 and v2 and flips v3. For a lookAt frame v1 × v2 = -v3, so the flipped frame stays
  // right-handed, with x right, y up and forward along -z.
  Matrix64 m = frame;
  m.v3 = -1.0 * frame.v3;
  return m;
}

// glTF reads 16 numbers column by column. Each axis column ends in 0 and the offset column ends in
// 1.
std::string matrixJson(const Matrix64& m) {
  const Vector64 cols[4] = {m.v1, m.v2, m.v3, m.off};
  std::string s = "[";
  for (int c = 0; c < 4; ++c)
    s += num(cols[c].x) + "," + num(cols[c].y) + "," + num(cols[c].z) + "," + (c == 3 ? "1" : "0") + (c == 3 ? "]" : ",");
  return s;
}

}  // namespace

bool writeGltf(const std::string& path, const Scene& scene, std::string& error) {
  const fs::path file(path);
  // Only a .glb extension selects the single-file binary form; every other extension writes JSON
  // with a separate .bin.
  const bool binary = file.extension() == ".glb";
  Buffer buffer;
  std::vector<std::string> accessors;
  std::ostringstream meshes, images;
  // Meshes go first, so their accessors and views take the lowest indices, in mesh order.
  for (size_t i = 0; i < scene.meshes.size(); ++i) {
    if (i) meshes << ",";
    addMesh(scene.meshes[i], buffer, accessors, meshes);
  }
  // Textures: one image, texture and sampler per material that has one; the sampler repeats.
  std::ostringstream materials, textures;
  int32_t textureCount = 0;
  // textureCount is used as the texture, image and source index at once, so each textured material
  // gets its own image and texture, and untextured materials take no slot.
  for (size_t i = 0; i < scene.materials.size(); ++i) {
    const Material& m = scene.materials[i];
    materials << (i ? "," : "") << "{\"name\":" << quoted(m.name) << ",\"pbrMetallicRoughness\":{\"baseColorFactor\":["
              << num(m.factor[0]) << "," << num(m.factor[1]) << "," << num(m.factor[2]) << "," << num(m.factor[3]) << "]";
    if (!m.texture.empty()) {
      materials << ",\"baseColorTexture\":{\"index\":" << textureCount << "}";
      textures << (textureCount ? "," : "") << "{\"source\":" << textureCount << ",\"sampler\":0}";
      images << (textureCount ? "," : "");
      // In GLB the image bytes come from the texture path taken relative to the output's folder
      // and are stored as a buffer view labelled image/png. A read failure returns before any file
      // is opened.
      if (binary) {
        std::vector<unsigned char> png;
        if (!readFile(file.parent_path() / m.texture, png, error)) return false;
        images << "{\"bufferView\":" << buffer.add(png.data(), png.size(), 0) << ",\"mimeType\":\"image/png\"}";
      } else {
        // In text glTF the image is referenced by its texture path as given.
        images << "{\"uri\":" << quoted(m.texture) << "}";
      }
      ++textureCount;
    }
    // glTF's metallicFactor defaults to 1, so it is set to 0 for a non-metallic surface.
    materials << ",\"metallicFactor\":0}}";
  }
  std::ostringstream cameras, nodes, roots;
  for (size_t i = 0; i < scene.cameras.size(); ++i) {
    const Camera& c = scene.cameras[i];
    // znear is fixed and zfar is omitted, which glTF treats as an infinite projection. A
    // non-positive aspect leaves aspectRatio out.
    cameras << (i ? "," : "") << "{\"type\":\"perspective\",\"perspective\":{\"yfov\":" << num(c.yfov) << ",\"znear\":0.01";
    if (c.aspect > 0) cameras << ",\"aspectRatio\":" << num(c.aspect);
    cameras << "}}";
  }
  for (size_t i = 0; i < scene.nodes.size(); ++i) {
    const Node& n = scene.nodes[i];
    // Camera nodes are written with the flipped frame from gltfCameraMatrix, and all other nodes
    // with their local matrix.
    nodes << (i ? "," : "") << "{\"name\":" << quoted(n.name) << ",\"matrix\":"
          << matrixJson(n.camera >= 0 ? gltfCameraMatrix(n.local) : n.local);
    if (n.mesh >= 0) nodes << ",\"mesh\":" << n.mesh;
    if (n.camera >= 0) nodes << ",\"camera\":" << n.camera;
    if (!n.children.empty()) {
      nodes << ",\"children\":[";
      for (size_t k = 0; k < n.children.size(); ++k) nodes << (k ? "," : "") << n.children[k];
      nodes << "]";
    }
    nodes << "}";
  }
  for (size_t i = 0; i < scene.roots.size(); ++i) roots << (i ? "," : "") << scene.roots[i];

  // The .bin file sits next to the output with the same stem, for example out/scene.gltf gives
  // out/scene.bin.
  const std::string binName = file.stem().string() + ".bin";
  std::ostringstream json;
  // The document has one scene, whose nodes are the scene's roots.
  json << "{\"asset\":{\"version\":\"2.0\",\"generator\":\"pryn-scenegen\"},\"scene\":0,\"scenes\":[{\"nodes\":["
       << roots.str() << "]}],\"nodes\":[" << nodes.str() << "]";
  if (!scene.meshes.empty()) json << ",\"meshes\":[" << meshes.str() << "]";
  if (!scene.cameras.empty()) json << ",\"cameras\":[" << cameras.str() << "]";
  if (!scene.materials.empty()) json << ",\"materials\":[" << materials.str() << "]";
  if (textureCount) {
    // 9729 is LINEAR and 10497 is REPEAT.
    json << ",\"images\":[" << images.str() << "],\"textures\":[" << textures.str()
         << "],\"samplers\":[{\"magFilter\":9729,\"minFilter\":9729,\"wrapS\":10497,\"wrapT\":10497}]";
  }
  while (buffer.bytes.size() % 4) buffer.bytes.push_back(0);
  if (!accessors.empty()) {
    json << ",\"accessors\":[";
    for (size_t i = 0; i < accessors.size(); ++i) json << (i ? "," : "") << accessors[i];
    json << "]";
  }
  // byteLength is read after the final padding, so it is a multiple of 4 as the GLB BIN chunk
  // needs.
  if (!buffer.views.empty()) {
    json << ",\"bufferViews\":[";
    for (size_t i = 0; i < buffer.views.size(); ++i) json << (i ? "," : "") << buffer.views[i];
    json << "],\"buffers\":[{\"byteLength\":" << buffer.bytes.size();
    // The uri is written only in text form; in GLB a buffer without a uri is the BIN chunk.
    if (!binary) json << ",\"uri\":" << quoted(binName);
    json << "}]";
  }
  json << "}";

  std::ofstream out(file, std::ios::binary);
  if (!out) {
    error = path + ": cannot be written";
    return false;
  }
  // GLB layout: a 12-byte header (magic, version, total length), then the JSON chunk, then an
  // optional BIN chunk. Each chunk has an 8-byte length-and-type header, and the JSON is padded
  // with spaces to a multiple of 4.
  if (binary) {
    std::string text = json.str();
    while (text.size() % 4) text += ' ';
    const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const bool hasBin = !buffer.bytes.empty();
    u32(0x46546C67);  // "glTF"
    u32(2);
    // Total file length. For example, 100 bytes of JSON and 64 bytes of binary give 12 + 8 + 100 +
    // 8 + 64 = 192.
    u32(static_cast<uint32_t>(12 + 8 + text.size() + (hasBin ? 8 + buffer.bytes.size() : 0)));
    u32(static_cast<uint32_t>(text.size()));
    u32(0x4E4F534A);  // "JSON"
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (hasBin) {
      u32(static_cast<uint32_t>(buffer.bytes.size()));
      u32(0x004E4942);  // "BIN"
      out.write(reinterpret_cast<const char*>(buffer.bytes.data()), static_cast<std::streamsize>(buffer.bytes.size()));
    }
  } else {
    // Text form: the JSON goes to path and the bytes go to the .bin, even when there are no bytes.
    out << json.str();
    std::ofstream bin(file.parent_path() / binName, std::ios::binary);
    bin.write(reinterpret_cast<const char*>(buffer.bytes.data()), static_cast<std::streamsize>(buffer.bytes.size()));
    if (!bin) {
      error = (file.parent_path() / binName).string() + ": cannot be written";
      return false;
    }
  }
  // Catches failed writes to the main file in either form.
  if (!out) {
    error = path + ": cannot be written";
    return false;
  }
  return true;
}

bool writeObj(const std::string& path, const Scene& scene, std::string& error) {
  const fs::path file(path);
  const std::string mtlName = file.stem().string() + ".mtl";
  // The MTL file sits next to the OBJ with the same stem, and mtllib names it.
  std::ofstream mtl(file.parent_path() / mtlName);
  for (const Material& m : scene.materials) {
    // Kd is written even when white: OBJ readers default it to grey.
    mtl << "newmtl " << m.name << "\nKd " << num(m.factor[0]) << " " << num(m.factor[1]) << " " << num(m.factor[2])
        << "\nd " << num(m.factor[3]) << "\n";
    if (!m.texture.empty()) mtl << "map_Kd " << m.texture << "\n";
  }
  std::ofstream obj(file);
  obj << "# pryn-scenegen\nmtllib " << mtlName << "\n";
  // OBJ indices are 1-based and count across the whole file, so each mesh's indices are offset by
  // the totals before it. For example, after an 8-point mesh the next mesh's point 0 is written as
  // 9.
  size_t pointBase = 1, uvBase = 1;
  for (size_t n = 0; n < scene.nodes.size(); ++n) {
    const Node& node = scene.nodes[n];
    // Only nodes with a mesh are written, so cameras are dropped. A mesh used by two nodes is
    // written twice.
    if (node.mesh < 0) continue;
    const Mesh& mesh = scene.meshes[static_cast<size_t>(node.mesh)];
    // OBJ has no hierarchy, so points are baked into world space with the node's global matrix.
    const Matrix64 mg = scene.global(static_cast<int32_t>(n));
    obj << "o " << node.name << "\n";
    for (const Vector64& p : mesh.points) {
      const Vector64 w = mg * p;
      obj << "v " << num(w.x) << " " << num(w.y) << " " << num(w.z) << "\n";
    }
    // OBJ's v runs up from the image's last row.
    for (const auto& uv : mesh.uvs) obj << "vt " << num(uv[0]) << " " << num(1.0 - uv[1]) << "\n";
    if (mesh.material >= 0) obj << "usemtl " << scene.materials[static_cast<size_t>(mesh.material)].name << "\n";
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
      obj << "f";
      for (size_t k = 0; k < mesh.faces[f].size(); ++k) {
        obj << " " << pointBase + static_cast<size_t>(mesh.faces[f][k]);
        if (!mesh.faceUvs.empty()) obj << "/" << uvBase + static_cast<size_t>(mesh.faceUvs[f][k]);
      }
      obj << "\n";
    }
    pointBase += mesh.points.size();
    uvBase += mesh.uvs.size();
  }
  // Stream errors are checked only here, so a file that could not be opened is reported after all
  // writing is done.
  if (!obj || !mtl) {
    error = path + ": cannot be written";
    return false;
  }
  return true;
}

namespace {

// COLLADA matrices are written row by row.
std::string rowMajor(const Matrix64& m) {
  // For row r it takes component r of v1, v2, v3 and off. For example, an offset of (1,2,3) puts
  // 1, 2 and 3 at the ends of the three rows.
  const Vector64 c[4] = {m.v1, m.v2, m.v3, m.off};
  std::string s;
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 4; ++k) s += num(r == 0 ? c[k].x : r == 1 ? c[k].y : c[k].z) + " ";
  return s + "0 0 0 1";
}

// Writes the node and then its children inside it, so the XML nesting mirrors the node tree. Each
// node's id is node plus its scene index.
void daeNode(std::ostream& out, const Scene& scene, int32_t index) {
  const Node& n = scene.nodes[static_cast<size_t>(index)];
  out << "<node id=\"node" << index << "\" name=\"" << n.name << "\"><matrix>"
      << rowMajor(n.camera >= 0 ? gltfCameraMatrix(n.local) : n.local) << "</matrix>";
  if (n.camera >= 0) out << "<instance_camera url=\"#camera" << n.camera << "\"/>";
  if (n.mesh >= 0) {
    out << "<instance_geometry url=\"#mesh" << n.mesh << "\">";
    const int32_t m = scene.meshes[static_cast<size_t>(n.mesh)].material;
    // The symbol m<index> matches the polylist's material attribute, and UV0 matches the texcoord
    // name used in the effect.
    if (m >= 0)
      out << "<bind_material><technique_common><instance_material symbol=\"m" << m << "\" target=\"#material" << m
          << "\"><bind_vertex_input semantic=\"UV0\" input_semantic=\"TEXCOORD\" input_set=\"0\"/>"
             "</instance_material></technique_common></bind_material>";
    out << "</instance_geometry>";
  }
  for (int32_t c : n.children) daeNode(out, scene, c);
  out << "</node>\n";
}

}  // namespace

// Writes the libraries in the order cameras, images, effects, materials, geometries, then the
// visual scene. Ids carry scene indices, so references such as #camera2 or #effect1 resolve.
bool writeDae(const std::string& path, const Scene& scene, std::string& error) {
  std::ofstream out(path);
  out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n"
         "<asset><unit name=\"meter\" meter=\"1\"/><up_axis>Y_UP</up_axis></asset>\n";
  out << "<library_cameras>";
  for (size_t i = 0; i < scene.cameras.size(); ++i) {
    const Camera& c = scene.cameras[i];
    // Converts radians to degrees, the unit COLLADA uses for field of view.
    constexpr double deg = 180 / 3.14159265358979323846;
    // assimp skips a camera without a name.
    out << "<camera id=\"camera" << i << "\" name=\"camera" << i << "\"><optics><technique_common><perspective>";
    // With an aspect, the horizontal fov is derived as 2·atan(tan(yfov/2)·aspect). For example,
    // yfov = π/2 and aspect 2 give 2·atan(2) ≈ 126.87°.
    if (c.aspect > 0)
      out << "<xfov>" << num(2 * std::atan(std::tan(c.yfov / 2) * c.aspect) * deg) << "</xfov><aspect_ratio>" << num(c.aspect)
          << "</aspect_ratio>";
    else
      out << "<yfov>" << num(c.yfov * deg) << "</yfov>";
    out << "<znear>0.01</znear><zfar>1000</zfar></perspective></technique_common></optics></camera>";
  }
  out << "</library_cameras>\n<library_images>";
  // Image ids use the material index, so the ids skip untextured materials.
  for (size_t i = 0; i < scene.materials.size(); ++i)
    if (!scene.materials[i].texture.empty())
      out << "<image id=\"image" << i << "\"><init_from>" << scene.materials[i].texture << "</init_from></image>";
  out << "</library_images>\n<library_effects>";
  for (size_t i = 0; i < scene.materials.size(); ++i) {
    const Material& m = scene.materials[i];
    out << "<effect id=\"effect" << i << "\"><profile_COMMON>";
    // COLLADA 1.4 reaches an image through a surface param and a sampler param, which the diffuse
    // texture then names.
    if (!m.texture.empty())
      out << "<newparam sid=\"surface" << i << "\"><surface type=\"2D\"><init_from>image" << i
          << "</init_from></surface></newparam><newparam sid=\"sampler" << i << "\"><sampler2D><source>surface" << i
          << "</source></sampler2D></newparam>";
    out << "<technique sid=\"common\"><lambert><diffuse>";
    if (!m.texture.empty())
      out << "<texture texture=\"sampler" << i << "\" texcoord=\"UV0\"/>";
    else
      out << "<color>" << num(m.factor[0]) << " " << num(m.factor[1]) << " " << num(m.factor[2]) << " " << num(m.factor[3]) << "</color>";
    out << "</diffuse></lambert></technique></profile_COMMON></effect>";
  }
  out << "</library_effects>\n<library_materials>";
  for (size_t i = 0; i < scene.materials.size(); ++i)
    out << "<material id=\"material" << i << "\" name=\"" << scene.materials[i].name << "\"><instance_effect url=\"#effect" << i
        << "\"/></material>";
  out << "</library_materials>\n<library_geometries>";
  for (size_t i = 0; i < scene.meshes.size(); ++i) {
    const Mesh& m = scene.meshes[i];
    const std::string id = "mesh" + std::to_string(i);
    out << "<geometry id=\"" << id << "\"><mesh><source id=\"" << id << "-p\"><float_array id=\"" << id << "-pa\" count=\""
        << m.points.size() * 3 << "\">";
    for (const Vector64& p : m.points) out << num(p.x) << " " << num(p.y) << " " << num(p.z) << " ";
    out << "</float_array><technique_common><accessor source=\"#" << id << "-pa\" count=\"" << m.points.size()
        << "\" stride=\"3\"><param name=\"X\" type=\"float\"/><param name=\"Y\" type=\"float\"/><param name=\"Z\" "
           "type=\"float\"/></accessor></technique_common></source>";
    const bool hasUv = !m.faceUvs.empty();
    if (hasUv) {
      // COLLADA's t runs up from the image's last row.
      out << "<source id=\"" << id << "-t\"><float_array id=\"" << id << "-ta\" count=\"" << m.uvs.size() * 2 << "\">";
      for (const auto& uv : m.uvs) out << num(uv[0]) << " " << num(1.0 - uv[1]) << " ";
      out << "</float_array><technique_common><accessor source=\"#" << id << "-ta\" count=\"" << m.uvs.size()
          << "\" stride=\"2\"><param name=\"S\" type=\"float\"/><param name=\"T\" type=\"float\"/></accessor>"
             "</technique_common></source>";
    }
    out << "<vertices id=\"" << id << "-v\"><input semantic=\"POSITION\" source=\"#" << id << "-p\"/></vertices><polylist";
    if (m.material >= 0) out << " material=\"m" << m.material << "\"";
    // Each corner writes its point index at offset 0 and, when uvs exist, its uv index at offset
    // 1.
    out << " count=\"" << m.faces.size() << "\"><input semantic=\"VERTEX\" source=\"#" << id << "-v\" offset=\"0\"/>";
    if (hasUv) out << "<input semantic=\"TEXCOORD\" source=\"#" << id << "-t\" offset=\"1\" set=\"0\"/>";
    out << "<vcount>";
    // Polygons are kept whole; vcount gives the corner count of each face.
    for (const auto& f : m.faces) out << f.size() << " ";
    out << "</vcount><p>";
    for (size_t f = 0; f < m.faces.size(); ++f)
      for (size_t k = 0; k < m.faces[f].size(); ++k) {
        // Indices interleave per corner. For example, face (0,1,2) with uvs (5,6,7) gives "0 5 1 6
        // 2 7".
        out << m.faces[f][k] << " ";
        if (hasUv) out << m.faceUvs[f][k] << " ";
      }
    out << "</p></polylist></mesh></geometry>\n";
  }
  out << "</library_geometries>\n<library_visual_scenes><visual_scene id=\"scene\">\n";
  for (int32_t r : scene.roots) daeNode(out, scene, r);
  out << "</visual_scene></library_visual_scenes>\n<scene><instance_visual_scene url=\"#scene\"/></scene>\n</COLLADA>\n";
  // The stream is checked only once, after the whole document is written.
  if (!out) {
    error = path + ": cannot be written";
    return false;
  }
  return true;
}

}  // namespace pryn::scenegen
