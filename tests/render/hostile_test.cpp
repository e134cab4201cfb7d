// Hostile input and output integrity of pryn-render: each case a command line, the exit code, the
// words of its message, and the promise that no file in the directory changed but those it writes.
// Then the cases that need more than a command line: a full disk (a small tmpfs), also under a UDIM
// set, a signal in the middle of a write, float passes beside half colour, colour beyond the largest
// half. A set of files whose renaming fails half way: output/file_set_test.cpp.

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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
#include "file_set.h"
#include "folder_snapshot.h"

namespace pryn::e2e {
namespace {

namespace fs = std::filesystem;
using render::folder::differences;
using render::folder::snapshot;
using render::folder::temporaries;
using scenegen::Pattern;

// Joins with a plain slash, which is the form the renderer prints, so expanded expected messages
// match its output byte for byte.
std::string at(const std::string& dir, const std::string& file) { return dir + "/" + file; }

// Binary read of the whole file, used to compare outputs byte for byte and to cut a copy of the
// module.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  // In a void helper, ASSERT records a fatal failure and returns from spit only; the caller goes
  // on.
  ASSERT_TRUE(out.good()) << p;
}

// A scene as the fixtures write it, its texture beside it.
std::string writeScene(const std::string& dir, const FixtureOptions& o, const std::string& name) {
  // The texture is written under the name the fixture's material gives, so the scene points at a
  // real file.
  writePng(at(dir, o.texture), 16, 16, Pattern::Checker);
  std::string error;
  EXPECT_TRUE(scenegen::writeGltf(at(dir, name), fixture(o), error)) << error;
  return at(dir, name);
}

// An 8-bit grey PNG of that size, all zeros: tiny on disk, large once decoded.
void writeWidePng(const std::string& path, int width, int height) {
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out);
  // One 8-bit channel of zeros compresses to almost nothing, yet 70000 pixels across outgrow what
  // the renderer reads, as the case below expects. Rows are written one at a time, so the test
  // never holds the whole image.
  OIIO::ImageSpec layout(width, height, 1, OIIO::TypeDesc::UINT8);
  ASSERT_TRUE(out->open(path, layout)) << out->geterror();
  std::vector<unsigned char> row(static_cast<size_t>(width), 0);
  for (int y = 0; y < height; ++y) ASSERT_TRUE(out->write_scanline(y, 0, OIIO::TypeDesc::UINT8, row.data()));
  ASSERT_TRUE(out->close());
}

// A float OpenEXR photo, every pixel (value, value, value, 1) in linear light.
void writeBrightExr(const std::string& path, int width, int height, float value) {
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out);
  OIIO::ImageSpec layout(width, height, 4, OIIO::TypeDesc::FLOAT);
  ASSERT_TRUE(out->open(path, layout)) << out->geterror();
  std::vector<float> pixels;
  // Called with 1e5, above 65504, the largest half float, so a 16-bit output must clamp.
  for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), {value, value, value, 1});
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data())) << out->geterror();
  ASSERT_TRUE(out->close());
}

// One triangle, appended after the mtllib line of each OBJ case.
const char* kObjBody = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

// A text with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a to that contains from is not replaced again:
  // replacing "a" with "aa" in "aa" gives "aaaa".
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) text.replace(p, from.size(), to);
  return text;
}

// A glTF chain of `levels` nodes, each the next one's parent.
std::string chainGltf(size_t levels) {
  // Node i lists i + 1 as its only child, the last is empty, and only node 0 is in the scene, so
  // the depth equals levels; for 3 levels: [{"children": [1]},{"children": [2]},{}].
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
  // The copy keeps the box geometry; only its first UV's u or first point's x becomes NaN, and the
  // new node refers to mesh 1 at x = 3, beside the box.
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
  // A stride of 40 floats is 10 pixels, and each hit lands on the red channel: for bad = 3 pixels
  // 0, 10 and 20 get NaN, infinity and NaN.
  for (int i = 0; i < bad; ++i) pixels[static_cast<size_t>(i) * 40] = i % 2 ? INFINITY : NAN;
  OIIO::ImageSpec layout(32, 32, 4, OIIO::TypeDesc::FLOAT);
  ASSERT_TRUE(out->open(path, layout) && out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()) && out->close());
}

