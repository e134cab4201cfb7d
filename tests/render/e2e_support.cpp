/*
 * Supports the end-to-end tests by running the renderer as a child process, building fixture
 * scenes, converting them with assimp and reading images back through OpenImageIO. render() quotes
 * its arguments into one shell command. It sends stdout and stderr to capture files under
 * PRYN_TEST_DIR/runs and reads them back after std::system returns. fixture() builds the scene
 * most tests use, and cameraOnly() derives a camera-only scene from it. The image readers record
 * problems as non-fatal gtest failures and still return a value, so callers keep running and
 * should check what they get.
 */
#include "e2e_support.h"

#include <OpenImageIO/imageio.h>
#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shapes.h"

namespace pryn::e2e {

namespace fs = std::filesystem;

namespace {

// Wraps s in single quotes for a POSIX shell; each embedded quote becomes '\'' (close, escaped
// quote, reopen), so it's becomes 'it'\''s' and the shell expands nothing inside.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Reads the whole file as text; a file that cannot be opened yields an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Gives the command's exit status, or -1 when the wait status shows no normal exit, for instance
// when the shell was killed by a signal.
int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

RunResult render(const std::vector<std::string>& args) {
  // Static, so successive calls in one process get distinct capture names such as "1234-0" and
  // "1234-1".
  static int counter = 0;
  const fs::path base = fs::path(PRYN_TEST_DIR) / "runs";
  fs::create_directories(base);
  // ctest runs tests as processes side by side: the process id keeps their captures apart.
  std::string n = std::to_string(getpid());
  n += '-';
  n += std::to_string(counter++);
  const fs::path out = base / (n + ".out"), err = base / (n + ".err");
  RunResult r;
  r.command = quote(PRYN_RENDER_EXE);
  for (const std::string& a : args) {
    r.command += ' ';
    r.command += quote(a);
  }
  // The redirections follow the quoted arguments, so the shell opens and truncates the capture
  // files; std::system waits for the command, so both files are complete when they are read below.
  r.code = shell(r.command + " >" + quote(out.string()) + " 2>" + quote(err.string()));
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

std::string freshDir(const std::string& name) {
  const fs::path dir = fs::path(PRYN_TEST_DIR) / name;
  // Removes what an earlier run left under the same name, so each test starts from an empty
  // directory.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

scenegen::Scene fixture(const FixtureOptions& o) {
  using namespace scenegen;
  Scene s;
  // The single material names the option's texture file; callers must write an image of that name
  // beside the scene file.
  s.materials = {{"Painted", {1, 1, 1, 1}, o.texture}};
  Mesh mesh = o.blob ? makeBumpySphere(10, 20, 0.1) : makeBox(1.4);
  // Both the UV list and the per-face UV indices are cleared, so no face refers to UVs that are
  // gone.
  if (!o.uvs) {
    mesh.uvs.clear();
    mesh.faceUvs.clear();
  }
  mesh.material = 0;
  // One matrix serves two options: parent puts it on a node above the object, flatten applies it
  // to the points; with both set it applies twice.
  const Matrix64 rig = transform({0.3, -0.2, 0.1}, {0.3, 0.7, -0.2}, {1.2, 0.8, 1.1});
  if (o.flatten)
    for (Vector64& p : mesh.points) p = rig * p;
  s.meshes = {mesh};
  s.cameras = {{0.6, o.aspect}};
  // Without parent, -1 makes the object a root node.
  const int32_t parent = o.parent ? s.addNode({"Rig", rig, -1, -1, {}}) : -1;
  s.addNode({o.blob ? "Blob" : "Box", Matrix64{}, 0, -1, {}}, parent);
  // The camera is a root node outside the rig, so the rig moves the object but never the view.
  s.addNode({"Camera", lookAt({2.4, 1.9, 2.8}, {0.15, -0.1, 0.1}, {0, 1, 0}), -1, 0, {}});
  return s;
}

scenegen::Scene cameraOnly(const FixtureOptions& o) {
  scenegen::Scene full = fixture(o);
  scenegen::Scene s;
  s.cameras = full.cameras;
  // Keeps only nodes that refer to a camera; the camera list is copied whole, so their camera
  // indices still match.
  for (const scenegen::Node& n : full.nodes)
    if (n.camera >= 0) s.addNode(n);
  return s;
}

bool convert(const std::string& from, const std::string& formatId, const std::string& to) {
  Assimp::Importer importer;
  // No post-processing flags, so the exporter receives the scene as the importer read it.
  const aiScene* scene = importer.ReadFile(from, 0);
  if (!scene) {
    ADD_FAILURE() << from << ": " << importer.GetErrorString();
    return false;
  }
  Assimp::Exporter exporter;
  if (exporter.Export(scene, formatId, to) != AI_SUCCESS) {
    ADD_FAILURE() << to << ": " << exporter.GetErrorString();
    return false;
  }
  // Only ASCII FBX gets the unit patch below.
  if (formatId != "fbxa") return true;
  // assimp writes lengths as they are but declares centimetres; declare the metres they are.
  std::string text = slurp(to);
  // Only the first occurrence of this exact line is replaced, with a factor of 100 centimetres per
  // unit; any other spelling fails the test.
  const std::string cm = "\"UnitScaleFactor\", \"double\", \"Number\", \"\", 1\n";
  const size_t at = text.find(cm);
  if (at == std::string::npos) {
    ADD_FAILURE() << to << ": no UnitScaleFactor of 1 to declare metres in";
    return false;
  }
  text.replace(at, cm.size(), "\"UnitScaleFactor\", \"double\", \"Number\", \"\", 100\n");
  // Binary mode writes the text's newlines unchanged.
  std::ofstream(to, std::ios::binary) << text;
  return true;
}

bool writePng(const std::string& path, int width, int height, scenegen::Pattern pattern) {
  std::string error;
  const bool ok = scenegen::writePattern(path, width, height, pattern, error);
  // EXPECT rather than ASSERT, so the caller continues and can act on the returned flag.
  EXPECT_TRUE(ok) << error;
  return ok;
}

render::Image load(const std::string& path) {
  render::Image image;
  std::string error;
  EXPECT_TRUE(render::readImage(path, image, error)) << error;
  return image;
}

render::Image loadStored(const std::string& path) {
  OIIO::ImageSpec config;
  // Keeps alpha unassociated, so colour comes back as stored rather than multiplied by alpha.
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  render::Image image;
  if (!in) {
    ADD_FAILURE() << path << ": " << OIIO::geterror();
    return image;
  }
  const OIIO::ImageSpec& s = in->spec();
  // The buffer starts zero-filled, and its size follows the file's own channel count.
  std::vector<float> px(static_cast<size_t>(s.width) * s.height * s.nchannels);
  EXPECT_TRUE(in->read_image(0, 0, 0, s.nchannels, OIIO::TypeDesc::FLOAT, px.data())) << path << ": " << in->geterror();
  image.width = s.width;
  image.height = s.height;
  image.rgba.resize(static_cast<size_t>(s.width) * s.height * 4);
  const auto n = static_cast<size_t>(s.nchannels);
  // Each pixel is spread to RGBA by channel count: 1 gives (g, g, g, 1), 2 gives (g, g, g, a), 3
  // gives (r, g, b, 1), and 4 or more keep the first four; a grey-alpha pixel (0.4, 0.5) becomes
  // (0.4, 0.4, 0.4, 0.5).
  for (size_t i = 0; i < image.rgba.size() / 4; ++i) {
    const float* p = &px[i * n];
    const bool grey = n < 3;
    image.rgba[i * 4 + 0] = p[0];
    image.rgba[i * 4 + 1] = grey ? p[0] : p[1];
    image.rgba[i * 4 + 2] = grey ? p[0] : p[2];
    image.rgba[i * 4 + 3] = n == 2 ? p[1] : n >= 4 ? p[3] : 1.0f;
  }
  return image;
}

std::vector<std::string> channels(const std::string& path, std::string* type) {
  auto in = OIIO::ImageInput::open(path);
  if (!in) {
    ADD_FAILURE() << path << ": " << OIIO::geterror();
    return {};
  }
  // The spec's single format; individual channels can still differ, as channelformat shows.
  if (type) *type = in->spec().format.c_str();
  return in->spec().channelnames;
}

std::vector<float> loadChannels(const std::string& path, int& width, int& height, int& nchannels) {
  auto in = OIIO::ImageInput::open(path);
  if (!in) {
    ADD_FAILURE() << path << ": " << OIIO::geterror();
    return {};
  }
  const OIIO::ImageSpec& layout = in->spec();
  // The outputs are set before the read, so callers know the layout even when the read then fails;
  // when the file cannot be opened they are left untouched.
  width = layout.width;
  height = layout.height;
  nchannels = layout.nchannels;
  std::vector<float> pixels(static_cast<size_t>(width) * height * nchannels);
  EXPECT_TRUE(in->read_image(0, 0, 0, nchannels, OIIO::TypeDesc::FLOAT, pixels.data())) << in->geterror();
  return pixels;
}

bool sphereBandPoint(int x, int y, int n, int rings, int segments, Vector64& point) {
  using std::numbers::pi;
  // The texel centre goes to UV; du and dv are one quad's extent, and the test leaves out one quad
  // at each end of the bands. For n=64, (32, 40), 10 rings and 20 segments: u=0.508, v=0.633,
  // theta0=pi/12, phi=3.19, theta=1.54, point about (-0.998, 0.028, -0.051).
  const double u = (x + 0.5) / n, v = (y + 0.5) / n;
  const double du = 0.96 / segments, dv = 0.68 / rings;
  if (!(u > 0.02 + du && u < 0.98 - du && v > 0.30 + dv && v < 0.98 - dv)) return false;
  const double theta0 = pi / (rings + 2);
  const double phi = 2 * pi * (u - 0.02) / 0.96, theta = theta0 + (pi - 2 * theta0) * (v - 0.30) / 0.68;
  point = {std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)};
  return true;
}

bool exists(const std::string& path) { return fs::exists(path); }

std::vector<std::string> filesContaining(const std::string& dir, const std::string& part) {
  std::vector<std::string> found;
  // Matches anywhere in the file name, not in the directory part. The search is not recursive, and
  // the order is that of directory iteration, which is unspecified.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(part) != std::string::npos) found.push_back(e.path().string());
  return found;
}

}  // namespace pryn::e2e
