#pragma once

// Reads scene files with assimp into the host's document: the node hierarchy as objects with local
// matrices, each node's meshes as one polygon object (quads kept, larger polygons fanned into quads
// and a triangle), every UV channel as a map (channel 0 also as its UVW tag), cameras, and materials
// with their textures. UVs are brought to the host convention for every format: v = 0 is the
// image's first row. Lengths are metres (FBX is converted from its declared unit).
//
// Names: a node keeps its name; an unnamed node takes its mesh's name, else "Node_N" with N the
// node's index in the file (glTF's own index, else its depth-first position). Names need not be
// unique: objects are also addressed by their path from the file's root (see scene_query.h).

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "camera.h"
#include "scene.h"
#include "texture.h"

namespace pryn::render {

struct Material {
  std::string name;
  Rgba factor{1, 1, 1, 1};
  int32_t texture = -1;  // index into ImportedScene::textures, or -1
  Wrap wrapU = Wrap::Repeat;
  Wrap wrapV = Wrap::Repeat;
};

// One UV map of a polygon object, one entry per polygon (host convention).
struct UvMap {
  std::string name;  // empty where the format keeps no names (glTF, OBJ)
  std::vector<UVWStruct> uvw;
};

// What the renderer knows of a polygon object beyond the host's tags, one entry per polygon.
struct PolygonExtras {
  std::vector<int32_t> material;
  std::vector<std::array<float, 12>> normals;  // the four corners' object-space normals; empty when the file has none
  std::vector<UvMap> uvMaps;                   // by channel; map 0 is what materials use for their textures
};

// The clipping planes of a camera, distances along its viewing axis.
struct ClipPlanes {
  double near = 0, far = 0;
};

struct ImportedScene {
  std::unique_ptr<host::Document> doc;
  std::vector<Material> materials;
  std::vector<Image> textures;
  std::unordered_map<const host::Object*, PolygonExtras> polygons;
  std::unordered_map<const host::Object*, FieldOfView> fieldsOfView;  // per camera, as its file defines it
  std::unordered_set<const host::Object*> lights;  // groups that stand for a light of the file
  std::unordered_map<const host::Object*, ClipPlanes> clipPlanes;  // per camera, as its file gives them
  std::unordered_set<const host::Object*> projective;  // objects whose file matrix has a projective row (dropped)
  std::vector<std::string> warnings;  // problems that do not stop the import, e.g. a missing texture
  std::vector<std::string> inputFiles;  // every file read: the scene files and the texture files
  // Every file the scene files name that the import read or tried to: buffers, material libraries,
  // textures (not embedded ones), as the importer named them.
  std::vector<std::string> namedFiles;
};

struct ImportOptions {
  std::string textureSpace;  // the colour space of every texture, whatever its file says; empty: each file's own
  // The folders every file a scene names (buffers, images, material libraries, textures) must lie in,
  // symbolic links and ".." resolved; empty: anywhere. The scene files themselves may lie anywhere.
  std::vector<std::string> confine;
};

// The deepest glTF node hierarchy imported, in levels. The importer's glTF reader descends a
// hierarchy by recursion: on a main thread's 8 MB stack it survives about 17,000 levels (assimp 5.2),
// and the limit stays well below that for smaller stacks and sanitizer builds.
constexpr int32_t kMaxNodeDepth = 1000;

// Imports the files into one document, each file's roots after the previous file's. False with a
// message naming the file when a file cannot be read or no importer accepts it, or when a file the
// scene names may not be read: it is not a regular file (a pipe would never end), or it lies outside
// the folders of `options.confine`; and for a glTF file whose node hierarchy is deeper than
// kMaxNodeDepth levels, has a cycle, or gives a node several parents. These files are checked before
// the importer opens them: from the glTF JSON, from an OBJ file's material libraries; the textures
// of every format before they are read.
bool importScenes(const std::vector<std::string>& paths, ImportedScene& scene, std::string& error,
                  const ImportOptions& options);
// The same with only a colour space for the textures.
bool importScenes(const std::vector<std::string>& paths, ImportedScene& scene, std::string& error,
                  const std::string& textureSpace = "");

// Whether every file the imported scene named lies in the folders (empty: anywhere), symbolic links
// and ".." resolved; false with a message naming the first that does not. A scene imported once is
// checked again so for the folders of a later job.
bool namedFilesInside(const ImportedScene& scene, const std::vector<std::string>& folders, std::string& error);

// The pieces of an n-cornered polygon (n >= 3) as corner positions, fanned from corner 0: quads,
// then a triangle when a corner is left over; a triangle repeats its third corner.
void fanSplit(uint32_t n, std::vector<std::array<uint32_t, 4>>& pieces);

}  // namespace pryn::render
