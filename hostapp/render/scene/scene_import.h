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

struct ImportedScene {
  std::unique_ptr<host::Document> doc;
  std::vector<Material> materials;
  std::vector<Image> textures;
  std::unordered_map<const host::Object*, PolygonExtras> polygons;
  std::unordered_map<const host::Object*, FieldOfView> fieldsOfView;  // per camera, as its file defines it
  std::unordered_set<const host::Object*> lights;  // groups that stand for a light of the file
  std::vector<std::string> warnings;  // problems that do not stop the import, e.g. a missing texture
  std::vector<std::string> inputFiles;  // every file read: the scene files and the texture files
};

// Imports the files into one document, each file's roots after the previous file's. False with a
// message naming the file when a file cannot be read or no importer accepts it. `textureSpace`, when
// given, is the colour space of every texture, whatever its file says.
bool importScenes(const std::vector<std::string>& paths, ImportedScene& scene, std::string& error,
                  const std::string& textureSpace = "");

// The pieces of an n-cornered polygon (n >= 3) as corner positions, fanned from corner 0: quads,
// then a triangle when a corner is left over; a triangle repeats its third corner.
void fanSplit(uint32_t n, std::vector<std::array<uint32_t, 4>>& pieces);

}  // namespace pryn::render