struct HostileCase {
  std::string name;
  // Each case expects its exit code and every message in stderr after {dir} expansion. The files
  // in written must exist afterwards, and they are the only changes allowed.
  std::vector<std::string> args;  // "{dir}/" is replaced by the test's directory
  int code;
  std::vector<std::string> messages;
  std::vector<std::string> written = {};  // files in the directory the case writes; nothing else may change
};

// Every input is built once in one directory, then each case runs against it with a snapshot
// before and after, so a refusal that touched any file is caught.
TEST(Hostile, RefusedWithAClearMessageAndNothingChanged) {
  const std::string dir = freshDir("hostile");
  const std::string scene = writeScene(dir, {}, "scene.gltf");
  const std::string binary = writeScene(dir, {}, "scene.glb");
  // A hard link names the same file under another path, so only comparing file identity, not
  // names, finds that output and input are one.
  ASSERT_EQ(::link(binary.c_str(), at(dir, "scene-alias.glb").c_str()), 0) << std::strerror(errno);
  FixtureOptions thin;
  // With an aspect of 1e-6 the default size becomes 1024x1024000, as the expected message shows.
  thin.aspect = 1e-6;
  thin.texture = "thin.png";
  writeScene(dir, thin, "thin.gltf");
  FixtureOptions piped;
  piped.texture = "pipe.png";
  std::string error;
  ASSERT_TRUE(scenegen::writeGltf(at(dir, "piped.gltf"), fixture(piped), error)) << error;
  // A named pipe stands where the piped scene's texture should be; opening a pipe for reading
  // waits for a writer, so the case shows that the renderer refuses it by kind.
  ASSERT_EQ(::mkfifo(at(dir, "pipe.png").c_str(), 0600), 0) << std::strerror(errno);
  writePng(at(dir, "photo.png"), 32, 32, Pattern::Photo);
  ASSERT_EQ(::link(at(dir, "photo.png").c_str(), at(dir, "alias.png").c_str()), 0) << std::strerror(errno);
  // bake.png's coverage pass file is another link to the photo, so writing that pass would
  // overwrite an input.
  ASSERT_EQ(::link(at(dir, "photo.png").c_str(), at(dir, "bake.coverage.png").c_str()), 0) << std::strerror(errno);
  // 8 MiB of zero bytes under a .png name, with no PNG signature.
  spit(at(dir, "zeros.png"), std::string(size_t{8} << 20, '\0'));
  writeWidePng(at(dir, "wide.png"), 70000, 2);
  spit(at(dir, "file"), "a file where a directory should be");
  writeBrightExr(at(dir, "bright-photo.exr"), 32, 32, 1e5f);
  // A directory stands where taken.png's coverage pass file would go.
  fs::create_directories(at(dir, "taken.coverage.png/inside"));
  const std::string module = slurp(PRYN_MODULE);
  // Half of a real module, so loading fails on a damaged file rather than a missing one.
  spit(at(dir, "truncated.so"), module.substr(0, module.size() / 2));
  // A map_Kd before any newmtl; every mtllib spelling below must reach this library or the
  // fallback, and each must report that same error.
  spit(at(dir, "bad.mtl"), "map_Kd x.png\nnewmtl m\n");
  const std::vector<std::pair<std::string, std::string>> mtllibs = {
      {"two spaces", "mtllib  bad.mtl\n"},     {"tab", "mtllib\tbad.mtl\n"},
      {"continuation", "mtllib \\\nbad.mtl\n"}, {"trailing blanks", "mtllib bad.mtl  \r\n"},
      {"fallback name", "mtllib missing.mtl\n"},  {"backslash path", "mtllib lib\\bad.mtl\n"},
  };
  // Writes m0.obj to m5.obj, each an mtllib line followed by the triangle.
  for (size_t i = 0; i < mtllibs.size(); ++i) spit(at(dir, "m" + std::to_string(i) + ".obj"), mtllibs[i].second + kObjBody);
  spit(at(dir, "m4.mtl"), "map_Kd x.png\nnewmtl m\n");  // the fallback of m4.obj
  // Batches whose jobs meet in a file, and manifests that are no file to read.
  fs::create_directories(at(dir, "real"));
  fs::create_directory_symlink("real", at(dir, "linked"));
  const std::string job = R"("scene": "scene.gltf", "camera": "Camera", "size": "16x16")";
  // The job fields shared by the batches; bake adds an object, so its jobs bake rather than
  // render.
  const std::string bake = job + R"(, "object": "Box")";
  // Job 0 writes photo.png, which job 1 projects.
  spit(at(dir, "mine.json"),
       "[{" + job + R"(, "output": "photo.png"}, {)" + job + R"(, "output": "b.png", "project": "photo.png"}])");
  // linked is a symbolic link to real, so both jobs name real/same.png.
  spit(at(dir, "linked.json"),
       "[{" + job + R"(, "output": "real/same.png"}, {)" + job + R"(, "output": "linked/same.png"}])");
  // m.glb and ./m.glb are one file.
  spit(at(dir, "models.json"), "[{" + bake + R"(, "output": "b.png", "export-model": "m.glb"}, {)" + bake +
                                   R"(, "output": "c.png", "export-model": "./m.glb"}])");
  // Job 0 writes the UDIM tiles t.1001.png and on, and job 1 projects the first of them.
  spit(at(dir, "tiles.json"), "[{" + bake + R"(, "output": "t.<UDIM>.png", "udim": true}, {)" + job +
                                  R"(, "output": "b.png", "project": "t.1001.png"}])");
  // The manifest is named jobs.png, and its only job writes jobs.png.
  spit(at(dir, "jobs.png"), "[{" + job + R"(, "output": "jobs.png"}])");
  // 1e400 is beyond the range of a double.
  spit(at(dir, "huge.json"), "[{" + job + R"(, "output": "b.png", "samples": 1e400}])");
  ASSERT_EQ(::mkfifo(at(dir, "jobs.fifo").c_str(), 0600), 0) << std::strerror(errno);

  // Another process writes locked.png: it holds the lock beside it.
  spit(at(dir, "locked.png"), "an old output");
  // O_CLOEXEC keeps this descriptor out of the renderer processes the cases start. LOCK_NB makes
  // the setup fail at once rather than wait when the lock is already taken.
  const int held = ::open(at(dir, ".locked.png.pryn-lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0) << std::strerror(errno);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  // Scenes from others: in incoming/, naming files outside it, or files that are not regular.
  const std::string incoming = at(dir, "incoming");
  fs::create_directories(incoming);
  // The variants below are made by replacing text in this JSON, and they match only the writer's
  // compact "uri":"..." spelling.
  const std::string own = slurp(writeScene(incoming, {}, "scene.gltf"));
  // Points the texture at ../photo.png, outside incoming.
  spit(at(incoming, "reach.gltf"), replaced(own, R"("uri":"tex.png")", R"("uri":"../photo.png")"));
  // A symbolic link inside incoming that resolves outside it.
  ASSERT_EQ(::symlink("../photo.png", at(incoming, "link.png").c_str()), 0) << std::strerror(errno);
  spit(at(incoming, "linked.gltf"), replaced(own, R"("uri":"tex.png")", R"("uri":"link.png")"));
  spit(at(dir, "outside.mtl"), "newmtl m\n");
  // An OBJ whose material library lies one folder up.
  spit(at(incoming, "reach.obj"), std::string("mtllib ../outside.mtl\n") + kObjBody);
  ASSERT_EQ(::mkfifo(at(incoming, "fifo.bin").c_str(), 0600), 0) << std::strerror(errno);
  // The buffer becomes a named pipe.
  spit(at(incoming, "fifo.gltf"), replaced(own, R"("uri":"scene.bin")", R"("uri":"fifo.bin")"));
  fs::create_directories(at(incoming, "adir.png"));
  // The image becomes a directory named adir.png.
  spit(at(incoming, "dirimage.gltf"), replaced(own, R"("uri":"tex.png")", R"("uri":"adir.png")"));
  // Two list jobs on one scene; only the second confines to incoming, so the refusal must come
  // from the later job.
  spit(at(dir, "confine.json"), R"([{"scene": "incoming/reach.gltf", "list": true},
                                   {"scene": "incoming/reach.gltf", "list": true, "confine": "incoming"}])");
  // Hierarchies the importer's recursive reader cannot take, and data that is not finite.
  spit(at(dir, "chain5000.gltf"), chainGltf(5000));
  spit(at(dir, "chain20000.gltf"), chainGltf(20000));
  // Nodes 0 and 1 are each other's child.
  spit(at(dir, "cycle.gltf"), R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
                                  "nodes": [{"children": [1]}, {"children": [0]}]})");
  ASSERT_TRUE(scenegen::writeGltf(at(dir, "spoiled.gltf"), spoiledFixture(false), error)) << error;
  ASSERT_TRUE(scenegen::writeGltf(at(dir, "spoiled-uv.gltf"), spoiledFixture(true), error)) << error;
  // The field of view is stored in radians: 0, and 190 degrees.
  for (const auto& [name, yfov] : {std::pair<std::string, double>{"fov0.gltf", 0.0}, {"fov190.gltf", 190 * M_PI / 180}}) {
    scenegen::Scene s = fixture({});
    s.cameras[0].yfov = yfov;
    ASSERT_TRUE(scenegen::writeGltf(at(dir, name), s, error)) << error;
  }

  const std::string camera = "--camera";
  // n246 + ".exr" has 250 bytes; n242 + ".png" has 246 and its ".coverage.png" pass 255; n243's
  // pass has 256, one over the 255-byte limit.
  const std::string n242(242, 'n'), n243(243, 'n'), n246(246, 'n');
  // The hidden record a finished job leaves beside its output (its name cut and hashed when long).
  const auto recordOf = [&](const std::string& name) {
    // render::recordNameBeside gives the record's path; only its file name is kept, for the
    // written lists of cases that succeed.
    return fs::path(render::recordNameBeside(at(dir, name))).filename().string();
  };
  // Most cases are refusals that must leave the directory as it was; the cases expecting 0 succeed
  // and list every file they write.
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
      {"batch: a job writes the photo another job projects", {"--batch", "{dir}/mine.json"}, 2,
       {"mine.json: job 0 writes {dir}/photo.png, which job 1 reads (the photo of camera \"Camera\")"}},
      {"batch: the writing job alone", {"--batch", "{dir}/mine.json", "--task", "0"}, 2,
       {"job 0 writes {dir}/photo.png"}},
      {"batch: the reading job alone", {"--batch", "{dir}/mine.json", "--task", "1"}, 2, {"which job 1 reads"}},
      {"batch: checked", {"--batch", "{dir}/mine.json", "--check"}, 2, {"job 0 writes {dir}/photo.png"}},
      {"batch: two jobs write one file through a linked folder", {"--batch", "{dir}/linked.json"}, 2,
       {"jobs 0 and 1 both write {dir}/real/same.png (job 1: {dir}/linked/same.png)"}},
      {"batch: two jobs export one model", {"--batch", "{dir}/models.json"}, 2,
       {"jobs 0 and 1 both write {dir}/m.glb"}},
      {"batch: a UDIM tile is another job's photo", {"--batch", "{dir}/tiles.json", "--task", "1"}, 2,
       {"job 0 writes a tile of {dir}/t.<UDIM>.png, which job 1 reads as {dir}/t.1001.png"}},
      {"batch: a job writes its manifest", {"--batch", "{dir}/jobs.png"}, 2,
       {"job 0 writes {dir}/jobs.png, which is the manifest"}},
      {"batch: a number beyond any double", {"--batch", "{dir}/huge.json"}, 2,
       {"job 0: \"samples\": 1e400 is beyond the range"}},
      {"batch: the manifest is a named pipe", {"--batch", "{dir}/jobs.fifo"}, 2,
       {"jobs.fifo: not a regular file (a named pipe)"}},
      {"batch: the manifest is a folder", {"--batch", "{dir}/real"}, 2, {"real: not a regular file (a directory)"}},
      {"photo brighter than the largest half",
       {scene, "-o", "{dir}/bright.exr", camera, "Camera", "--object", "Box", "--project", "{dir}/bright-photo.exr",
        "--size", "16x16", "--bits", "16"}, 0,
       {"warning: {dir}/bright.exr: ", " values lay beyond the half-float range and were clamped to 65504 or -65504"},
       {"bright.exr", ".bright.exr.pryn-job"}},
      {"another process writes the output",
       {scene, "-o", "{dir}/locked.png", camera, "Camera", "--passes", "coverage"}, 5,
       {"{dir}/locked.png: another pryn-render is writing it (it holds the lock {dir}/.locked.png.pryn-lock)"}},
      // A legal name keeps a legal temporary: the longest names work, a pass name beyond the limit is refused first.
      {"output name of 250 bytes, passes inside",
       {scene, "-o", "{dir}/" + n246 + ".exr", camera, "Camera", "--size", "16x16", "--passes", "coverage,position"}, 0,
       {}, {n246 + ".exr", recordOf(n246 + ".exr")}},
      {"PNG name of 246 bytes, its pass of 255",
       {scene, "-o", "{dir}/" + n242 + ".png", camera, "Camera", "--size", "16x16", "--passes", "coverage"}, 0, {},
       {n242 + ".png", n242 + ".coverage.png", recordOf(n242 + ".png")}},
      {"pass name of 256 bytes", {scene, "-o", "{dir}/" + n243 + ".png", camera, "Camera", "--passes", "coverage"}, 5,
       {"{dir}/" + n243 + ".coverage.png: its name has 256 bytes, more than the 255 a file name may have"}},
  };
  const std::string outside = "lies outside the confined folders";
  // Confinement, input kinds, deep or cyclic hierarchies, non-finite data and unusable cameras;
  // all expect exit 3.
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
  // Each OBJ goes together with the glTF scene, and every spelling expects exit 3 and the same
  // message.
  for (size_t i = 0; i < mtllibs.size(); ++i)
    cases.push_back({"mtllib " + mtllibs[i].first, {at(dir, "m" + std::to_string(i) + ".obj"), scene, "-o", "{dir}/out.png", camera, "Camera"},
                     3, {"before the first newmtl"}});
  const auto expand = [&](std::string s) {
    // Replaces every {dir} with the test directory, in arguments and expected messages alike.
    for (size_t p = s.find("{dir}"); p != std::string::npos; p = s.find("{dir}")) s.replace(p, 5, dir);
    return s;
  };
  for (const HostileCase& c : cases) {
    // A snapshot is taken per case, so files written by earlier cases are part of the state that
    // later cases must keep.
    const auto before = snapshot(dir);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(expand(a));
    const RunResult r = render(args);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.command << "\n" << r.err;
    for (const std::string& m : c.messages)
      EXPECT_NE(r.err.find(expand(m)), std::string::npos) << c.name << ": expected \"" << expand(m) << "\" in:\n" << r.err;
    auto after = snapshot(dir);
    // Each file a case may write must exist and is then dropped from after, so any other addition,
    // removal or change shows in differences.
    for (const std::string& w : c.written) {
      EXPECT_TRUE(after.count(at(dir, w))) << c.name << ": " << w << " not written";
      after.erase(at(dir, w));
    }
    EXPECT_EQ(differences(before, after), "") << c.name << ": " << r.command;
  }

  ::close(held);

  // A camera that cannot be used is listed as such.
  const RunResult listed = render({at(dir, "fov0.gltf"), "--list"});
  EXPECT_EQ(listed.code, 0) << listed.command << "\n" << listed.err;
  // The listing line is matched exactly, spacing included.
  EXPECT_NE(listed.out.find("camera    \"Camera\"  path \"ROOT/Camera\"  invalid: field of view 0 deg\n"), std::string::npos) << listed.out;
  // Within the folders, a scene from others renders; another object's polygons that are not finite are
  // left out of tracing, a photo's pixels that are not finite are transparent, each with a warning.
  writeNanPhoto(at(dir, "nan.exr"), 3);
  // Each run must exit 0 and print its warning; the confine path reaches incoming through "..",
  // and the first run expects no particular warning.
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
    // One directory per test: ctest runs them side by side.
    dir = freshDir(std::string("fulldisk/") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    disk = at(dir, "disk");
    fs::create_directories(disk);
    // 512 KiB of tmpfs; without the right to mount, GTEST_SKIP in SetUp skips the test body.
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=512k") != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs at " << disk << " (" << std::strerror(errno)
                   << "): the full-disk case needs root (CAP_SYS_ADMIN)";
    // Set only after a successful mount, so TearDown never unmounts what it did not mount.
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount(disk.c_str());
  }
  // Fills the disk but for `left` bytes.
  void fill(size_t left) {
    struct statvfs s;
    ASSERT_EQ(::statvfs(disk.c_str(), &s), 0);
    // Bytes available to unprivileged writers: with 400 KiB free and left = 8192, the filler has
    // 401408 bytes.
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
  // 8 KiB stay free, too little for a 256x256 render with its coverage pass.
  fill(8192);
  // In one band, and in bands of which one is written while the next renders.
  for (const char* rows : {"256", "16"})
    for (const char* ext : {".png", ".tif", ".exr"}) {
      const std::string out = at(disk, std::string("out") + ext);
      const auto before = snapshot(disk);
      const RunResult r = render({scene, "-o", out, "--camera", "Camera", "--size", "256x256", "--samples", "4", "--passes",
                                  "coverage", "--band-rows", rows});
      const std::string what = std::string(ext) + " in bands of " + rows + " rows: ";
      // Exit 5 with the system's ENOSPC text; the snapshot spans the whole disk, filler included.
      EXPECT_EQ(r.code, 5) << what << r.command << "\n" << r.err;
      EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << what << r.err;
      EXPECT_EQ(differences(before, snapshot(disk)), "") << what << "the old files must stay as they were";
      EXPECT_TRUE(temporaries(disk).empty()) << what << "temporary files left behind";
    }
}

