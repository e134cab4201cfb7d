// Unit tests of the batch manifest reader: each key takes what its option takes on the command line,
// the faults users meet are named with the job and the key, and paths are the manifest's.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "describe_settings.h"
#include "job_files.h"
#include "manifest.h"
#include "scratch.h"
#include "settings.h"

namespace pryn::render {
namespace {

namespace fs = std::filesystem;

using pryn::render::apptest::Scratch;
using pryn::render::apptest::write;

// Joins the arguments with one space between each, only to print a command line in failure
// messages; {"--samples", "4"} gives "--samples 4", and an empty list gives "".
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

// ---- Faults

struct Refused {
  // Labels the case in failure messages; manifest is the whole JSON text that the case writes to
  // jobs.json.
  const char* name;
  const char* manifest;
  // Fragments that must each occur somewhere in the error, in any order; each is matched with
  // find, so it may be part of a longer message.
  std::vector<const char*> says;
};

// Each case writes the same jobs.json and must be refused. Its error must begin with the
// manifest's path and contain every fragment the case lists. A missing manifest is checked last,
// on its own.
TEST(Manifest, FaultsNameTheManifestTheJobAndTheKey) {
  const Scratch scratch;
  // A reference into scratch, so it is valid only while scratch lives.
  const fs::path& dir = scratch.dir;
  // Worked cases: "sub/../a.png" normalises to a.png, so jobs 0 and 1 share one output. A
  // "coverage" pass on b.png writes b.coverage.png, which job 1 also writes.
  // 99999999999999999999999 is quoted back as 1e+23, while 1e400 is quoted as written. An unknown
  // key's error must also name real keys such as samples and max-memory. Job 1's overflow must
  // still be named when job 0 is the number 7.
  const Refused cases[] = {
      {"fraction where a whole number", R"([{"scene": "s.gltf", "output": "a.png", "camera": "C", "samples": 1.5}])",
       {"job 0: \"samples\" takes a whole number, not a number"}},
      {"fraction for a margin", R"([{"scene": "s.gltf", "output": "a.png", "camera": "C", "margin": 1.5}])",
       {"job 0: \"margin\" takes a whole number"}},
      {"unknown key", R"([{"scene": "s.gltf", "output": "a.png", "camera": "C"}, {"scene": "s.gltf", "sample": 4}])",
       {"job 1: unknown key \"sample\"", "samples", "max-memory"}},
      {"a batch's own setting", R"([{"scene": "s.gltf", "output": "a.png", "camera": "C", "task": 0}])",
       {"job 0: unknown key \"task\""}},
      {"key twice", R"([{"scene": "s.gltf", "output": "a.png", "camera": "C", "camera": "D"}])",
       {"job 0: key \"camera\" is given twice"}},
      {"flag as text", R"([{"scene": "s.gltf", "output": "a.png", "camera": "C", "quiet": "yes"}])",
       {"job 0: \"quiet\" takes true or false, not a string"}},
      {"number as text", R"([{"scene": "s.gltf", "output": "a.png", "camera": "C", "max-memory": "2"}])",
       {"job 0: \"max-memory\" takes a number, not a string"}},
      {"whole number as text", R"([{"scene": "s.gltf", "output": "a.png", "camera": "C", "samples": "4"}])",
       {"job 0: \"samples\" takes a whole number, not a string"}},
      {"text as number", R"([{"scene": "s.gltf", "output": "a.png", "camera": "C", "size": 5}])",
       {"job 0: \"size\" takes a text, not a number"}},
      {"text as list", R"([{"scene": "s.gltf", "output": ["a.png"], "camera": "C"}])",
       {"job 0: \"output\" takes a text, not an array"}},
      {"list holding a number", R"([{"scene": ["s.gltf", 3], "output": "a.png", "camera": "C"}])",
       {"job 0: \"scene\" takes a list of texts"}},
      {"empty list", R"([{"scene": [], "output": "a.png", "camera": "C"}])",
       {"job 0: \"scene\" takes a text or a non-empty list of texts"}},
      {"checked as the command line", R"([{"scene": "s.gltf", "output": "a.png", "camera": "C", "samples": 0}])",
       {"job 0: --samples", "1 to 4096"}},
      {"missing camera", R"([{"scene": "s.gltf", "output": "a.png"}])", {"job 0: --camera is required"}},
      {"two jobs write one file", R"([{"scene": "s.gltf", "output": "a.png", "camera": "C"},
                                      {"scene": "s.gltf", "output": "sub/../a.png", "camera": "D"}])",
       {"jobs 0 and 1 both write"}},
      {"a pass file written twice",
       R"([{"scene": "s.gltf", "output": "b.png", "camera": "C", "object": "O", "passes": "coverage"},
           {"scene": "s.gltf", "output": "b.coverage.png", "camera": "D"}])",
       {"jobs 0 and 1 both write", "b.coverage.png"}},
      {"two modules", R"([{"scene": "s.gltf", "output": "a.png", "camera": "C", "module": "one.so"},
                          {"scene": "s.gltf", "output": "b.png", "camera": "C", "module": "two.so"}])",
       {"job 1: \"module\" is", "a batch loads one module"}},
      {"bad JSON", "[{\"scene\": \"s.gltf\",\n \"output\": }]", {"not valid JSON", "line 2"}},
      {"a number beyond any double", R"([{"scene": "s.gltf", "output": "a.png", "camera": "C", "max-memory": 1e400}])",
       {"job 0: \"max-memory\": 1e400 is beyond the range of a number"}},
      {"a whole number beyond any double",
       R"([{"scene": "s.gltf", "output": "a.png", "camera": "C", "samples": 1e400}])",
       {"job 0: \"samples\": 1e400 is beyond the range of a number"}},
      {"an overflow after a job that is no object",
       R"([7, {"scene": ["s.gltf"], "output": "a.png", "camera": "C", "max-memory": -2e999}])",
       {"job 1: \"max-memory\": -2e999 is beyond the range of a number"}},
      {"a whole number beyond any integer",
       R"([{"scene": "s.gltf", "output": "a.png", "camera": "C", "samples": 99999999999999999999999}])",
       {"job 0: \"samples\": 1e+23 is beyond the range of a whole number"}},
      {"not a list", R"({"scene": "s.gltf"})", {"expected a list of jobs", "not an object"}},
      {"an empty list", "[]", {"not an empty list"}},
      {"a job not an object", R"([{"scene": "s.gltf", "output": "a.png", "camera": "C"}, 42])",
       {"job 1: expected an object of options, not a number"}},
  };
  for (const Refused& c : cases) {
    const std::string path = write(dir / "jobs.json", c.manifest);
    std::vector<BatchJob> jobs;
    std::string error;
    // The manifest text is printed with the case name, so a failing case can be read straight from
    // the output.
    EXPECT_FALSE(readManifest(path, Settings{}, jobs, error)) << c.name << ": " << c.manifest;
    // rfind with start position 0 can only match at the very start, so this checks that the error
    // begins with the path and ": ".
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << c.name << ": names the manifest first: " << error;
    for (const char* words : c.says)
      EXPECT_NE(error.find(words), std::string::npos) << c.name << ": lacks \"" << words << "\"\n" << error;
  }
  // A file that does not exist must be refused, with its name followed by "cannot be read"; find
  // is used because the full scratch path comes before the name.
  std::vector<BatchJob> jobs;
  std::string error;
  EXPECT_FALSE(readManifest((dir / "none.json").string(), Settings{}, jobs, error));
  EXPECT_NE(error.find("none.json: cannot be read"), std::string::npos) << error;
}

