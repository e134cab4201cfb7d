// The scene import of pryn-render on arbitrary OBJ files, written into a directory of this process's
// own. A failure must name the file; a success must give polygon objects the lens can use: point
// indices inside the points, one UVW entry per polygon when there is a UVW tag, and one material entry
// (and none or one normal entry) per polygon, naming a material that exists.
//
// Material libraries are in play: assimp 5.2 dereferences a null material when a material statement
// comes before any "newmtl", and the importer's guard must refuse every library that could reach it.
// Beside scene.obj lie lib.mtl, such a library, and scene.mtl (the importer's fallback name): the
// part of the input after a line "====", or else the same hostile library. An input that gets a
// hostile library past the guard crashes the run.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "scene_import.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() { return pryn::fuzz::scratch("scene_import_fuzz"); }
using pryn::fuzz::write;

[[noreturn]] void fail(const std::string& what, const std::string& detail) {
  std::fprintf(stderr, "scene_import_fuzz: %s: %s\n", what.c_str(), detail.c_str());
  std::abort();
}

void checkPolygonObject(const pryn::host::Object& object, const pryn::render::ImportedScene& scene) {
  const auto& points = object.points();
  const auto& polygons = object.polygons();
  const auto inside = [&](int32_t k) { return k >= 0 && static_cast<size_t>(k) < points.size(); };
  for (size_t i = 0; i < polygons.size(); ++i) {
    const CPolygon& p = polygons[i];
    if (!inside(p.a) || !inside(p.b) || !inside(p.c) || !inside(p.d))
      fail("a polygon names a point that does not exist", object.name + " polygon " + std::to_string(i));
  }
  if (const auto* uvw = object.tagAs<pryn::host::UVWTag>(C4D_TAG_UVW);
      uvw && uvw->entries.size() != polygons.size())
    fail("UVW entries and polygons differ in number", object.name);
  const auto extras = scene.polygons.find(&object);
  if (extras == scene.polygons.end()) fail("a polygon object has no extras", object.name);
  const pryn::render::PolygonExtras& e = extras->second;
  if (e.material.size() != polygons.size())
    fail("material entries and polygons differ in number", object.name);
  if (!e.normals.empty() && e.normals.size() != polygons.size())
    fail("normal entries and polygons differ in number", object.name);
  for (int32_t m : e.material)
    if (m < -1 || m >= static_cast<int32_t>(scene.materials.size()))
      fail("a material that does not exist", object.name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string hostile = "map_Kd x.png\nKd 1 0 0\nnewmtl m\n";
  const size_t split = input.find("\n====\n");
  const fs::path obj = scratch() / "scene.obj";
  write(obj, input.substr(0, split));
  write(scratch() / "scene.mtl", split == std::string::npos ? hostile : input.substr(split + 6));
  write(scratch() / "lib.mtl", hostile);

  pryn::render::ImportedScene scene;
  std::string error;
  if (!pryn::render::importScenes({obj.string()}, scene, error)) {
    if (error.rfind(obj.string() + ":", 0) != 0) fail("the message does not name the file", error);
    return 0;
  }
  for (const pryn::host::Object* object : scene.doc->allObjects())
    if (object->type == C4D_OBJECT_POLYGON) checkPolygonObject(*object, scene);
  return 0;
}
