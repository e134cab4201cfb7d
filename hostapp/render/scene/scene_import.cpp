#include "scene_import.h"

#include <assimp/Importer.hpp>
#include <assimp/commonMetaData.h>
#include <assimp/config.h>
#include <assimp/postprocess.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "import_context.h"

namespace pryn::render {
namespace import {

namespace fs = std::filesystem;

void noteInput(ImportedScene& scene, const std::string& path) {
  if (std::find(scene.inputFiles.begin(), scene.inputFiles.end(), path) == scene.inputFiles.end())
    scene.inputFiles.push_back(path);
}

namespace {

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

bool importFile(const fs::path& path, std::map<std::string, int32_t>& textureCache, const ImportOptions& options,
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
  // What the file names is checked before the importer opens any of it.
  const FileGuard guard(path, options.confine);
  std::string why;
  if ((ext == ".gltf" || ext == ".glb") && !gltfSound(path, guard, why)) {
    error = path.string() + ": " + why;
    return false;
  }
  if (ext == ".obj" && !materialLibrariesSound(path, guard, error)) return false;
  std::string refusal;  // the importer's file system holds on to it and the guard: they outlive it
  Assimp::Importer importer;
  importer.SetIOHandler(guardedIo(guard, scene, refusal));
  // FBX pivots would otherwise appear as extra nodes between a model and its parent.
  importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, false);
  // COLLADA nodes by the names users gave them, not by their XML ids.
  importer.SetPropertyBool(AI_CONFIG_IMPORT_COLLADA_USE_COLLADA_NAMES, true);
  // assimp stores v upwards from the image's last row for every format; flipping gives row 0 = v 0.
  // No aiProcess_ValidateDataStructure: it refuses OBJ files that mix lines into a mesh, which are
  // common; the indices this importer reads are checked where they are read.
  const aiScene* ai = importer.ReadFile(path.string(), aiProcess_FlipUVs);
  if (!refusal.empty()) {  // the importer may have gone on without the file
    error = path.string() + ": " + refusal;
    return false;
  }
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
  ctx.textureSpace = options.textureSpace;
  ctx.out = &scene;
  ctx.guard = &guard;
  noteInput(scene, path.string());
  for (unsigned i = 0; i < ai->mNumMaterials; ++i) scene.materials.push_back(materialOf(ctx, *ai->mMaterials[i]));
  if (!ctx.refusal.empty()) {
    error = path.string() + ": " + ctx.refusal;
    return false;
  }
  assignCamerasAndLights(ctx);
  const size_t roots = scene.doc->objects.size();
  addNode(ctx, *ai->mRootNode, nullptr);
  if (ctx.format == Format::Fbx) fbxToMetres(*ai, *scene.doc->objects[roots]);
  for (size_t r = roots; r < scene.doc->objects.size(); ++r) warnDistortedCameras(ctx, *scene.doc->objects[r]);
  if (ext == ".obj") warnUnusedTexcoords(ctx, roots);
  warnNonFinite(ctx, roots);
  return true;
}

}  // namespace
}  // namespace import

bool importScenes(const std::vector<std::string>& paths, ImportedScene& scene, std::string& error,
                  const ImportOptions& options) {
  if (!scene.doc) scene.doc = std::make_unique<host::Document>();
  std::map<std::string, int32_t> textureCache;
  for (const std::string& p : paths)
    if (!import::importFile(p, textureCache, options, scene, error)) return false;
  return true;
}

bool importScenes(const std::vector<std::string>& paths, ImportedScene& scene, std::string& error,
                  const std::string& textureSpace) {
  return importScenes(paths, scene, error, ImportOptions{.textureSpace = textureSpace, .confine = {}});
}

}  // namespace pryn::render