// Each path exists but is not a regular file, and the whole error must be exactly the path, ": "
// and the kind of file.
TEST(Manifest, OnlyARegularFileIsRead) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  // ASSERT stops the test if the pipe cannot be made, since every later case would then test the
  // wrong thing.
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.json");
  const struct {
    const char* name;
    std::string path;
    const char* says;
  } cases[] = {
      {"a named pipe, which would block the read", (dir / "pipe.json").string(), "not a regular file (a named pipe)"},
      {"a folder", (dir / "folder.json").string(), "not a regular file (a directory)"},
      {"a character device", "/dev/null", "not a regular file (a character device)"},
  };
  for (const auto& c : cases) {
    std::vector<BatchJob> jobs;
    std::string error;
    EXPECT_FALSE(readManifest(c.path, Settings{}, jobs, error)) << c.name;
    // Compared whole, unlike the fragment checks elsewhere, so no extra text may follow the kind
    // of file.
    EXPECT_EQ(error, c.path + ": " + c.says) << c.name;
  }
}

// ---- Files that one job writes and another reads or writes

struct Clash {
  const char* name;
  const char* manifest;
  std::vector<std::string> says;  // "{dir}" is the scratch directory, as the manifest's real path gives it
  // Most cases use jobs.json; the last case names jobs.png, so that its output "jobs.png" is the
  // manifest file itself.
  const char* file = "jobs.json";
};

