// Hostile input and output integrity of pryn-render: each case a command line, the exit code, the
// words of its message, and the promise that no file in the directory changed. Then the cases that
// need more than a command line: a full disk (a small tmpfs), a signal in the middle of a write,
// float passes beside half colour. A set of files whose renaming fails half way: output/file_set_test.cpp.

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

#include "e2e_support.h"

namespace pryn::e2e {
namespace {

namespace fs = std::filesystem;
using scenegen::Pattern;

std::string at(const std::string& dir, const std::string& file) { return dir + "/" + file; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << p;
}

// Every regular file under dir with its contents; other entries by kind.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const fs::file_status s = fs::symlink_status(e.path());
    files[e.path().string()] = fs::is_regular_file(s) ? slurp(e.path()) : fs::is_directory(s) ? "<dir>" : "<special>";
  }
  return files;
}

std::string differences(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  std::string d;
  for (const auto& [name, content] : before)
    if (!after.count(name)) d += "  removed " + name + "\n";
    else if (after.at(name) != content) d += "  changed " + name + "\n";
  for (const auto& [name, content] : after)
    if (!before.count(name)) d += "  added " + name + "\n";
  return d;
}

std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".tmp") != std::string::npos) found.push_back(e.path().string());
  return found;
}

// A scene as the fixtures write it, its texture beside it.
std::string writeScene(const std::string& dir, const FixtureOptions& o, const std::string& name) {
  writePng(at(dir, o.texture), 16, 16, Pattern::Checker);
  std::string error;
  EXPECT_TRUE(scenegen::writeGltf(at(dir, name), fixture(o), error)) << error;
  return at(dir, name);
}

// An 8-bit grey PNG of that size, all zeros: tiny on disk, large once decoded.
void writeWidePng(const std::string& path, int width, int height) {
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out);
  OIIO::ImageSpec layout(width, height, 1, OIIO::TypeDesc::UINT8);
  ASSERT_TRUE(out->open(path, layout)) << out->geterror();
  std::vector<unsigned char> row(static_cast<size_t>(width), 0);
  for (int y = 0; y < height; ++y) ASSERT_TRUE(out->write_scanline(y, 0, OIIO::TypeDesc::UINT8, row.data()));
  ASSERT_TRUE(out->close());
}

const char* kObjBody = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

// A text with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) text.replace(p, from.size(), to);
  return text;
}

// A glTF chain of `levels` nodes, each the next one's parent.
std::string chainGltf(size_t levels) {
  std::string json = R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [)";
  for (size_t i = 0; i < levels; ++i) {
    if (i) json += ",";
    if (i + 1 < levels) {
      json += R"({"children": [)";
      json += std::to_string(i + 1);
      json += "]}";
    } else {
      json += "{}";
    }
  }
  return json + "]}";
}

// The fixture with a second box, "Spoiled", whose first point (or UV) is not a number.
scenegen::Scene spoiledFixture(bool uv) {
  scenegen::Scene s = fixture({});
  scenegen::Mesh spoiled = s.meshes[0];
  if (uv)
    spoiled.uvs[0][0] = std::nan("");
  else
    spoiled.points[0].x = std::nan("");
  s.meshes.push_back(spoiled);
  s.addNode({"Spoiled", scenegen::transform({3, 0, 0}, {0, 0, 0}, {1, 1, 1}), 1, -1, {}});
  return s;
}

// A float OpenEXR photo with `bad` pixels that are not finite.
void writeNanPhoto(const std::string& path, int bad) {
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out);
  std::vector<float> pixels(32 * 32 * 4, 0.5f);
  for (int i = 0; i < bad; ++i) pixels[static_cast<size_t>(i) * 40] = i % 2 ? INFINITY : NAN;
  OIIO::ImageSpec layout(32, 32, 4, OIIO::TypeDesc::FLOAT);
  ASSERT_TRUE(out->open(path, layout) && out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()) && out->close());
}

struct HostileCase {
  std::string name;
  std::vector<std::string> args;  // "{dir}/" is replaced by the test's directory
  int code;
  std::vector<std::string> messages;
};

