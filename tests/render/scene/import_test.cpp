// Imports of scene files written at test time: a node tree deeper than the call stack would take,
// the order of a branching tree, and the record of the files an import reads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scene_import.h"

namespace pryn::render {
namespace {

namespace fs = std::filesystem;

// A scratch folder of the running test, removed with it.
class ScratchDir {
 public:
  ScratchDir() {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    path_ = fs::temp_directory_path() / ("pryn-render-scene-" + test + "-" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string write(const std::string& name, const std::string& text) const {
    const fs::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string base64(const std::string& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    uint32_t n = 0;
    for (size_t k = 0; k < 3; ++k) n = n << 8 | (k < left ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out += k <= left ? digits[n >> (18 - 6 * k) & 63] : '=';
  }
  return out;
}

// A glTF file: the given nodes (JSON objects, without the mesh), node `meshNode` holding a triangle
// with UVs, one for each texture file named with a material showing it.
std::string gltf(const std::vector<std::string>& nodes, size_t meshNode,
                 const std::vector<std::string>& textures = {}) {
  const float data[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1};  // three positions, three UVs
  std::string bytes(sizeof data, '\0');
  std::memcpy(bytes.data(), data, sizeof data);
  std::string json = R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [)";
  for (size_t i = 0; i < nodes.size(); ++i) {
    std::string node = nodes[i];
    if (i == meshNode) node.insert(node.size() - 1, std::string(node.size() > 2 ? ", " : "") + R"("mesh": 0)");
    json += (i ? ", " : "") + node;
  }
  // One primitive per material: assimp leaves out the materials no mesh uses.
  const std::string primitive = R"({"attributes": {"POSITION": 0, "TEXCOORD_0": 1})";
  json += R"(], "meshes": [{"primitives": [)";
  for (size_t i = 0; i < textures.size(); ++i)
    json += (i ? ", " : "") + primitive + R"(, "material": )" + std::to_string(i) + "}";
  json += textures.empty() ? primitive + "}]}]" : "]}]";
  json +=
      R"(, "buffers": [{"byteLength": 60, "uri": "data:application/octet-stream;base64,)" + base64(bytes) + R"("}])";
  json += R"(, "bufferViews": [{"buffer": 0, "byteLength": 36}, {"buffer": 0, "byteOffset": 36, "byteLength": 24}])";
  json +=
      R"(, "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3", )"
      R"("min": [0, 0, 0], "max": [1, 1, 0]}, {"bufferView": 1, "componentType": 5126, "count": 3, "type": "VEC2"}])";
  if (!textures.empty()) {
    std::string materials, images, list;
    for (size_t i = 0; i < textures.size(); ++i) {
      const std::string n = std::to_string(i), sep = i ? ", " : "";
      materials +=
          sep + R"({"name": "M)" + n + R"(", "pbrMetallicRoughness": {"baseColorTexture": {"index": )" + n + "}}}";
      images += sep + R"({"uri": ")" + textures[i] + R"("})";
      list += sep + R"({"source": )" + n + "}";
    }
    json += R"(, "materials": [)" + materials + R"(], "images": [)" + images + R"(], "textures": [)" + list + "]";
  }
  return json + "}\n";
}

int depthOf(const host::Object& o) {
  int depth = 0;
  for (const host::Object* p = o.parent; p; p = p->parent) ++depth;
  return depth;
}

// Each node one object, the chain as deep as the file; unnamed nodes named by their glTF index.
TEST(SceneImport, DeepChainOfNodes) {
  const struct {
    size_t nodes;
  } cases[] = {{1}, {2}, {3000}};
  for (const auto& c : cases) {
    ScratchDir dir;
    std::vector<std::string> nodes;
    for (size_t i = 0; i < c.nodes; ++i)
      nodes.push_back(i + 1 < c.nodes ? R"({"children": [)" + std::to_string(i + 1) + "]}" : "{}");
    const std::string file = dir.write("chain.gltf", gltf(nodes, c.nodes - 1));
    ImportedScene scene;
    std::string error;
    ASSERT_TRUE(importScenes({file}, scene, error)) << c.nodes << " nodes: " << error;
    const std::vector<host::Object*> objects = scene.doc->allObjects();
    ASSERT_EQ(objects.size(), c.nodes) << c.nodes << " nodes";
    for (size_t i = 0; i < objects.size(); ++i) {
      ASSERT_EQ(depthOf(*objects[i]), static_cast<int>(i)) << c.nodes << " nodes, object " << i;
      ASSERT_EQ(objects[i]->name, "Node_" + std::to_string(i)) << c.nodes << " nodes, object " << i;
    }
    const host::Object& leaf = *objects.back();
    EXPECT_EQ(leaf.polygons().size(), 1u) << c.nodes << " nodes";
    EXPECT_EQ(scene.polygons.at(&leaf).uvMaps.size(), 1u) << c.nodes << " nodes";
    EXPECT_EQ(depthOf(leaf), static_cast<int>(c.nodes) - 1) << c.nodes << " nodes";
  }
}

// Parents before children, children in the file's order, whatever the node indices.
TEST(SceneImport, TreeInFileOrder) {
  ScratchDir dir;
  const std::vector<std::string> nodes = {
      R"({"name": "Root", "children": [4, 1, 6]})", R"({"children": [3, 2]})", R"({"name": "B2"})",
      R"({"name": "B1", "children": [5]})",         R"({"name": "A"})",         R"({})",
      R"({"name": "C"})"};
  const std::string file = dir.write("tree.gltf", gltf(nodes, 6));
  ImportedScene scene;
  std::string error;
  ASSERT_TRUE(importScenes({file}, scene, error)) << error;
  std::string got;
  for (const host::Object* o : scene.doc->allObjects())
    got += std::string(static_cast<size_t>(depthOf(*o)), '.') + o->name + " ";
  EXPECT_EQ(got, "Root .A .Node_1 ..B1 ...Node_5 ..B2 .C ");
}

// The scene files and the texture files read, each once; a texture that cannot be read is not one.
TEST(SceneImport, RecordsTheFilesItReads) {
  ScratchDir dir;
  dir.write("red.ppm", "P3 1 1 255\n255 0 0\n");
  fs::create_directories(dir.path() / "maps");
  dir.write("maps/blue.ppm", "P3 1 1 255\n0 0 255\n");
  const std::string a = dir.write("a.gltf", gltf({"{}"}, 0, {"red.ppm", "missing.png", "maps/../red.ppm"}));
  const std::string b = dir.write("b.gltf", gltf({"{}"}, 0, {"maps/blue.ppm", "red.ppm"}));
  const std::string red = (dir.path() / "red.ppm").string(), blue = (dir.path() / "maps/blue.ppm").string();
  const struct {
    std::vector<std::string> paths;
    std::vector<std::string> read;
    size_t textures;
  } cases[] = {
      {{a}, {a, red}, 1},
      {{a, a}, {a, red}, 1},
      {{b, a}, {b, blue, red, a}, 2},
  };
  for (const auto& c : cases) {
    std::string paths;
    for (const std::string& p : c.paths) paths += p + " ";
    ImportedScene scene;
    std::string error;
    ASSERT_TRUE(importScenes(c.paths, scene, error)) << paths << error;
    EXPECT_EQ(scene.inputFiles, c.read) << paths;
    EXPECT_EQ(scene.textures.size(), c.textures) << paths;
  }
}

}  // namespace
}  // namespace pryn::render