// The fixture's box with its faces spread over the UDIM tiles 1001, 1002 and 1003.
std::string writeUdimScene(const std::string& dir, const std::string& name) {
  writePng(at(dir, "tex.png"), 16, 16, Pattern::Checker);
  scenegen::Scene scene = fixture({});
  scenegen::Mesh& mesh = scene.meshes[0];
  // n original UVs; two copies shifted by 1 and 2 in u make UVs n to 2n-1 lie in tile 1002 and 2n
  // to 3n-1 in tile 1003.
  const size_t n = mesh.uvs.size();
  for (double tile : {1.0, 2.0})
    for (size_t i = 0; i < n; ++i) mesh.uvs.push_back({mesh.uvs[i][0] + tile, mesh.uvs[i][1]});
  // Face f moves to tile 1001 + f % 3: face 4 uses offset n, so tile 1002.
  for (size_t f = 0; f < mesh.faceUvs.size(); ++f)
    for (int32_t& k : mesh.faceUvs[f]) k += static_cast<int32_t>(f % 3 * n);
  std::string error;
  EXPECT_TRUE(scenegen::writeGltf(at(dir, name), scene, error)) << error;
  return at(dir, name);
}

// Rounds up to whole 4096-byte pages to estimate a file's space on the tmpfs: 5000 bytes count as
// 8192.
size_t pages(const std::string& file) { return (fs::file_size(file) + 4095) / 4096 * 4096; }