TEST(Hostile, RefusedWithAClearMessageAndNothingChanged) {
  const std::string dir = freshDir("hostile");
  const std::string scene = writeScene(dir, {}, "scene.gltf");
  const std::string binary = writeScene(dir, {}, "scene.glb");
  ASSERT_EQ(::link(binary.c_str(), at(dir, "scene-alias.glb").c_str()), 0) << std::strerror(errno);
  FixtureOptions thin;
  thin.aspect = 1e-6;
  thin.texture = "thin.png";
  writeScene(dir, thin, "thin.gltf");
  FixtureOptions piped;
  piped.texture = "pipe.png";
  std::string error;
  ASSERT_TRUE(scenegen::writeGltf(at(dir, "piped.gltf"), fixture(piped), error)) << error;
  ASSERT_EQ(::mkfifo(at(dir, "pipe.png").c_str(), 0600), 0) << std::strerror(errno);
  writePng(at(dir, "photo.png"), 32, 32, Pattern::Photo);
  ASSERT_EQ(::link(at(dir, "photo.png").c_str(), at(dir, "alias.png").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::link(at(dir, "photo.png").c_str(), at(dir, "bake.coverage.png").c_str()), 0) << std::strerror(errno);
  spit(at(dir, "zeros.png"), std::string(size_t{8} << 20, '\0'));
  writeWidePng(at(dir, "wide.png"), 70000, 2);
  spit(at(dir, "file"), "a file where a directory should be");
  fs::create_directories(at(dir, "taken.coverage.png/inside"));
  const std::string module = slurp(PRYN_MODULE);
  spit(at(dir, "truncated.so"), module.substr(0, module.size() / 2));
  spit(at(dir, "bad.mtl"), "map_Kd x.png\nnewmtl m\n");
  const std::vector<std::pair<std::string, std::string>> mtllibs = {
      {"two spaces", "mtllib  bad.mtl\n"},     {"tab", "mtllib\tbad.mtl\n"},
      {"continuation", "mtllib \\\nbad.mtl\n"}, {"trailing blanks", "mtllib bad.mtl  \r\n"},
      {"fallback name", "mtllib missing.mtl\n"},  {"backslash path", "mtllib lib\\bad.mtl\n"},
  };
  for (size_t i = 0; i < mtllibs.size(); ++i) spit(at(dir, "m" + std::to_string(i) + ".obj"), mtllibs[i].second + kObjBody);
  spit(at(dir, "m4.mtl"), "map_Kd x.png\nnewmtl m\n");  // the fallback of m4.obj
  // Scenes from others: in incoming/, naming files outside it, or files that are not regular.
  const std::string incoming = at(dir, "incoming");
  fs::create_directories(incoming);
  const std::string own = slurp(writeScene(incoming, {}, "scene.gltf"));
  spit(at(incoming, "reach.gltf"), replaced(own, R"("uri":"tex.png")", R"("uri":"../photo.png")"));
  ASSERT_EQ(::symlink("../photo.png", at(incoming, "link.png").c_str()), 0) << std::strerror(errno);
  spit(at(incoming, "linked.gltf"), replaced(own, R"("uri":"tex.png")", R"("uri":"link.png")"));
  spit(at(dir, "outside.mtl"), "newmtl m\n");
  spit(at(incoming, "reach.obj"), std::string("mtllib ../outside.mtl\n") + kObjBody);
  ASSERT_EQ(::mkfifo(at(incoming, "fifo.bin").c_str(), 0600), 0) << std::strerror(errno);
  spit(at(incoming, "fifo.gltf"), replaced(own, R"("uri":"scene.bin")", R"("uri":"fifo.bin")"));
  fs::create_directories(at(incoming, "adir.png"));
  spit(at(incoming, "dirimage.gltf"), replaced(own, R"("uri":"tex.png")", R"("uri":"adir.png")"));
  spit(at(dir, "confine.json"), R"([{"scene": "incoming/reach.gltf", "list": true},
                                   {"scene": "incoming/reach.gltf", "list": true, "confine": "incoming"}])");
  // Hierarchies the importer's recursive reader cannot take, and data that is not finite.
  spit(at(dir, "chain5000.gltf"), chainGltf(5000));
  spit(at(dir, "chain20000.gltf"), chainGltf(20000));
  spit(at(dir, "cycle.gltf"), R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
                                  "nodes": [{"children": [1]}, {"children": [0]}]})");
  ASSERT_TRUE(scenegen::writeGltf(at(dir, "spoiled.gltf"), spoiledFixture(false), error)) << error;
  ASSERT_TRUE(scenegen::writeGltf(at(dir, "spoiled-uv.gltf"), spoiledFixture(true), error)) << error;
  for (const auto& [name, yfov] : {std::pair<std::string, double>{"fov0.gltf", 0.0}, {"fov190.gltf", 190 * M_PI / 180}}) {
    scenegen::Scene s = fixture({});
    s.cameras[0].yfov = yfov;
    ASSERT_TRUE(scenegen::writeGltf(at(dir, name), s, error)) << error;
  }

  const std::string camera = "--camera";
  std::vector<HostileCase> cases = {
      {"output is the projected photo", {scene, "-o", "{dir}/photo.png", camera, "Camera", "--project", "{dir}/photo.png"}, 2,
       {"-o {dir}/photo.png is the input {dir}/photo.png", "choose another output name"}},
      {"output is a hard link to the photo", {scene, "-o", "{dir}/alias.png", camera, "Camera", "--project", "{dir}/photo.png"}, 2,
       {"alias.png is the input", "photo.png"}},
      {"output is the scene's texture", {scene, "-o", "{dir}/tex.png", camera, "Camera"}, 2, {"-o {dir}/tex.png is the input {dir}/tex.png"}},
      {"pass file is an input", {scene, "-o", "{dir}/bake.png", camera, "Camera", "--project", "{dir}/photo.png", "--passes", "coverage"},
       2, {"pass file {dir}/bake.coverage.png is the input"}},
      {"model is the scene", {binary, "-o", "{dir}/b.png", camera, "Camera", "--object", "Box", "--export-model", binary}, 2,
       {"--export-model {dir}/scene.glb is the input {dir}/scene.glb", "choose another output name"}},
      {"model is a hard link to the scene",
       {binary, "-o", "{dir}/b.png", camera, "Camera", "--object", "Box", "--export-model", "{dir}/scene-alias.glb"}, 2,
       {"--export-model {dir}/scene-alias.glb is the input"}},
      {"pass file is a directory", {scene, "-o", "{dir}/taken.png", camera, "Camera", "--passes", "coverage"}, 5,
       {"taken.coverage.png: is a directory"}},
      {"output under a regular file", {scene, "-o", "{dir}/file/out.png", camera, "Camera"}, 5, {"{dir}/file is a file, not a directory"}},
      {"project a character device", {scene, "-o", "{dir}/out.png", camera, "Camera", "--project", "/dev/zero"}, 3,
       {"/dev/zero: not a regular file (a character device)"}},
      {"project a named pipe", {scene, "-o", "{dir}/out.png", camera, "Camera", "--project", "{dir}/pipe.png"}, 3,
       {"pipe.png: not a regular file (a named pipe)"}},
      {"scene is a character device", {"/dev/zero", "-o", "{dir}/out.png", camera, "Camera"}, 3, {"/dev/zero: not a regular file"}},
      {"project zeros named .png", {scene, "-o", "{dir}/out.png", camera, "Camera", "--project", "{dir}/zeros.png"}, 3,
       {"zeros.png", "PNG"}},
      {"project an image wider than the budget", {scene, "-o", "{dir}/out.png", camera, "Camera", "--project", "{dir}/wide.png"}, 3,
       {"wide.png: image of 70000x2 pixels, larger than the program reads"}},
      {"size beyond any integer", {scene, "-o", "{dir}/out.png", camera, "Camera", "--size", "99999999999999999999x5"}, 2,
       {"each side must be 1 to 65536 pixels"}},
      {"empty object name", {scene, "-o", "{dir}/out.png", camera, "Camera", "--object", ""}, 2, {"--object \"\""}},
      {"unsupported output format", {scene, "-o", "{dir}/out.bmp", camera, "Camera"}, 2, {"unsupported output format \".bmp\""}},
      {"bits the format lacks", {scene, "-o", "{dir}/out.exr", camera, "Camera", "--bits", "8"}, 2, {"--bits 8", "holds 32 or 16-bit channels"}},
      {"camera aspect 1e-6 without --size", {at(dir, "thin.gltf"), "-o", "{dir}/out.png", camera, "Camera"}, 2,
       {"aspect 1e-06", "1024x1024000", "give --size"}},
      {"render beyond --max-memory", {scene, "-o", "{dir}/out.exr", camera, "Camera", "--size", "4096x4096", "--passes",
                                      "position,normal", "--max-memory", "0.1"}, 2,
       {"4096x4096 render", "bytes per pixel", "--max-memory is 0.10 GB"}},
      {"truncated module", {scene, "-o", "{dir}/out.png", camera, "Camera", "--module", "{dir}/truncated.so"}, 4,
       {"truncated.so: cannot be loaded (truncated"}},
      {"module as a bare name not in the current directory",
       {scene, "-o", "{dir}/out.png", camera, "Camera", "--module", "libm.so.6"}, 4, {"libm.so.6: cannot be loaded (no such file)"}},
  };
  const std::string outside = "lies outside the confined folders";
  const std::vector<HostileCase> others = {
      {"confined: the scene's own buffer outside the folder",
       {"{dir}/incoming/scene.gltf", "-o", "{dir}/out.png", camera, "Camera", "--confine", "{dir}/elsewhere"}, 3,
       {"{dir}/incoming/scene.gltf: buffer \"scene.bin\"", outside + " ({dir}/elsewhere)"}},
      {"confined: a texture by ..", {"{dir}/incoming/reach.gltf", "-o", "{dir}/out.png", camera, "Camera", "--confine", "{dir}/incoming"},
       3, {"image \"../photo.png\"", "{dir}/photo.png", outside}},
      {"confined: a texture through a symbolic link",
       {"{dir}/incoming/linked.gltf", "-o", "{dir}/out.png", camera, "Camera", "--confine", "{dir}/incoming"}, 3,
       {"image \"link.png\"", outside}},
      {"confined: an OBJ material library by ..",
       {"{dir}/incoming/reach.obj", "{dir}/incoming/scene.gltf", "-o", "{dir}/out.png", camera, "Camera", "--confine", "{dir}/incoming"}, 3,
       {"reach.obj: material library", outside}},
      {"confined: a later job of a batch on the same scene", {"--batch", "{dir}/confine.json"}, 3, {"{dir}/photo.png", outside}},
      {"a buffer that is a named pipe", {"{dir}/incoming/fifo.gltf", "-o", "{dir}/out.png", camera, "Camera"}, 3,
       {"buffer \"fifo.bin\"", "fifo.bin: not a regular file (a named pipe)"}},
      {"an image that is a directory", {"{dir}/incoming/dirimage.gltf", "-o", "{dir}/out.png", camera, "Camera"}, 3,
       {"adir.png: not a regular file (a directory)"}},
      {"a texture that is a named pipe", {"{dir}/piped.gltf", "-o", "{dir}/out.png", camera, "Camera"}, 3,
       {"pipe.png: not a regular file (a named pipe)"}},
      {"5,000 nested nodes", {"{dir}/chain5000.gltf", "--list"}, 3, {"chain5000.gltf: node hierarchy deeper than 1000 levels"}},
      {"20,000 nested nodes", {"{dir}/chain20000.gltf", "-o", "{dir}/out.png", camera, "Camera"}, 3,
       {"chain20000.gltf: node hierarchy deeper than 1000 levels"}},
      {"a cycle of nodes", {"{dir}/cycle.gltf", "--list"}, 3, {"cycle.gltf: node 0 is its own descendant"}},
      {"baking an object with a point not a number",
       {"{dir}/spoiled.gltf", "-o", "{dir}/out.png", camera, "Camera", "--object", "Spoiled"}, 3,
       {"object \"Spoiled\" has data that is not finite (NaN or infinite): 1 point; it cannot be baked"}},
      {"baking an object with UVs not a number",
       {"{dir}/spoiled-uv.gltf", "-o", "{dir}/out.png", camera, "Camera", "--object", "Spoiled"}, 3,
       {"object \"Spoiled\" has data that is not finite (NaN or infinite): the UVs of", "polygons; it cannot be baked"}},
      {"a camera of field of view 0", {"{dir}/fov0.gltf", "-o", "{dir}/out.png", camera, "Camera"}, 3,
       {"fov0.gltf: camera \"Camera\" cannot be used: field of view 0 deg"}},
      {"a camera of field of view 190 deg", {"{dir}/fov190.gltf", "-o", "{dir}/out.png", "--view", "Camera={dir}/photo.png",
                                             "--object", "Box"}, 3,
       {"camera \"Camera\" cannot be used: field of view 190 deg"}},
  };
  cases.insert(cases.end(), others.begin(), others.end());
  for (size_t i = 0; i < mtllibs.size(); ++i)
    cases.push_back({"mtllib " + mtllibs[i].first, {at(dir, "m" + std::to_string(i) + ".obj"), scene, "-o", "{dir}/out.png", camera, "Camera"},
                     3, {"before the first newmtl"}});
  const auto expand = [&](std::string s) {
    for (size_t p = s.find("{dir}"); p != std::string::npos; p = s.find("{dir}")) s.replace(p, 5, dir);
    return s;
  };
  for (const HostileCase& c : cases) {
    const auto before = snapshot(dir);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(expand(a));
    const RunResult r = render(args);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.command << "\n" << r.err;
    for (const std::string& m : c.messages)
      EXPECT_NE(r.err.find(expand(m)), std::string::npos) << c.name << ": expected \"" << expand(m) << "\" in:\n" << r.err;
    EXPECT_EQ(differences(before, snapshot(dir)), "") << c.name << ": " << r.command;
  }

  // A camera that cannot be used is listed as such.
  const RunResult listed = render({at(dir, "fov0.gltf"), "--list"});
  EXPECT_EQ(listed.code, 0) << listed.command << "\n" << listed.err;
  EXPECT_NE(listed.out.find("camera    \"Camera\"  path \"ROOT/Camera\"  invalid: field of view 0 deg\n"), std::string::npos) << listed.out;
  // Within the folders, a scene from others renders; another object's polygons that are not finite are
  // left out of tracing, a photo's pixels that are not finite are transparent, each with a warning.
  writeNanPhoto(at(dir, "nan.exr"), 3);
  const std::vector<std::pair<std::vector<std::string>, std::string>> goOn = {
      {{"{dir}/incoming/scene.gltf", "-o", "{dir}/incoming.png", camera, "Camera", "--confine", "{dir}/incoming/../incoming"}, ""},
      {{"{dir}/spoiled.gltf", "-o", "{dir}/spoiled.png", camera, "Camera", "--object", "Box"},
       "warning: {dir}/spoiled.gltf: 6 polygons of \"Spoiled\" with points or UV coordinates that are not finite (NaN or infinite) left "
       "out of tracing"},
      {{scene, "-o", "{dir}/nan.png", camera, "Camera", "--object", "Box", "--project", "{dir}/nan.exr"},
       "warning: {dir}/nan.exr: 3 pixels are not finite (NaN or infinite); they count as transparent"},
  };
  for (const auto& [args, warning] : goOn) {
    std::vector<std::string> expanded;
    for (const std::string& a : args) expanded.push_back(expand(a));
    const RunResult r = render(expanded);
    EXPECT_EQ(r.code, 0) << r.command << "\n" << r.err;
    EXPECT_NE(r.err.find(expand(warning)), std::string::npos) << r.command << ": expected \"" << expand(warning) << "\" in:\n" << r.err;
  }
}