// Clashes must be found by the file a path reaches, not by its text: through hard links, directory
// symlinks, ".." segments, passes, exported models, views and UDIM tile patterns.
TEST(Manifest, AFileOneJobWritesAndAnotherReadsOrWritesIsRefused) {
  const Scratch scratch;
  // canonical resolves every symlink in the scratch path, so {dir} expands to the same resolved
  // folder that the errors print.
  const fs::path dir = fs::canonical(scratch.dir);
  // These files exist on disk, because the hard-link case can only be recognised from a file that
  // exists.
  write(dir / "photo.png", "a photo");
  write(dir / "s.gltf", "a scene");
  // alias.png becomes a second name for photo.png's file, so only the file's identity, not its
  // name, shows that the two are one.
  ASSERT_EQ(::link((dir / "photo.png").c_str(), (dir / "alias.png").c_str()), 0);
  fs::create_directories(dir / "real");
  // link points at real, so link/o.png and real/o.png are one file even though their texts differ.
  fs::create_directory_symlink("real", dir / "link");
  // Worked cases: view "B=new.png" makes job 0 read new.png as camera B's photo. t.<UDIM>.png with
  // udim covers t.1001.png. link/t.<UDIM>.png with a coverage pass writes
  // link/t.<UDIM>.coverage.png, whose tile 1013 is real/t.1013.coverage.png through the symlink.
  // When the second job's path text differs from the first's, the message gives it in parentheses.
  const Clash cases[] = {
      {"an output is another job's photo",
       R"([{"scene": "s.gltf", "output": "photo.png", "camera": "C"},
           {"scene": "s.gltf", "output": "b.png", "camera": "C", "project": "photo.png"}])",
       {"job 0 writes {dir}/photo.png, which job 1 reads (the photo of camera \"C\")"}},
      {"an output is a later view's photo",
       R"([{"scene": "s.gltf", "output": "b.png", "object": "O", "view": ["A", "B=new.png"]},
           {"scene": "s.gltf", "output": "new.png", "camera": "C"}])",
       {"job 1 writes {dir}/new.png, which job 0 reads (the photo of camera \"B\")"}},
      {"an output is a hard link to another job's photo",
       R"([{"scene": "s.gltf", "output": "alias.png", "camera": "C"},
           {"scene": "s.gltf", "output": "b.png", "camera": "C", "project": "photo.png"}])",
       {"job 0 writes {dir}/alias.png, which job 1 reads as {dir}/photo.png"}},
      {"a pass is another job's scene",
       R"([{"scene": "s.gltf", "output": "b.png", "camera": "C", "object": "O", "passes": "coverage"},
           {"scene": "b.coverage.png", "output": "c.png", "camera": "C"}])",
       {"job 0 writes {dir}/b.coverage.png, which job 1 reads (a scene file)"}},
      {"a job's output is its own photo",
       R"([{"scene": "s.gltf", "output": "photo.png", "camera": "C", "project": "photo.png"}])",
       {"job 0 writes {dir}/photo.png, which it reads (the photo of camera \"C\")"}},
      {"two jobs write one file through a symbolic link to its folder",
       R"([{"scene": "s.gltf", "output": "real/o.png", "camera": "C"},
           {"scene": "s.gltf", "output": "link/o.png", "camera": "C"}])",
       {"jobs 0 and 1 both write {dir}/real/o.png (job 1: {dir}/link/o.png)"}},
      {"two jobs write one model",
       R"([{"scene": "s.gltf", "output": "a.png", "camera": "C", "object": "O", "export-model": "m.glb"},
           {"scene": "s.gltf", "output": "b.png", "camera": "C", "object": "O", "export-model": "real/../m.glb"}])",
       {"jobs 0 and 1 both write {dir}/m.glb"}},
      {"a model is another job's scene",
       R"([{"scene": "m.glb", "output": "a.png", "camera": "C"},
           {"scene": "s.gltf", "output": "b.png", "camera": "C", "object": "O", "export-model": "m.glb"}])",
       {"job 1 writes {dir}/m.glb, which job 0 reads (a scene file)"}},
      {"a UDIM tile is another job's photo",
       R"([{"scene": "s.gltf", "output": "t.<UDIM>.png", "udim": true, "camera": "C", "object": "O"},
           {"scene": "s.gltf", "output": "b.png", "camera": "C", "project": "t.1001.png"}])",
       {"job 0 writes a tile of {dir}/t.<UDIM>.png, which job 1 reads as {dir}/t.1001.png"}},
      {"a UDIM tile's pass is another job's output",
       R"([{"scene": "s.gltf", "output": "link/t.<UDIM>.png", "udim": true, "camera": "C", "object": "O",
            "passes": "coverage"},
           {"scene": "s.gltf", "output": "real/t.1013.coverage.png", "camera": "C"}])",
       {"jobs 0 and 1 both write a tile of {dir}/link/t.<UDIM>.coverage.png (job 1: {dir}/real/t.1013.coverage.png)"}},
      {"two jobs write one UDIM set",
       R"([{"scene": "s.gltf", "output": "t.<UDIM>.png", "udim": true, "camera": "C", "object": "O"},
           {"scene": "s.gltf", "output": "t.<UDIM>.png", "udim": true, "camera": "D", "object": "O"}])",
       {"jobs 0 and 1 both write a tile of {dir}/t.<UDIM>.png"}},
      {"a job writes the manifest", R"([{"scene": "s.gltf", "output": "jobs.png", "camera": "C"}])",
       {"job 0 writes {dir}/jobs.png, which is the manifest"}, "jobs.png"},
  };
  // Replaces each "{dir}" placeholder, five characters long, with the canonical scratch path
  // before the fragment is searched for.
  const auto expand = [&](std::string s) {
    for (size_t p = s.find("{dir}"); p != std::string::npos; p = s.find("{dir}")) s.replace(p, 5, dir.string());
    return s;
  };
  for (const Clash& c : cases) {
    // The manifest is written into the canonical folder, so its relative paths resolve against the
    // same folder that {dir} names.
    const std::string path = write(dir / c.file, c.manifest);
    std::vector<BatchJob> jobs;
    std::string error;
    EXPECT_FALSE(readManifest(path, Settings{}, jobs, error)) << c.name << ": " << c.manifest;
    for (const std::string& words : c.says)
      EXPECT_NE(error.find(expand(words)), std::string::npos)
          << c.name << ": lacks \"" << expand(words) << "\"\n" << error;
    // Each manifest is removed after its case, so no file from one case is on disk during the
    // next.
    fs::remove(path);
  }
}