// A UDIM set is one set of files: when a later tile does not fit, the earlier tiles, written whole,
// do not replace their old files either.
TEST_F(FullDisk, AUdimTileThatDoesNotFitLeavesEveryTileAsItWas) {
  const std::string scene = writeUdimScene(dir, "udim.gltf");
  const auto bake = [&](const std::string& out, const char* size) {
    return render(
        {scene, "-o", out, "--camera", "Camera", "--object", "Box", "--udim", "--size", size, "--passes", "coverage"});
  };
  // The new tiles' sizes, learnt off the small disk: the same job writes the same bytes.
  const RunResult probe = bake(at(dir, "probe.<UDIM>.png"), "512x512");
  ASSERT_EQ(probe.code, 0) << probe.command << "\n" << probe.err;
  const auto tileSize = [](const std::string& stem, const char* tile) {
    return pages(stem + tile + ".png") + pages(stem + tile + ".coverage.png");
  };
  const std::string out = at(disk, "bake.<UDIM>.png");
  // Small old tiles on the disk that the failed bake must keep.
  const RunResult old = bake(out, "8x8");
  ASSERT_EQ(old.code, 0) << old.command << "\n" << old.err;
  // Room for the first two tiles and a page: tile 1003 does not fit, even where the old files of the
  // first two would be freed were each tile put in place on its own.
  const std::string probes = at(dir, "probe."), olds = at(disk, "bake.");
  // Room for the new tiles 1001 and 1002 and one page more.
  const size_t room = tileSize(probes, "1001") + tileSize(probes, "1002") + 4096;
  // Tile 1003 must not fit even after the old 1001 and 1002 files are freed, so the failure holds
  // whatever order the tiles are replaced in.
  ASSERT_GT(tileSize(probes, "1003"), 4096 + tileSize(olds, "1001") + tileSize(olds, "1002"));
  fill(room);
  const auto before = snapshot(disk);
  const RunResult r = bake(out, "512x512");
  EXPECT_EQ(r.code, 5) << r.command << "\n" << r.err;
  EXPECT_NE(r.err.find(at(disk, "bake.1003.png: not written (No space left on device)")), std::string::npos) << r.err;
  // Standard output may name no tile, not even the ones that fitted.
  EXPECT_EQ(r.out.find("bake.100"), std::string::npos) << "no tile is said to be written:\n" << r.out;
  EXPECT_EQ(differences(before, snapshot(disk)), "") << "the old tiles must stay as they were";
  EXPECT_TRUE(temporaries(disk).empty()) << "temporary files left behind";

  // With room, every tile is replaced, each with its summary line.
  fs::remove(at(disk, "filler"));
  const RunResult again = bake(out, "512x512");
  ASSERT_EQ(again.code, 0) << again.command << "\n" << again.err;
  for (const char* tile : {"1001", "1002", "1003"}) {
    const std::string name = std::string("bake.") + tile;
    // Byte equality with the probe confirms that the sizes learnt above were the real ones.
    EXPECT_EQ(slurp(at(disk, name + ".png")), slurp(at(dir, "probe." + std::string(tile) + ".png"))) << name;
    EXPECT_NE(again.out.find(at(disk, name + ".png 512x512")), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("pass " + at(disk, name + ".coverage.png")), std::string::npos) << again.out;
  }
}

