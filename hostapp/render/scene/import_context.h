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
#include <vector>

#include "camera_rules.h"
#include "scene_import.h"

namespace Assimp {
class IOSystem;
}

namespace pryn::render::import {

using Format = SceneFormat;

// Which files a scene may make the program open (import_guard.cpp): regular files only, and with
// confining folders only files inside them. The scene file itself is exempt from the folders.
class FileGuard {
 public:
  FileGuard(const std::filesystem::path& scene, const std::vector<std::string>& folders);
  // Empty when `file` may be opened; else why not, naming it ("buffer", "texture" ... says what it is).
  // A missing file may be opened (it fails as it would), unless it lies outside the folders.
  std::string refusal(const std::filesystem::path& file, const std::string& what) const;
  // Whether the file lies in the folders (always, without folders).
  bool inside(const std::filesystem::path& file) const;
  bool confined() const { return !folders_.empty(); }
  bool isScene(const std::filesystem::path& file) const;
  // The folders as given, for messages.
  std::string folderList() const;

 private:
  std::filesystem::path scene_;
  std::vector<std::filesystem::path> folders_;  // resolved
  std::vector<std::string> given_;
};

struct FileContext {
  const aiScene* ai = nullptr;
  std::filesystem::path path;
  Format format = Format::Other;
  bool blender = false;  // written by Blender's exporters
  int32_t materialBase = 0;
  std::map<std::string, int32_t>* textureCache = nullptr;
  std::string textureSpace;  // the user's colour space of every texture, or empty
  ImportedScene* out = nullptr;
  const FileGuard* guard = nullptr;
  std::string refusal;  // set when a file the scene names may not be read: the import fails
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

// The importer's file system for one file: what it opens besides the scene file goes through the
// guard; the first refusal is kept in `refusal` and the file opens as missing. The importer owns it.
Assimp::IOSystem* guardedIo(const FileGuard& guard, ImportedScene& scene, std::string& refusal);

// Adds a path to the scene's named files unless it is there already.
void noteNamed(ImportedScene& scene, const std::string& path);

// glTF files (gltf_guard.cpp): the files the JSON names (buffers and images, data URIs aside) and the
// node hierarchy, checked before the importer opens anything but the file itself.
bool gltfSound(const std::filesystem::path& file, const FileGuard& guard, std::string& error);

// OBJ files (obj_guard.cpp): the material libraries the importer may open and the textures they name.
bool materialLibrariesSound(const std::filesystem::path& obj, const FileGuard& guard, std::string& error);
void warnUnusedTexcoords(FileContext& ctx, size_t firstRoot);

// Data that is not finite (scene_checks.cpp): each polygon object of the file with some, named.
void warnNonFinite(FileContext& ctx, size_t firstRoot);

}  // namespace pryn::render::import