// Paths that only look alike must be read without error. Two jobs reading one photo is fine.
// t.0999.png is below the first tile, t.01001.png has a leading zero, t.1001.exr differs in
// extension, u.<UDIM>.png differs in stem, and t.<UDIM>.1.png has text after the tile.
TEST(Manifest, FilesThatOnlyLookAlikeAreNoClash) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  const char* const cases[] = {
      R"([{"scene": "s.gltf", "output": "a.png", "camera": "C", "project": "p.png"},
          {"scene": "s.gltf", "output": "b.png", "camera": "C", "project": "p.png"}])",
      R"([{"scene": "s.gltf", "output": "t.<UDIM>.png", "udim": true, "camera": "C", "object": "O"},
          {"scene": "s.gltf", "output": "b.png", "camera": "C", "project": "t.0999.png"},
          {"scene": "s.gltf", "output": "t.01001.png", "camera": "C"},
          {"scene": "s.gltf", "output": "t.1001.exr", "camera": "C"},
          {"scene": "s.gltf", "output": "u.<UDIM>.png", "udim": true, "camera": "C", "object": "O"},
          {"scene": "s.gltf", "output": "t.<UDIM>.1.png", "udim": true, "camera": "C", "object": "O"}])",
  };
  for (const char* manifest : cases) {
    const std::string path = write(dir / "jobs.json", manifest);
    std::vector<BatchJob> jobs;
    std::string error;
    // The error is printed only when the manifest was wrongly refused.
    EXPECT_TRUE(readManifest(path, Settings{}, jobs, error)) << manifest << "\n" << error;
  }
}

// The table checks whether two names could reach one file. <UDIM> stands for a digit run from 1001
// upward, including 10001, but not 0999 or 999. A name without the udim flag is literal, even if
// it holds "<UDIM>". Two patterns clash when some name fits both, e.g. t<UDIM>.png and
// t1<UDIM>.png share t11001.png. Matching is case-sensitive.
TEST(Manifest, UdimNamesMatchEveryTileTheyMayName) {
  const struct {
    // Each FileName is built as {path, udim}; the flag, not the text, decides whether <UDIM> is a
    // pattern.
    FileName a, b;
    bool same;
  } cases[] = {
      {{"/d/t.<UDIM>.png", true}, {"/d/t.1001.png", false}, true},
      {{"/d/t.<UDIM>.png", true}, {"/d/t.1999.png", false}, true},
      {{"/d/t.<UDIM>.png", true}, {"/d/t.10001.png", false}, true},
      {{"/d/t.<UDIM>.png", true}, {"/d/t.0999.png", false}, false},
      {{"/d/t.<UDIM>.png", true}, {"/d/t.999.png", false}, false},
      {{"/d/t.<UDIM>.png", true}, {"/d/t.1001.exr", false}, false},
      {{"/d/t.<UDIM>.png", true}, {"/d/t.<UDIM>.png", false}, false},
      {{"/d/t.<UDIM>.png", true}, {"/d/t.<UDIM>.png", true}, true},
      {{"/d/t<UDIM>.png", true}, {"/d/t1<UDIM>.png", true}, true},  // t11001.png is both
      {{"/d/a/<UDIM>/1002.png", true}, {"/d/a/1001/<UDIM>.png", true}, true},
      {{"/d/t.<UDIM>.png", true}, {"/d/u.<UDIM>.png", true}, false},
      {{"/d/<UDIM>/<UDIM>.png", true}, {"/d/1001/1001.png", false}, true},
      {{"/d/t.png", false}, {"/d/t.png", false}, true},
      {{"/d/t.png", false}, {"/d/t.pnG", false}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mayNameOneFile(c.a, c.b), c.same) << c.a.path << " (UDIM " << c.a.udim << ") against " << c.b.path
                                                 << " (UDIM " << c.b.udim << ")";
    // Checked in both orders, so the result must not depend on which name comes first.
    EXPECT_EQ(mayNameOneFile(c.b, c.a), c.same) << c.b.path << " against " << c.a.path;
  }
}