// ---- A signal in the middle of the write

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  // The child copies the arguments because execv takes non-const char pointers, and it sends
  // stdout and stderr to the log. _exit(127) ends it if exec fails, so it never runs the test's
  // code. The parent gets the pid, or -1 when fork fails.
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
  // A first small render leaves an out.exr that the interrupted runs must keep.
  const RunResult first = render({scene, "-o", out, "--camera", "Camera", "--size", "8x8"});
  ASSERT_EQ(first.code, 0) << first.command << "\n" << first.err;
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    const auto before = snapshot(dir);
    // The log lies in the parent of dir, so it stays out of the snapshots.
    const std::string log = at(fs::path(dir).parent_path().string(), "signals.log");
    // A large render with five passes, so the write lasts long enough to be caught.
    const pid_t pid = spawn({scene, "-o", out, "--camera", "Camera", "--size", "2048x2048", "--passes",
                             "coverage,facing,position,normal,direction", "-q"}, log);
    ASSERT_GT(pid, 0);
    // Waits for the write: a temporary file with bytes in it (the directory probe is empty).
    bool seen = false;
    int status = 0;
    // Polls every millisecond while the child runs; WNOHANG returns 0 while it is alive, and if it
    // exits first, seen stays false and the assertion shows the log.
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
    // Expects exit status 128 plus the signal number, for SIGTERM 143.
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
    // Pass channels carry a dot in their names and must stay float; colour and coverage must be
    // half.
    const bool floatOnly = name.find('.') != std::string::npos;  // position.X, normal.Y, direction.Z
    EXPECT_EQ(layout.channelformat(c), floatOnly ? OIIO::TypeDesc::FLOAT : OIIO::TypeDesc::HALF) << "channel " << name;
  }
}

