#pragma once

// Support for the end-to-end tests of pryn-render: running the program, generated fixture scenes,
// and image comparison.

#include <string>
#include <vector>

#include "gen_scene.h"
#include "shapes.h"
#include "texture.h"

namespace pryn::e2e {

struct RunResult {
  int code = -1;
  std::string out, err;
  std::string command;  // for failure messages
};

// Runs pryn-render with these arguments, capturing its exit code, stdout and stderr.
RunResult render(const std::vector<std::string>& args);
// Runs a command line through the shell (for pryn-scenegen).
int shell(const std::string& command);

// A fresh, empty directory for one test.
std::string freshDir(const std::string& name);

// A fixture scene: a textured box (or bumpy blob) with UVs and a camera named "Camera".
struct FixtureOptions {
  bool blob = false;        // a bumpy sphere with n-gon caps instead of the box
  bool parent = false;      // the object under a moved, turned and unevenly scaled "Rig"
  bool flatten = false;     // the rig's transform applied to the points instead
  bool uvs = true;
  std::string texture = "tex.png";
  double aspect = 4.0 / 3.0;
};
scenegen::Scene fixture(const FixtureOptions& options);
// The same scene's camera alone (for formats without cameras, such as OBJ).
scenegen::Scene cameraOnly(const FixtureOptions& options);

// Converts a scene file with assimp's own exporter (format id such as "fbxa"): how the tests get
// an FBX file, for which we have no writer. An ASCII FBX ("fbxa") is declared in metres, which its
// numbers are.
bool convert(const std::string& from, const std::string& formatId, const std::string& to);

bool writePng(const std::string& path, int width, int height, scenegen::Pattern pattern);

// Reads an image into linear premultiplied RGBA (as the renderer reads it); fails the current test
// when it cannot.
render::Image load(const std::string& path);
// The numbers a file stores, as RGBA (grey spread to RGB, alpha 1 when it has none): no colour
// conversion, alpha as stored (straight in PNG). Fails the current test when it cannot.
render::Image loadStored(const std::string& path);
// Channel names and the pixel type of a file ("uint8", "half", "float" ...).
std::vector<std::string> channels(const std::string& path, std::string* type = nullptr);
// All channels of a file as floats, interleaved.
std::vector<float> loadChannels(const std::string& path, int& width, int& height, int& nchannels);

// The unit sphere of scenegen::makeBumpySphere(rings, segments, 0) at the band texel (x, y) of an
// n × n bake, from its UV layout (quads in bands: u in [0.02, 0.98] around, v in [0.30, 0.98] from
// top to bottom); false off the bands and on their seams. The point is also the normal.
bool sphereBandPoint(int x, int y, int n, int rings, int segments, Vector64& point);

bool exists(const std::string& path);
// Files in a directory whose name contains `part`.
std::vector<std::string> filesContaining(const std::string& dir, const std::string& part);

}  // namespace pryn::e2e