// A manifest reached through a symbolic link reads its paths from where it lies, as a cluster's task
// (handed its real path) does.
TEST(Manifest, PathsAreRelativeToTheManifestsRealFolder) {
  // The folder is canonical so that the expected paths are the resolved ones the reader produces.
  const Scratch scratch;
  const fs::path dir = fs::canonical(scratch.dir);
  write(dir / "real" / "jobs.json", R"([{"scene": "s.gltf", "output": "a.png", "camera": "C"}])");
  fs::create_directories(dir / "other");
  // The target "../real/jobs.json" is relative to the link's own folder, other, so the link
  // reaches real/jobs.json.
  fs::create_symlink("../real/jobs.json", dir / "other" / "jobs.json");
  fs::create_directory_symlink("real", dir / "link");
  // Through the file link, relative names must resolve under real, not under other: s.gltf becomes
  // {dir}/real/s.gltf, not {dir}/other/s.gltf. The same holds through the folder link.
  for (const fs::path& manifest : {dir / "other" / "jobs.json", dir / "link" / "jobs.json"}) {
    std::vector<BatchJob> jobs;
    std::string error;
    ASSERT_TRUE(readManifest(manifest.string(), Settings{}, jobs, error)) << manifest << ": " << error;
    EXPECT_EQ(jobs.at(0).options.scenes, std::vector<std::string>{(dir / "real" / "s.gltf").string()}) << manifest;
    EXPECT_EQ(jobs.at(0).options.output, (dir / "real" / "a.png").string()) << manifest;
  }
}

// Fractions in Number keys land unchanged as doubles, a whole JSON number in a Number key reads as
// 3, and each job keeps its position in the list.
TEST(Manifest, FractionsLandWhereTheCommandLineTakesThem) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  const std::string path = write(dir / "jobs.json", R"([{"scene": "s.gltf", "output": "a.png", "camera": "C",
      "object": "O", "max-memory": 1.5, "blend-power": 2.5}, {"scene": "s.gltf", "output": "b.png", "camera": "C",
      "max-memory": 3}])");
  std::vector<BatchJob> jobs;
  std::string error;
  ASSERT_TRUE(readManifest(path, Settings{}, jobs, error)) << error;
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].options.maxMemory, 1.5);
  EXPECT_EQ(jobs[0].options.blendPower, 2.5);
  EXPECT_EQ(jobs[1].options.maxMemory, 3);
  // index is the job's position in the manifest's list, counted from zero.
  EXPECT_EQ(jobs[1].index, 1);
}

// ---- Paths

TEST(Manifest, RelativePathsAreTheManifestsOwn) {
  // The manifest lies in the sub folder, so every relative file path must resolve against sub and
  // not against the test's working folder.
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  const fs::path at = dir / "sub";
  const std::string path = write(at / "jobs.json", R"([
      {"scene": ["s.gltf", "/abs/t.obj"], "output": "out/a.png", "camera": "Rig/Cam", "project": "../p.png",
       "object": "Box", "export-model": "m.glb", "module": "lib/m.so"},
      {"scene": "s.gltf", "output": "b.png", "object": "Box", "view": ["A", "B=photos/b.png", "C=/abs/c.png"]}])");
  std::vector<BatchJob> jobs;
  std::string error;
  ASSERT_TRUE(readManifest(path, Settings{}, jobs, error)) << error;
  ASSERT_EQ(jobs.size(), 2u);
  // lexically_normal removes "." and ".." by text alone, without touching the disk, so "../p.png"
  // under sub gives {dir}/p.png.
  const auto in = [&](const std::string& file) { return (at / file).lexically_normal().string(); };
  const Settings& a = jobs[0].options;
  // Absolute paths such as /abs/t.obj are kept as written; only relative ones are joined to the
  // manifest's folder.
  EXPECT_EQ(a.scenes, (std::vector<std::string>{in("s.gltf"), "/abs/t.obj"}));
  EXPECT_EQ(a.output, in("out/a.png"));
  EXPECT_EQ(a.project, (dir / "p.png").lexically_normal().string());
  EXPECT_EQ(a.exportModel, in("m.glb"));
  EXPECT_EQ(a.module, in("lib/m.so"));
  EXPECT_EQ(a.camera, "Rig/Cam") << "a name, not a file";
  ASSERT_EQ(a.views.size(), 1u);
  // A project photo makes the job's single view, whose photo is the project path.
  EXPECT_EQ(a.views[0].photo, a.project);
  const Settings& b = jobs[1].options;
  ASSERT_EQ(b.views.size(), 3u);
  // A view with no "=" has an empty photo; with "=", only the part after it is a file and
  // resolves, as in B and C.
  EXPECT_EQ(b.views[0].camera + "|" + b.views[0].photo, "A|");
  EXPECT_EQ(b.views[1].camera + "|" + b.views[1].photo, "B|" + in("photos/b.png"));
  EXPECT_EQ(b.views[2].camera + "|" + b.views[2].photo, "C|/abs/c.png");
  // Job 1 names no module, yet it takes job 0's, since a batch loads one module.
  EXPECT_EQ(b.module, a.module) << "the module one job names is every job's";
}

