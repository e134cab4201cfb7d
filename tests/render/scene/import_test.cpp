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
#include "scratch.h"

namespace pryn::render {
namespace {

namespace fs = std::filesystem;

using testing::base64;
using testing::ScratchDir;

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

// Each node one object, the chain as deep as the file; unnamed nodes named by their glTF index. A
// chain deeper than kMaxNodeDepth is refused before the importer's recursive reader sees it.
TEST(SceneImport, DeepChainOfNodes) {
  const struct {
    size_t nodes;
    bool imports;
  } cases[] = {{1, true}, {2, true}, {900, true}, {1000, true}, {1001, false}, {5000, false}, {20000, false}};
  for (const auto& c : cases) {
    ScratchDir dir;
    std::vector<std::string> nodes;
    for (size_t i = 0; i < c.nodes; ++i)
      nodes.push_back(i + 1 < c.nodes ? R"({"children": [)" + std::to_string(i + 1) + "]}" : "{}");
    const std::string file = dir.write("chain.gltf", gltf(nodes, c.nodes - 1));
    ImportedScene scene;
    std::string error;
    if (!c.imports) {
      EXPECT_FALSE(importScenes({file}, scene, error)) << c.nodes << " nodes";
      EXPECT_EQ(error, file + ": node hierarchy deeper than 1000 levels") << c.nodes << " nodes";
      continue;
    }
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

// What else of a node hierarchy is refused before the importer reads it: a cycle (its reader would
// never end), a node with two parents (it would build the child twice, a few dozen levels into
// billions of nodes), JSON nested deeper than its parser's recursion takes, "extras" nested so deep
// that the importer's work on them doubles level by level.
TEST(SceneImport, HierarchiesTheImporterCannotTake) {
  const auto nested = [](size_t levels) {
    std::string v;
    for (size_t i = 0; i < levels; ++i) v += R"({"a": )";
    return v + "1" + std::string(levels, '}');
  };
  std::vector<std::string> manyExtras;
  for (int i = 0; i < 200; ++i) manyExtras.push_back(R"({"extras": )" + nested(19) + "}");
  manyExtras[0] = R"({"extras": )" + nested(19) + R"(, "children": [)";
  for (int i = 1; i < 200; ++i) manyExtras[0] += (i > 1 ? ", " : "") + std::to_string(i);
  manyExtras[0] += "]}";
  const struct {
    const char* name;
    std::vector<std::string> nodes;
    const char* said;  // empty: imports
  } cases[] = {
      {"a node its own child", {R"({"children": [0]})"}, "node 0 is its own descendant (a cycle in the node hierarchy)"},
      {"a cycle of three", {R"({"children": [1]})", R"({"children": [2]})", R"({"children": [1]})"},
       "node 1 is a child of several nodes (the node hierarchy must be a tree)"},
      {"a cycle below the scene's root", {R"({"children": [1]})", R"({"children": [2]})", R"({"children": [3]})", R"({"children": [1]})"},
       "node 1 is a child of several nodes (the node hierarchy must be a tree)"},
      {"a cycle no root reaches", {R"({})", R"({"children": [2]})", R"({"children": [1]})"},
       "node 1 is its own descendant (a cycle in the node hierarchy)"},
      {"two parents", {R"({"children": [1, 2]})", R"({"children": [3]})", R"({"children": [3]})", R"({})"},
       "node 3 is a child of several nodes (the node hierarchy must be a tree)"},
      {"a child listed twice", {R"({"children": [1, 1]})", R"({})"}, "node 1 is a child of several nodes"},
      {"extras nested 20 levels", {R"({"extras": )" + nested(20) + "}"}, ""},
      {"JSON nested 25 levels", {R"({"extras": )" + nested(22) + "}"}, "JSON nested deeper than 24 levels"},
      {"JSON nested a million levels", {R"({"extras": )" + nested(1000000) + "}"}, "JSON nested deeper than 24 levels"},
      {"200 nodes with extras nested 20 levels", manyExtras, "\"extras\" or \"extensions\" nested too deeply"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const std::string file = dir.write("tree.gltf", gltf(c.nodes, 0));
    ImportedScene scene;
    std::string error;
    const bool imported = importScenes({file}, scene, error);
    EXPECT_EQ(imported, !*c.said) << c.name << ": " << error;
    if (*c.said) {
      EXPECT_EQ(error.find(file + ": " + c.said), 0u) << c.name << ": " << error;
    }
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
