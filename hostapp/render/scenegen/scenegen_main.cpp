// pryn-scenegen: writes the scenes the demo and the benchmark bake.
//
//   pryn-scenegen demo DIR                       a bumpy textured blob on a pedestal, two cameras and a photo
//                                                from each
//   pryn-scenegen sphere DIR RINGS SEGMENTS EXT  one bumpy sphere of RINGS × SEGMENTS quads (EXT gltf, glb or
//                                                obj; OBJ holds no camera, which goes to DIR/camera.gltf)

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>

#include "gen_scene.h"
#include "shapes.h"

namespace {

using namespace pryn::scenegen;
namespace fs = std::filesystem;

// Prints the usage text to stderr and returns 2, a different exit status from the 1 that every
// failed write returns.
int usage() {
  std::fprintf(stderr,
               "usage: pryn-scenegen demo DIR\n"
               "       pryn-scenegen sphere DIR RINGS SEGMENTS gltf|glb|obj\n");
  return 2;
}

// Returns `ok` unchanged and prints only on failure, so calls can be chained with || and the first
// failure both reports and stops the chain.
bool check(bool ok, const std::string& error) {
  if (!ok) std::fprintf(stderr, "pryn-scenegen: %s\n", error.c_str());
  return ok;
}

int demo(const fs::path& dir) {
  std::string error;
  // All four writes share `error`, and the || chain stops at the first failure, so the message
  // printed is the one from the write that failed.
  if (!check(writePattern((dir / "checker.png").string(), 512, 512, Pattern::Checker, error), error) ||
      !check(writePattern((dir / "smooth.png").string(), 256, 256, Pattern::Smooth, error), error) ||
      !check(writePattern((dir / "photo.png").string(), 1024, 768, Pattern::Photo, error), error) ||
      !check(writePattern((dir / "photo2.png").string(), 1024, 768, Pattern::Smooth, error), error))
    return 1;
  Scene s;
  // Texture names are file names relative to the scene, matching the images just written into the
  // same directory.
  s.materials = {{"Checker", {1, 1, 1, 1}, "checker.png"}, {"Stone", {0.9, 0.85, 0.8, 1}, "smooth.png"}};
  s.meshes = {makeBumpySphere(24, 48, 0.08), makeBox(1)};
  // Material indices follow the order of `s.materials`: 0 is Checker and 1 is Stone.
  s.meshes[0].material = 0;
  s.meshes[1].material = 1;
  s.cameras = {{0.7, 4.0 / 3.0}, {0.7, 4.0 / 3.0}};
  // Going by these calls, the third and fourth fields are a mesh index and a camera index, with -1
  // where a node has neither; Blob and Pedestal receive `stage` as the second argument of addNode.
  const int32_t stage = s.addNode({"Stage", transform({0, 0.2, 0}, {0, 0.4, 0}, {1, 1, 1}), -1, -1, {}});
  s.addNode({"Blob", Matrix64{}, 0, -1, {}}, stage);
  s.addNode({"Pedestal", transform({0, -1.35, 0}, {0, 0, 0}, {1.6, 0.5, 1.6}), 1, -1, {}}, stage);
  s.addNode({"Camera", lookAt({2.6, 1.4, 3.2}, {0, -0.1, 0}, {0, 1, 0}), -1, 0, {}});
  // The other side, for bakes that blend several views.
  s.addNode({"Camera2", lookAt({-2.9, 0.9, -2.7}, {0, -0.1, 0}, {0, 1, 0}), -1, 1, {}});
  const fs::path scene = dir / "demo.gltf";
  if (!check(writeGltf(scene.string(), s, error), error)) return 1;
  // Only paths go to stdout, one per line; all diagnostics go to stderr.
  std::printf("%s\n%s\n%s\n", scene.c_str(), (dir / "photo.png").c_str(), (dir / "photo2.png").c_str());
  return 0;
}

int sphere(const fs::path& dir, int rings, int segments, const std::string& ext) {
  std::string error;
  if (!check(writePattern((dir / "checker.png").string(), 1024, 1024, Pattern::Checker, error), error)) return 1;
  Scene s;
  s.materials = {{"Checker", {1, 1, 1, 1}, "checker.png"}};
  s.meshes = {makeBumpySphere(rings, segments, 0.05)};
  s.meshes[0].material = 0;
  s.cameras = {{0.8, 1.0}};
  s.addNode({"Sphere", Matrix64{}, 0, -1, {}});
  s.addNode({"Camera", lookAt({0, 1.5, 3.5}, {0, 0, 0}, {0, 1, 0}), -1, 0, {}});
  const fs::path scene = dir / ("sphere." + ext);
  // gltf and glb both go through writeGltf, with the extension carried only by the file name; only
  // obj takes writeObj.
  const bool ok = ext == "obj" ? writeObj(scene.string(), s, error) : writeGltf(scene.string(), s, error);
  if (!check(ok, error)) return 1;
  std::printf("%s\n", scene.c_str());
  if (ext != "obj") return 0;
  Scene camera;
  camera.cameras = s.cameras;
  // `s.nodes[1]` is the Camera node because it was added second, after Sphere; its camera index 0
  // still matches because the cameras are copied in the same order, and its mesh index is -1, so
  // the new scene needs no meshes.
  camera.addNode(s.nodes[1]);
  const fs::path cameraFile = dir / "camera.gltf";
  if (!check(writeGltf(cameraFile.string(), camera, error), error)) return 1;
  std::printf("%s\n", cameraFile.c_str());
  return 0;
}

// Accepts only a whole positive decimal: "12x" fails because `end` stops at the x, "0" and "-3"
// fail `out > 0`, and an overflowing value fails with result_out_of_range.
bool number(const char* text, int& out) {
  const std::string s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const fs::path dir = argv[2];
  std::error_code ec;
  // A failure here is kept in `ec` and not checked; the is_directory test on the next line decides
  // whether the run goes on.
  fs::create_directories(dir, ec);
  // The comma expression prints the message through check and then returns 1.
  if (!fs::is_directory(dir, ec)) return check(false, dir.string() + ": not a directory"), 1;
  if (command == "demo" && argc == 3) return demo(dir);
  int rings = 0, segments = 0;
  // `segments >= 3` gives each pole cap at least three corners; `rings` only needs to be positive.
  if (command == "sphere" && argc == 6 && number(argv[3], rings) && number(argv[4], segments) && segments >= 3) {
    const std::string ext = argv[5];
    if (ext == "gltf" || ext == "glb" || ext == "obj") return sphere(dir, rings, segments, ext);
  }
  return usage();
}