// Settings given with the batch are defaults. A job's own key wins even when its value is false,
// and a module given with the batch reaches every job.
TEST(Manifest, TheBatchLinesSettingsApplyToJobsThatDoNotSetThem) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  const std::string path = write(dir / "jobs.json", R"([{"scene": "s.gltf", "output": "a.png", "camera": "C"},
      {"scene": "s.gltf", "output": "b.png", "camera": "C", "threads": 1, "quiet": false}])");
  Settings line;
  line.threads = 3;
  line.quiet = true;
  line.module = "/x/m.so";
  std::vector<BatchJob> jobs;
  std::string error;
  ASSERT_TRUE(readManifest(path, line, jobs, error)) << error;
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].options.threads, 3);
  EXPECT_TRUE(jobs[0].options.quiet);
  EXPECT_EQ(jobs[0].options.module, "/x/m.so");
  EXPECT_EQ(jobs[1].options.threads, 1);
  EXPECT_FALSE(jobs[1].options.quiet) << "a job's own false stays";
  EXPECT_EQ(jobs[1].options.module, "/x/m.so");
}

// ---- Every option is a key that takes what the option takes

// The long names --help lists, without dashes.
std::set<std::string> helpOptions() {
  // argv points into the strings held by args, so args must stay alive until parseSettings
  // returns.
  std::vector<std::string> args = {"pryn-render", "--help"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  Settings settings;
  // parseSettings is given a variable to set for exit; its value is not checked here.
  int exit = -1;
  // Output is captured before parsing, since --help prints the option list to stdout.
  testing::internal::CaptureStdout();
  parseSettings(static_cast<int>(argv.size()), argv.data(), settings, exit);
  std::istringstream help(testing::internal::GetCapturedStdout());
  std::set<std::string> names;
  // An option's line: two spaces, an optional "-x,", then "--name".
  for (std::string line; std::getline(help, line);) {
    // Option lines begin with two spaces; any other line, such as a heading, is skipped.
    if (line.rfind("  ", 0) != 0) continue;
    size_t at = 2;
    // A short form such as "  -q,--quiet" moves the start past "-q,"; the size check makes line[4]
    // safe to read.
    if (line.size() > 5 && line[2] == '-' && std::islower(static_cast<unsigned char>(line[3])) && line[4] == ',') at = 5;
    // The name must start with "--" and a lowercase letter; the bounds check makes line[at + 2]
    // safe to read.
    if (line.compare(at, 2, "--") != 0 || at + 2 >= line.size() || !std::islower(static_cast<unsigned char>(line[at + 2])))
      continue;
    // The name ends at the first character that is neither a lowercase letter nor "-", so "
    // --max-memory=N" gives "max-memory".
    const size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
    // If the name runs to the end of the line, npos takes the rest of the line.
    names.insert(line.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2));
  }
  return names;
}

struct KeyCase {
  const char* key;
  // The value kind that the setting table must give this key.
  ValueKind kind;
  const char* members;            // the job's members that give it, in a manifest
  std::vector<std::string> args;  // the same on the command line
  std::vector<std::string> drop;  // settings of the base job that these replace
};