// ---- A full disk: a tmpfs of a few hundred kilobytes

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = freshDir("fulldisk");
    disk = at(dir, "disk");
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=512k") != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs at " << disk << " (" << std::strerror(errno)
                   << "): the full-disk case needs root (CAP_SYS_ADMIN)";
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount(disk.c_str());
  }
  // Fills the disk but for `left` bytes.
  void fill(size_t left) {
    struct statvfs s;
    ASSERT_EQ(::statvfs(disk.c_str(), &s), 0);
    const size_t free = static_cast<size_t>(s.f_bavail) * s.f_frsize;
    ASSERT_GT(free, left);
    spit(at(disk, "filler"), std::string(free - left, 'x'));
  }

  std::string dir, disk;
  bool mounted = false;
};

TEST_F(FullDisk, AWriteThatDoesNotFitChangesNothing) {
  const std::string scene = writeScene(dir, {}, "scene.gltf");
  // A first render of each format fits; the second, larger one does not.
  for (const char* ext : {".png", ".tif", ".exr"}) {
    const std::string out = at(disk, std::string("out") + ext);
    const RunResult first = render({scene, "-o", out, "--camera", "Camera", "--size", "8x8", "--passes", "coverage"});
    ASSERT_EQ(first.code, 0) << first.command << "\n" << first.err;
  }
  fill(8192);
  // In one band, and in bands of which one is written while the next renders.
  for (const char* rows : {"256", "16"})
    for (const char* ext : {".png", ".tif", ".exr"}) {
      const std::string out = at(disk, std::string("out") + ext);
      const auto before = snapshot(disk);
      const RunResult r = render({scene, "-o", out, "--camera", "Camera", "--size", "256x256", "--samples", "4", "--passes",
                                  "coverage", "--band-rows", rows});
      const std::string what = std::string(ext) + " in bands of " + rows + " rows: ";
      EXPECT_EQ(r.code, 5) << what << r.command << "\n" << r.err;
      EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << what << r.err;
      EXPECT_EQ(differences(before, snapshot(disk)), "") << what << "the old files must stay as they were";
      EXPECT_TRUE(temporaries(disk).empty()) << what << "temporary files left behind";
    }
}