// ---- Colour beyond the largest half float

TEST(HalfColour, BeyondTheLargestHalfIsClampedWithAWarning) {
  const std::string dir = freshDir("halfcolour");
  const std::string scene = writeScene(dir, {}, "scene.gltf");
  writeBrightExr(at(dir, "photo.exr"), 32, 32, 1e5f);
  const std::string out = at(dir, "bake.exr");
  const RunResult r = render({scene, "-o", out, "--camera", "Camera", "--object", "Box", "--project",
                              at(dir, "photo.exr"), "--size", "32x32", "--bits", "16"});
  ASSERT_EQ(r.code, 0) << r.command << "\n" << r.err;
  const std::string said = "warning: " + out + ": ";
  // This local at hides the helper at() for the rest of the test.
  const size_t at = r.err.find(said);
  ASSERT_NE(at, std::string::npos) << r.err;
  // std::stoul reads the count that starts the warning's text: "12 values lay..." gives 12.
  const size_t clamped = std::stoul(r.err.substr(at + said.size()));
  int width, height, nchannels;
  const std::vector<float> stored = loadChannels(out, width, height, nchannels);
  size_t largest = 0;
  for (float v : stored) {
    EXPECT_FALSE(std::isinf(v)) << "an infinity was stored";
    // Adds 1 for each stored float whose magnitude is exactly 65504.
    largest += std::abs(v) == 65504.0f;
  }
  EXPECT_GT(clamped, 0u);
  // Each clamped value must be stored as the largest half, and only clamped values may be.
  EXPECT_EQ(largest, clamped) << "every clamped value is stored as the largest half, and only those";
}

}  // namespace
}  // namespace pryn::e2e