// The job of a case: a base job with the case's members, as a manifest's object and as arguments.
std::pair<std::string, std::vector<std::string>> jobOf(const KeyCase& c) {
  // Every case runs on a base job of output, camera and object. A base member is left out when the
  // case sets it itself or lists it in drop.
  const struct {
    const char* key;
    const char* json;
    const char* arg;
  } base[] = {{"output", "\"/m/a.png\"", "--output=/m/a.png"},
              {"camera", "\"C\"", "--camera=C"},
              {"object", "\"O\"", "--object=O"}};
  std::string object = std::string("{") + c.members;
  std::vector<std::string> args;
  for (const auto& b : base) {
    // Compared as std::string, so the key's text, not the pointer, decides whether to skip the
    // member.
    if (b.key == std::string(c.key) || std::find(c.drop.begin(), c.drop.end(), b.key) != c.drop.end()) continue;
    object += std::string(", \"") + b.key + "\": " + b.json;
    args.push_back(b.arg);
  }
  args.insert(args.end(), c.args.begin(), c.args.end());
  // The scene goes last, after "--", as a positional argument. The scene case supplies its own, so
  // none is added for it.
  if (c.key != std::string("scene")) {
    object += R"(, "scene": "/m/s.gltf")";
    args.insert(args.end(), {"--", "/m/s.gltf"});
  }
  // For samples this gives {"samples": 4, "output": "/m/a.png", "camera": "C", "object": "O",
  // "scene": "/m/s.gltf"} and --output=/m/a.png --camera=C --object=O --samples 4 -- /m/s.gltf.
  return {object + "}", args};
}

const std::vector<KeyCase>& keyCases() {
  using K = ValueKind;
  // Built once and returned by reference. All paths are absolute under /m, which the reader keeps
  // as written, so the manifest and the command line see the same paths. view drops the base
  // camera; udim replaces the base output with a <UDIM> pattern.
  static const std::vector<KeyCase> cases = {
      {"scene", K::File, R"("scene": ["/m/s.gltf", "/m/t.obj"])", {"--", "/m/s.gltf", "/m/t.obj"}, {}},
      {"output", K::File, R"("output": "/m/b.exr")", {"--output=/m/b.exr"}, {}},
      {"camera", K::Text, R"("camera": "Side")", {"--camera=Side"}, {}},
      {"object", K::Text, R"("object": "Box")", {"--object=Box"}, {}},
      {"uv", K::Text, R"("uv": "1")", {"--uv=1"}, {}},
      {"list", K::Flag, R"("list": true)", {"--list"}, {}},
      {"size", K::Text, R"("size": "64x32")", {"--size=64x32"}, {}},
      {"samples", K::Whole, R"("samples": 4)", {"--samples", "4"}, {}},
      {"project", K::File, R"("project": "/m/p.png")", {"--project=/m/p.png"}, {}},
      {"band-rows", K::Whole, R"("band-rows": 16)", {"--band-rows", "16"}, {}},
      {"view", K::Text, R"("view": ["A", "B=/m/p.png"])", {"--view=A", "--view=B=/m/p.png"}, {"camera"}},
      {"blend", K::Text, R"("blend": "best")", {"--blend=best"}, {}},
      {"blend-power", K::Number, R"("blend-power": 2.5)", {"--blend-power", "2.5"}, {}},
      {"fill-unseen", K::Flag, R"("fill-unseen": true)", {"--fill-unseen"}, {}},
      {"udim", K::Flag, R"("udim": true, "output": "/m/a.<UDIM>.png")", {"--udim", "--output=/m/a.<UDIM>.png"},
       {"output"}},
      {"margin", K::Whole, R"("margin": 4)", {"--margin", "4"}, {}},
      {"occlusion", K::Text, R"("occlusion": "ignore")", {"--occlusion=ignore"}, {}},
      {"falloff", K::Text, R"("falloff": "60,85")", {"--falloff=60,85"}, {}},
      {"export-model", K::File, R"("export-model": "/m/m.glb")", {"--export-model=/m/m.glb"}, {}},
      {"passes", K::List, R"("passes": ["coverage", "normal"])", {"--passes=coverage,normal"}, {}},
      {"threads", K::Whole, R"("threads": 2)", {"--threads", "2"}, {}},
      {"module", K::File, R"("module": "/m/mod.so")", {"--module=/m/mod.so"}, {}},
      {"max-memory", K::Number, R"("max-memory": 1.5)", {"--max-memory", "1.5"}, {}},
      {"confine", K::File, R"("confine": ["/m/in", "/m/lib"])", {"--confine=/m/in", "--confine=/m/lib"}, {}},
      {"bits", K::Whole, R"("bits": 16)", {"--bits", "16"}, {}},
      {"input-colorspace", K::Text, R"("input-colorspace": "sRGB")", {"--input-colorspace=sRGB"}, {}},
      {"output-colorspace", K::Text, R"("output-colorspace": "linear")", {"--output-colorspace=linear"}, {}},
      {"quiet", K::Flag, R"("quiet": true)", {"--quiet"}, {}},
      {"region", K::Text, R"("region": "0,0,8,8")", {"--region=0,0,8,8"}, {}},
  };
  return cases;
}

