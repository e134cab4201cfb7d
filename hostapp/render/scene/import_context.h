#pragma once

// What the scene import's translation units share while they read one file (private to them).

#include <assimp/scene.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "camera_rules.h"
#include "scene_import.h"

namespace pryn::render::import {

using Format = SceneFormat;

struct FileContext {
  const aiScene* ai = nullptr;
  std::filesystem::path path;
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

inline Matrix64 toMatrix(const aiMatrix4x4& m) {
  Matrix64 r;
  r.off = {m.a4, m.b4, m.c4};
  r.v1 = {m.a1, m.b1, m.c1};
  r.v2 = {m.a2, m.b2, m.c2};
  r.v3 = {m.a3, m.b3, m.c3};
  return r;
}

inline Vector64 toVector(const aiVector3D& v) { return {v.x, v.y, v.z}; }

inline Vector64 cross(const Vector64& a, const Vector64& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Adds a path to the scene's inputs unless it is there already.
void noteInput(ImportedScene& scene, const std::string& path);

// Nodes (import_nodes.cpp): which node carries each camera and light, then the node tree as objects.
void assignCamerasAndLights(FileContext& ctx);
void addNode(FileContext& ctx, const aiNode& root, host::Object* parent);

// Cameras (import_cameras.cpp).
std::unique_ptr<host::Object> cameraObject(FileContext& ctx, const aiCamera& cam, const std::string& name,
                                           const Matrix64& local);
void warnDistortedCameras(FileContext& ctx, const host::Object& root);

// Meshes (import_meshes.cpp): one polygon object from all meshes of a node.
std::unique_ptr<host::Object> polygonObject(FileContext& ctx, const aiNode& node, const std::string& name);

// Materials and their textures (import_materials.cpp).
Material materialOf(FileContext& ctx, const aiMaterial& mat);

// Units (import_units.cpp).
void fbxToMetres(const aiScene& ai, host::Object& root);

// OBJ files (obj_guard.cpp).
bool materialLibrariesSound(const std::filesystem::path& obj, std::string& error);
void warnUnusedTexcoords(FileContext& ctx, size_t firstRoot);

}  // namespace pryn::render::import