// ---- A signal in the middle of the write

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    std::string exe = PRYN_RENDER_EXE;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

TEST(Signals, InterruptedWriteLeavesNoTemporaryAndTheOldOutput) {
  const std::string dir = freshDir("signals");
  const std::string scene = writeScene(dir, {}, "scene.gltf");
  const std::string out = at(dir, "out.exr");
  const RunResult first = render({scene, "-o", out, "--camera", "Camera", "--size", "8x8"});
  ASSERT_EQ(first.code, 0) << first.command << "\n" << first.err;
  for (int signo : {SIGTERM, SIGINT}) {
    const auto before = snapshot(dir);
    const std::string log = at(fs::path(dir).parent_path().string(), "signals.log");
    const pid_t pid = spawn({scene, "-o", out, "--camera", "Camera", "--size", "2048x2048", "--passes",
                             "coverage,facing,position,normal,direction", "-q"}, log);
    ASSERT_GT(pid, 0);
    // Waits for the write: a temporary file with bytes in it (the directory probe is empty).
    bool seen = false;
    int status = 0;
    while (!seen && ::waitpid(pid, &status, WNOHANG) == 0) {
      for (const std::string& t : temporaries(dir)) {
        std::error_code ec;
        if (fs::file_size(t, ec) > 0 && !ec) seen = true;
      }
      if (!seen) ::usleep(1000);
    }
    ASSERT_TRUE(seen) << "signal " << signo << ": the render ended before its write could be interrupted:\n" << slurp(log);
    ASSERT_EQ(::kill(pid, signo), 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signo)
        << "signal " << signo << ": status " << status << "\n" << slurp(log);
    EXPECT_TRUE(temporaries(dir).empty()) << "signal " << signo << ": temporary files left behind";
    EXPECT_EQ(differences(before, snapshot(dir)), "") << "signal " << signo << ": the old output must stay";
  }
}

// ---- Float passes stay floats when the colour is half

TEST(FloatPasses, StayFloatInAHalfExr) {
  const std::string dir = freshDir("floatpasses");
  const std::string scene = writeScene(dir, {}, "scene.gltf");
  const std::string out = at(dir, "half.exr");
  const RunResult r = render({scene, "-o", out, "--camera", "Camera", "--object", "Box", "--size", "32x32", "--bits", "16",
                              "--passes", "coverage,position,normal,direction"});
  ASSERT_EQ(r.code, 0) << r.command << "\n" << r.err;
  auto in = OIIO::ImageInput::open(out);
  ASSERT_TRUE(in) << OIIO::geterror();
  const OIIO::ImageSpec& layout = in->spec();
  for (int c = 0; c < layout.nchannels; ++c) {
    const std::string& name = layout.channelnames[static_cast<size_t>(c)];
    const bool floatOnly = name.find('.') != std::string::npos;  // position.X, normal.Y, direction.Z
    EXPECT_EQ(layout.channelformat(c), floatOnly ? OIIO::TypeDesc::FLOAT : OIIO::TypeDesc::HALF) << "channel " << name;
  }
}

}  // namespace
}  // namespace pryn::e2e