TEST(Manifest, EveryOptionButTheBatchLinesOwnIsAKeyOfTheSameKind) {
  // Every option --help lists; the assert that "samples" is present shows that the output was
  // parsed at all.
  std::set<std::string> options = helpOptions();
  ASSERT_TRUE(options.count("samples")) << "the help is read";
  // Each of these must be erased exactly once, so each must appear in the help; they belong to the
  // batch line and are not manifest keys.
  for (const char* own : {"help", "batch", "task", "force", "check"}) EXPECT_EQ(options.erase(own), 1u) << own;
  options.insert("scene");  // the positional scene files
  std::set<std::string> keys, tested;
  // Only settings marked as manifest keys count; both they and the tested cases must equal the
  // option set exactly, with nothing missing and nothing extra.
  for (const Setting& s : settingTable())
    if (s.manifestKey) keys.insert(s.key());
  for (const KeyCase& c : keyCases()) tested.insert(c.key);
  EXPECT_EQ(keys, options) << "the manifest's keys are the command line's options";
  EXPECT_EQ(tested, options) << "each option has a case below";
  for (const KeyCase& c : keyCases()) {
    const Setting* s = findSetting(c.key);
    ASSERT_NE(s, nullptr) << c.key;
    // The kinds are compared as int so that gtest can print them when they differ.
    EXPECT_EQ(static_cast<int>(s->kind), static_cast<int>(c.kind)) << c.key;
  }
}

// A manifest's job and the same settings on the command line read the same, and fail the same.
TEST(Manifest, EachKeyReadsAsItsOption) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  // Each case writes its own manifest, named after its key, e.g. samples.json.
  for (const KeyCase& c : keyCases()) {
    const auto [object, args] = jobOf(c);
    const std::string path = write(dir / (std::string(c.key) + ".json"), "[" + object + "]");
    std::vector<BatchJob> jobs;
    std::string manifestError, lineError;
    const bool read = readManifest(path, Settings{}, jobs, manifestError);
    Settings line;
    // The command line is checked before the manifest, so a case that is wrong on the command line
    // reports that error first.
    ASSERT_TRUE(parseJob(args, line, lineError)) << c.key << ": " << joined(args) << ": " << lineError;
    ASSERT_TRUE(read) << c.key << ": " << object << ": " << manifestError;
    // describe is the one yardstick here: both forms must give the same description of the
    // settings.
    EXPECT_EQ(describe(jobs.at(0).options), describe(line)) << c.key << ": " << object << "\n" << joined(args);
  }
}

// What only whole numbers make sense for refuses a fraction in a manifest as on the command line;
// what takes fractions takes them in both.
TEST(Manifest, FractionsAreRefusedOrTakenAsOnTheCommandLine) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  for (const KeyCase& c : keyCases()) {
    // Only Whole and Number keys are tried with a fraction.
    if (c.kind != ValueKind::Whole && c.kind != ValueKind::Number) continue;
    // blend-power is given 2.5, and every other numeric key 1.5.
    const std::string value = c.key == std::string("blend-power") ? "2.5" : "1.5";
    KeyCase fraction = c;
    const std::string members = "\"" + std::string(c.key) + "\": " + value;
    // members points into the local string, which lives until the end of this pass, past jobOf's
    // use of it.
    fraction.members = members.c_str();
    // Given as two tokens, "--samples" and "1.5", as the whole-number cases above give them.
    fraction.args = {"--" + std::string(c.key), value};
    const auto [object, args] = jobOf(fraction);
    const std::string path = write(dir / (std::string(c.key) + ".json"), "[" + object + "]");
    std::vector<BatchJob> jobs;
    std::string manifestError, lineError;
    const bool read = readManifest(path, Settings{}, jobs, manifestError);
    Settings line;
    const bool parsed = parseJob(args, line, lineError);
    EXPECT_EQ(read, parsed) << c.key << ": " << object << ": " << manifestError << "\n"
                            << joined(args) << ": " << lineError;
    // Number keys must read the fraction and Whole keys must refuse it, beyond the manifest and
    // the command line agreeing.
    EXPECT_EQ(read, c.kind == ValueKind::Number) << c.key << ": " << manifestError;
    if (c.kind == ValueKind::Whole) {
      EXPECT_NE(manifestError.find("\"" + std::string(c.key) + "\" takes a whole number"), std::string::npos)
          << c.key << ": " << manifestError;
    }
    // The descriptions are compared only when both forms succeeded; otherwise one of them has no
    // settings to describe.
    if (read && parsed) {
      EXPECT_EQ(describe(jobs.at(0).options), describe(line)) << c.key;
    }
  }
}

}  // namespace
}  // namespace pryn::render
