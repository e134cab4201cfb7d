// End-to-end tests of pryn-render's batches (--batch): jobs that share a scene, failing jobs, one
// task of an array, skipping complete outputs, and the manifest errors users will meet.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "e2e_support.h"

namespace pryn::e2e {
namespace {

namespace fs = std::filesystem;

// Joins a directory and a file name with "/".
std::string at(const std::string& dir, const std::string& file) { return dir + "/" + file; }

// Reads a whole file as bytes; a file that cannot be opened reads as an empty string.
std::string bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's text.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The fixture box with a second camera, "Side", that sees it from elsewhere; written as glTF with a
// texture that is missing when `texture` is empty (the import then warns once).
std::string writeScene(const std::string& dir, const std::string& texture = "tex.png") {
  // An empty `texture` names a file that is never written, so the import finds it missing.
  FixtureOptions o;
  o.texture = texture.empty() ? "missing.png" : texture;
  if (!texture.empty()) writePng(at(dir, texture), 64, 64, scenegen::Pattern::Checker);
  scenegen::Scene s = fixture(o);
  // Adds a second camera and a node named "Side" placed away from the origin and looking at it.
  s.cameras.push_back({0.5, 1.0});
  s.addNode({"Side", scenegen::lookAt({-2.6, 1.2, 2.2}, {0, 0, 0}, {0, 1, 0}), -1, 1, {}});
  std::string error;
  EXPECT_TRUE(scenegen::writeGltf(at(dir, "scene.gltf"), s, error)) << error;
  return at(dir, "scene.gltf");
}

// The fixture box with its UVs moved half a tile right, so that they touch UDIM tiles 1001 and 1002.
void writeUdimScene(const std::string& dir) {
  FixtureOptions o;
  writePng(at(dir, o.texture), 16, 16, scenegen::Pattern::Checker);
  scenegen::Scene s = fixture(o);
  // Adding half a tile to every u moves the box's UVs past the first tile's right edge.
  for (auto& uv : s.meshes[0].uvs) uv[0] += 0.5;
  std::string error;
  EXPECT_TRUE(scenegen::writeGltf(at(dir, "scene.gltf"), s, error)) << error;
}

// The summary table's row of a job: "INDEX STATUS SECONDS OUTPUT".
std::string row(const std::string& out, int job) {
  // Starts at the line that begins "job ", the summary table's header. If there is none, npos + 1
  // wraps to 0 and the whole output is searched. Returns the first line whose first word is the
  // job's index, or "" if none matches.
  std::istringstream lines(out.substr(out.find("\njob ") + 1));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == std::to_string(job)) return line;
  }
  return "";
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  // Resumes one character after each match, so overlapping occurrences count too.
  for (size_t i = text.find(part); i != std::string::npos; i = text.find(part, i + 1)) ++n;
  return n;
}

// Whether a line of the text starts with `start` and holds `words`.
bool hasLine(const std::string& text, const std::string& start, const std::string& words) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(start, 0) == 0 && line.find(words) != std::string::npos) return true;
  return false;
}

// ---- Jobs on one scene share its import, and each gives what it gives alone

TEST(Batch, JobsOnOneSceneShareItsImportAndGiveWhatTheyGiveAlone) {
  // The batch must warn about the missing texture and load the module once each for three jobs.
  // Each job's files must match, byte for byte, what the same job writes when run alone.
  const std::string dir = freshDir("batch_shared");
  fs::create_directories(at(dir, "out"));
  writeScene(dir, "");  // a missing texture: one warning per import
  writePng(at(dir, "photo.png"), 64, 48, scenegen::Pattern::Smooth);
  // Two bakes of the same object from two cameras: a lens left over from the first would bake the
  // second from the first camera (the projected photo and the visibility show it). Then the plain view.
  writeText(at(dir, "jobs.json"), R"([
    {"scene": "scene.gltf", "output": "out/front.png", "camera": "Camera", "object": "Box", "size": "96x96",
     "passes": ["coverage", "visibility"]},
    {"scene": ["scene.gltf"], "output": "out/side.exr", "camera": "Side", "object": "Box", "size": "96x96",
     "samples": 4, "margin": 2, "project": "photo.png", "passes": "visibility"},
    {"scene": "scene.gltf", "output": "out/view.tif", "camera": "Side", "size": "80x60", "quiet": true}
  ])");
  const RunResult batch = render({"--batch", at(dir, "jobs.json")});
  ASSERT_EQ(batch.code, 0) << batch.command << "\n" << batch.out << batch.err;
  EXPECT_EQ(count(batch.err, "texture \"missing.png\""), 1) << "the scene is imported once for its three jobs:\n" << batch.err;
  EXPECT_EQ(count(batch.err, "PRYN Plugin"), 1) << "the module is loaded once:\n" << batch.err;
  EXPECT_EQ(count(batch.out, "] job "), 3) << "one line per job:\n" << batch.out;
  for (int job = 0; job < 3; ++job) EXPECT_NE(row(batch.out, job).find("done"), std::string::npos) << job << ":\n" << batch.out;

  // The third run bakes from "Camera" what the batch baked from "Side"; its file must differ,
  // which shows the bake really took each job's own camera.
  const std::vector<std::vector<std::string>> alone = {
      {"-o", "front.png", "--camera", "Camera", "--object", "Box", "--size", "96x96", "--passes", "coverage,visibility"},
      {"-o", "side.exr", "--camera", "Side", "--object", "Box", "--size", "96x96", "--samples", "4", "--margin", "2",
       "--project", at(dir, "photo.png"), "--passes", "visibility"},
      {"-o", "sideFromFront.exr", "--camera", "Camera", "--object", "Box", "--size", "96x96", "--samples", "4",
       "--margin", "2", "--project", at(dir, "photo.png"), "--passes", "visibility"},
      {"-o", "view.tif", "--camera", "Side", "--size", "80x60", "--quiet"},
  };
  for (std::vector<std::string> args : alone) {
    // args[1] is the output's name. It becomes a path in the test's directory, and the scene is
    // put first as the positional argument.
    const std::string name = args[1];
    args[1] = at(dir, name);
    args.insert(args.begin(), at(dir, "scene.gltf"));
    const RunResult single = render(args);
    ASSERT_EQ(single.code, 0) << single.command << "\n" << single.err;
    // sideFromFront.exr has no batch counterpart; it is compared only below.
    if (name != "sideFromFront.exr") {
      EXPECT_TRUE(bytes(at(dir, name)) == bytes(at(dir, "out/" + name))) << name << ": the batch's file differs from " << single.command;
    }
  }
  // The coverage and visibility passes are written next to the output, named after it.
  for (const char* pass : {"front.coverage.png", "front.visibility.png"})
    EXPECT_TRUE(bytes(at(dir, pass)) == bytes(at(dir, std::string("out/") + pass))) << pass << ": differs from the job alone";
  EXPECT_FALSE(bytes(at(dir, "sideFromFront.exr")) == bytes(at(dir, "side.exr"))) << "the camera shows in the bake";
}

// ---- A failing job fails alone; the exit code is the worst job's

TEST(Batch, FailingJobsDoNotStopTheOthers) {
  // Job 0's folder does not exist (exit 5); jobs 2, 3 and 4 have an unknown camera, a missing
  // scene and a scene too deep (exit 3). Jobs 1 and 5 must still be done.
  const std::string dir = freshDir("batch_failing");
  writeScene(dir);
  writeText(at(dir, "jobs.json"), R"([
    {"scene": "scene.gltf", "output": "no/such/dir/a.png", "camera": "Camera", "size": "32x32"},
    {"scene": "scene.gltf", "output": "b.png", "camera": "Camera", "object": "Box", "size": "32x32"},
    {"scene": "scene.gltf", "output": "c.png", "camera": "Nobody", "size": "32x32"},
    {"scene": "missing.gltf", "output": "d.png", "camera": "Camera", "size": "32x32"},
    {"scene": "deep.gltf", "output": "e.png", "camera": "Camera", "size": "32x32"},
    {"scene": "scene.gltf", "output": "f.png", "camera": "Camera", "size": "32x32"}
  ])");
  // A scene deeper than the importer could walk: refused alone, and the job after it still renders.
  std::string deep = R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [)";
  // 20000 nodes, each the only child of the one before it, closed by a node with no children. The
  // resulting depth is far past the 1000 levels the message names.
  for (int i = 0; i < 20000; ++i) {
    deep += R"({"children": [)";
    deep += std::to_string(i + 1);
    deep += "]},";
  }
  deep += "{}]}";
  writeText(at(dir, "deep.gltf"), deep);
  const RunResult r = render({"--batch", at(dir, "jobs.json"), "--quiet"});
  // Output (5) and scene (3) failures: the scene's is the worse.
  EXPECT_EQ(r.code, 3) << r.command << "\n" << r.out << r.err;
  EXPECT_TRUE(exists(at(dir, "b.png"))) << "the good job still writes:\n" << r.err;
  const std::pair<int, const char*> statuses[] = {{0, "failed (exit 5)"}, {1, "done"},          {2, "failed (exit 3)"},
                                                  {3, "failed (exit 3)"}, {4, "failed (exit 3)"}, {5, "done"}};
  for (const auto& [job, status] : statuses)
    EXPECT_NE(row(r.out, job).find(status), std::string::npos) << "job " << job << " should be " << status << ":\n" << r.out;
  // Each failing job's message names the job.
  const std::pair<int, const char*> said[] = {
      {0, "no/such/dir"}, {2, "no camera named \"Nobody\""}, {3, "missing.gltf"}, {4, "deeper than 1000 levels"}};
  // Each message line must begin "pryn-render: job N: " and carry the job's own cause.
  for (const auto& [job, words] : said)
    EXPECT_TRUE(hasLine(r.err, "pryn-render: job " + std::to_string(job) + ": ", words))
        << "job " << job << ": no line \"pryn-render: job " << job << ": ...\" with \"" << words << "\":\n" << r.err;
}

// Only job 0 names the module, yet both jobs report it not started and the batch exits with 4,
// which is worse than job 0's unknown camera (3).
TEST(Batch, WorstExitOrder) {
  const std::string dir = freshDir("batch_worst");
  writeScene(dir);
  // A module that does not load (4) is worse than a scene problem (3).
  writeText(at(dir, "jobs.json"), R"([
    {"scene": "scene.gltf", "output": "a.png", "camera": "Nobody", "size": "16x16", "module": "nothing.so"},
    {"scene": "scene.gltf", "output": "b.png", "camera": "Camera", "size": "16x16"}
  ])");
  const RunResult r = render({"--batch", at(dir, "jobs.json")});
  EXPECT_EQ(r.code, 4) << r.command << "\n" << r.out << r.err;
  EXPECT_EQ(count(r.err, "module not started: " + at(dir, "nothing.so")), 2) << "both jobs tell:\n" << r.err;
}

// ---- One task of an array, and a second run that finds the work done

TEST(Batch, TaskRunsOneJob) {
  // --task 1 runs only the second job; job 0 is left out of the summary entirely. --check prints
  // the job count and writes nothing, and a task index past the last job is refused with exit 2.
  const std::string dir = freshDir("batch_task");
  writeScene(dir);
  writeText(at(dir, "jobs.json"), R"([
    {"scene": "scene.gltf", "output": "a.png", "camera": "Camera", "size": "32x32"},
    {"scene": "scene.gltf", "output": "b.png", "camera": "Side", "size": "32x32"}
  ])");
  const RunResult r = render({"--batch", at(dir, "jobs.json"), "--task", "1"});
  ASSERT_EQ(r.code, 0) << r.command << "\n" << r.out << r.err;
  EXPECT_FALSE(exists(at(dir, "a.png")));
  EXPECT_TRUE(exists(at(dir, "b.png")));
  EXPECT_EQ(row(r.out, 0), "") << r.out;

  const RunResult check = render({"--batch", at(dir, "jobs.json"), "--check"});
  EXPECT_EQ(check.code, 0) << check.err;
  EXPECT_EQ(check.out, "2\n") << "--check prints the number of jobs";
  EXPECT_FALSE(exists(at(dir, "a.png"))) << "--check renders nothing";

  const RunResult beyond = render({"--batch", at(dir, "jobs.json"), "--task", "2"});
  EXPECT_EQ(beyond.code, 2) << beyond.command << "\n" << beyond.err;
  EXPECT_NE(beyond.err.find("has 2 jobs, 0..1"), std::string::npos) << beyond.err;
}

// The second run skips both jobs and leaves b.png's time unchanged. Removing one pass file or the
// image makes that job run again. --force renders the selected job even when it is complete.
TEST(Batch, CompleteOutputsAreSkippedUnlessForced) {
  const std::string dir = freshDir("batch_skip");
  writeScene(dir);
  writeText(at(dir, "jobs.json"), R"([
    {"scene": "scene.gltf", "output": "a.tif", "camera": "Camera", "object": "Box", "size": "32x32", "passes": "coverage"},
    {"scene": "scene.gltf", "output": "b.png", "camera": "Camera", "size": "32x32"}
  ])");
  const RunResult first = render({"--batch", at(dir, "jobs.json")});
  ASSERT_EQ(first.code, 0) << first.command << "\n" << first.out << first.err;
  const auto written = fs::last_write_time(at(dir, "b.png"));

  const RunResult second = render({"--batch", at(dir, "jobs.json")});
  ASSERT_EQ(second.code, 0) << second.err;
  for (int job = 0; job < 2; ++job) EXPECT_NE(row(second.out, job).find("skipped"), std::string::npos) << second.out;
  EXPECT_EQ(fs::last_write_time(at(dir, "b.png")), written) << "a skipped job writes nothing";

  // A pass or an image missing makes its job incomplete.
  fs::remove(at(dir, "a.coverage.tif"));
  // Removing a.coverage.tif and b.png leaves each job's other output in place; either loss alone
  // must make its job run again.
  fs::remove(at(dir, "b.png"));
  const RunResult third = render({"--batch", at(dir, "jobs.json")});
  ASSERT_EQ(third.code, 0) << third.err;
  for (int job = 0; job < 2; ++job) EXPECT_NE(row(third.out, job).find("done"), std::string::npos) << third.out;
  EXPECT_TRUE(exists(at(dir, "a.coverage.tif")));

  const RunResult forced = render({"--batch", at(dir, "jobs.json"), "--force", "--task", "1"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  EXPECT_NE(row(forced.out, 1).find("done"), std::string::npos) << forced.out;
}

// The record is the job's wherever it ran: a command line's relative names and a batch's resolved ones.
TEST(Batch, AJobRenderedOnTheCommandLineIsCompleteInABatch) {
  // Renders from inside the directory with relative names. A batch that resolves the same files
  // from the manifest must then see the job as complete and skip it.
  const std::string dir = freshDir("batch_line");
  writeScene(dir);
  writeText(at(dir, "jobs.json"),
            R"([{"scene": "scene.gltf", "output": "a.png", "camera": "Camera", "size": "16x16"}])");
  const std::string line = std::string(PRYN_RENDER_EXE) + " scene.gltf -o a.png --camera Camera --size 16x16 -q";
  const int code = shell("cd " + dir + " && " + line);
  ASSERT_EQ(code, 0);
  const RunResult r = render({"--batch", at(dir, "jobs.json")});
  EXPECT_EQ(r.code, 0) << r.command << "\n" << r.err;
  EXPECT_NE(row(r.out, 0).find("skipped"), std::string::npos) << r.out;
}

// ---- A job is complete while what it was made of is unchanged

struct StaleCase {
  const char* name;
  // Each pair replaces the first occurrence of the text in the manifest.
  std::vector<std::pair<std::string, std::string>> edits;  // of the manifest: text replaced
  std::function<void(const std::string& dir)> change;       // of the files
  // One expected word per job, looked up in the summary row of the second run.
  std::vector<std::string> statuses;                        // of jobs 0, 1, 2 on the second run
  // Settings added to the second run's command line only.
  std::vector<std::string> line = {};                       // the second run's own settings
};

// Dates a file `later` after its own time, as an edit a while later would.
void touch(const std::string& path, std::chrono::seconds later = std::chrono::seconds(10)) {
  // Moves the file's time forward by `later`, giving an older render a source newer than itself.
  fs::last_write_time(path, fs::last_write_time(path) + later);
}

// Each case starts in a fresh directory, renders everything once, changes something, and checks
// which jobs the second run redoes. Threads and quiet leave every job complete. The "16x16" edit
// matches only the UDIM job. The UDIM job has a scene of its own, so touching scene.gltf or
// tex.png reruns only jobs 0 and 1.
TEST(Batch, AStaleJobRendersAgainAndAnUnchangedOneIsSkipped) {
  // A bake of two views with a model, a plain view, and a UDIM set of two tiles on a scene of its own.
  const std::string manifest = R"([
    {"scene": "scene.gltf", "output": "bake.png", "object": "Box", "view": ["Camera=photo.png", "Side=photo2.png"],
     "export-model": "bake.glb", "size": "32x32"},
    {"scene": "scene.gltf", "output": "view.png", "camera": "Camera", "size": "32x32"},
    {"scene": "udim/scene.gltf", "output": "udim/t.<UDIM>.png", "udim": true, "camera": "Camera", "object": "Box",
     "size": "16x16"}
  ])";
  const std::string done = "done", skipped = "skipped";
  const std::vector<StaleCase> cases = {
      {"nothing changed", {}, [](const std::string&) {}, {skipped, skipped, skipped}},
      {"other threads and quiet", {}, [](const std::string&) {}, {skipped, skipped, skipped},
       {"--threads", "1", "-q"}},
      {"another camera", {{R"("camera": "Camera", "size": "32x32")", R"("camera": "Side", "size": "32x32")"}},
       [](const std::string&) {}, {skipped, done, skipped}},
      {"another size", {{R"("size": "16x16")", R"("size": "24x24")"}}, [](const std::string&) {},
       {skipped, skipped, done}},
      {"the second photo touched", {}, [](const std::string& dir) { touch(at(dir, "photo2.png")); },
       {done, skipped, skipped}},
      {"the model missing", {}, [](const std::string& dir) { fs::remove(at(dir, "bake.glb")); },
       {done, skipped, skipped}},
      {"the scene dated a day ahead", {},
       [](const std::string& dir) { touch(at(dir, "scene.gltf"), std::chrono::hours(24)); }, {done, done, skipped}},
      {"a UDIM tile missing", {}, [](const std::string& dir) { fs::remove(at(dir, "udim/t.1002.png")); },
       {skipped, skipped, done}},
      {"the scene's texture edited", {}, [](const std::string& dir) { touch(at(dir, "tex.png")); },
       {done, done, skipped}},
      {"the view replaced by hand", {}, [](const std::string& dir) { writeText(at(dir, "view.png"), "painted"); },
       {skipped, done, skipped}},
  };
  for (const StaleCase& c : cases) {
    const std::string dir = freshDir("batch_stale");
    writeScene(dir);
    writePng(at(dir, "photo.png"), 64, 48, scenegen::Pattern::Photo);
    writePng(at(dir, "photo2.png"), 64, 48, scenegen::Pattern::Smooth);
    fs::create_directories(at(dir, "udim"));
    writeUdimScene(at(dir, "udim"));
    writeText(at(dir, "jobs.json"), manifest);
    const RunResult first = render({"--batch", at(dir, "jobs.json"), "-q"});
    ASSERT_EQ(first.code, 0) << c.name << ": " << first.command << "\n" << first.out << first.err;
    // The shifted UVs must have produced both tiles, or the "tile missing" case would test
    // nothing.
    ASSERT_TRUE(exists(at(dir, "udim/t.1001.png")) && exists(at(dir, "udim/t.1002.png"))) << "two tiles";

    std::string edited = manifest;
    for (const auto& [from, to] : c.edits) {
      // An edit whose text is no longer in the manifest fails here instead of quietly changing
      // nothing.
      ASSERT_NE(edited.find(from), std::string::npos) << c.name << ": " << from;
      edited.replace(edited.find(from), from.size(), to);
    }
    writeText(at(dir, "jobs.json"), edited);
    c.change(dir);
    std::vector<std::string> args = {"--batch", at(dir, "jobs.json")};
    args.insert(args.end(), c.line.begin(), c.line.end());
    const RunResult second = render(args);
    EXPECT_EQ(second.code, 0) << c.name << ": " << second.command << "\n" << second.out << second.err;
    for (int job = 0; job < 3; ++job)
      EXPECT_NE(row(second.out, job).find(c.statuses[static_cast<size_t>(job)]), std::string::npos)
          << c.name << ": job " << job << " should be " << c.statuses[static_cast<size_t>(job)] << "\n" << second.out;
  }
}

// ---- Relative paths are the manifest's

TEST(Batch, PathsAreRelativeToTheManifest) {
  // The manifest sits in jobs/, so "out/a.png" lands in jobs/out and "../scene.gltf" is the scene
  // one level up.
  const std::string dir = freshDir("batch_paths");
  writeScene(dir);
  fs::create_directories(at(dir, "jobs/out"));
  writeText(at(dir, "jobs/list.json"), R"([
    {"scene": "../scene.gltf", "output": "out/a.png", "camera": "Camera", "object": "Box", "size": "32x32",
     "project": "../tex.png"},
    {"scene": "../scene.gltf", "output": "out/b.png", "object": "Box", "size": "32x32",
     "view": ["Camera=../tex.png", "Side=../tex.png"]}
  ])");
  const RunResult r = render({"--batch", at(dir, "jobs/list.json")});
  ASSERT_EQ(r.code, 0) << r.command << "\n" << r.out << r.err;
  EXPECT_TRUE(exists(at(dir, "jobs/out/a.png")));
  EXPECT_TRUE(exists(at(dir, "jobs/out/b.png"))) << "a view's photo is relative to the manifest too";
}

// ---- A cluster's array: each task is handed what it needs, and resolves the manifest as a local batch

// Stands in for Slurm's sbatch: records its arguments, then runs each task of the array with the
// script's arguments in an empty environment but for the task's index, as --export=NONE leaves it.
const char* const kFakeSbatch = R"(#!/bin/sh
printf '%s\n' "$@" >"$(dirname "$0")/sbatch.args"
array=""
while [ $# -gt 0 ]; do
  case "$1" in
    --array) array="$2"; shift 2 ;;
    --array=*) array="${1#--array=}"; shift ;;
    -*) shift ;;
    *) break ;;
  esac
done
script="$1"
shift
i="${array%-*}"
while [ "$i" -le "${array#*-}" ]; do
  env -i SLURM_ARRAY_TASK_ID="$i" /bin/bash "$script" "$@" || exit $?
  i=$((i + 1))
done
echo "Submitted batch job 1"
)";

// Wraps the text in single quotes for sh. An embedded quote becomes '\'' (close the quote, an
// escaped quote, reopen), so any name passes as one word.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct SubmitCase {
  const char* name;
  std::string manifest;                // as given to submit.sh, from the test's directory
  std::vector<std::string> options;    // for sbatch
};

// "-j.json" begins with a dash, as an option does. other/jobs.json is a symbolic link to
// real/jobs.json, whose outputs must land beside the real file, in real/.
TEST(Batch, ASubmittedArrayRunsEachJobWhereALocalBatchFindsIt) {
  const SubmitCase cases[] = {
      {"a manifest named like an option, nothing exported", "-j.json", {"--export=NONE"}},
      {"a manifest through a symbolic link", "other/jobs.json", {"--export=NONE", "--parsable"}},
  };
  for (const SubmitCase& c : cases) {
    const std::string dir = freshDir("batch_submit");
    fs::create_directories(at(dir, "real"));
    fs::create_directories(at(dir, "other"));
    fs::create_directories(at(dir, "bin"));
    writeScene(at(dir, "real"));
    const std::string jobs = R"([{"scene": "scene.gltf", "output": "a.png", "camera": "Camera", "size": "16x16"},
                                 {"scene": "scene.gltf", "output": "b.png", "camera": "Side", "size": "16x16"}])";
    writeText(at(dir, "real/jobs.json"), jobs);
    writeText(at(dir, "-j.json"), R"([{"scene": "real/scene.gltf", "output": "a.png", "camera": "Camera"},
                                      {"scene": "real/scene.gltf", "output": "b.png", "camera": "Side"}])");
    fs::create_symlink("../real/jobs.json", at(dir, "other/jobs.json"));
    writeText(at(dir, "bin/sbatch"), kFakeSbatch);
    // owner_all includes execute, which the shell needs to run the fake sbatch found on PATH.
    fs::permissions(at(dir, "bin/sbatch"), fs::perms::owner_all);

    // The fake sbatch's folder comes first on PATH, and PRYN_RENDER is set in submit.sh's
    // environment. The fake runs each task under `env -i` with only SLURM_ARRAY_TASK_ID, so a task
    // gets nothing else from this environment.
    std::string command = "cd " + quoted(dir) + " && PATH=" + quoted(at(dir, "bin")) + ":\"$PATH\" PRYN_RENDER=";
    command += quoted(PRYN_RENDER_EXE);
    std::vector<std::string> words = {std::string(PRYN_SLURM_DIR) + "/submit.sh", c.manifest};
    words.insert(words.end(), c.options.begin(), c.options.end());
    // Every word is quoted, so the manifest's leading dash reaches submit.sh as a plain argument.
    for (const std::string& word : words) (command += ' ') += quoted(word);
    (command += " >") += quoted(at(dir, "submit.out")) += " 2>&1";
    const int code = shell(command);
    ASSERT_EQ(code, 0) << c.name << ": " << command << "\n" << bytes(at(dir, "submit.out"));
    const std::string args = bytes(at(dir, "bin/sbatch.args"));
    for (const std::string& o : c.options) EXPECT_NE(args.find(o), std::string::npos) << c.name << ":\n" << args;
    // sbatch.args holds one argument per line, so this requires "--array" followed by the separate
    // word "0-1": two tasks for the two jobs.
    EXPECT_NE(args.find("--array\n0-1\n"), std::string::npos) << c.name << ": one task per job\n" << args;
    const std::string folder = c.manifest == "-j.json" ? dir : at(dir, "real");
    for (const char* out : {"a.png", "b.png"})
      EXPECT_TRUE(exists(at(folder, out))) << c.name << ": " << out << "\n" << bytes(at(dir, "submit.out"));

    // The same manifest in one local process finds every job done, where the tasks put it.
    const RunResult local = render({"--batch", at(dir, c.manifest)});
    EXPECT_EQ(local.code, 0) << c.name << ": " << local.command << "\n" << local.err;
    for (int job = 0; job < 2; ++job)
      EXPECT_NE(row(local.out, job).find("skipped"), std::string::npos)
          << c.name << ": job " << job << "\n" << local.out;
  }
}

// ---- Manifest errors: exit 2, no job runs, and the message names the job and the key

struct ManifestCase {
  const char* name;
  const char* manifest;
  std::vector<const char*> says;
};

// Each broken manifest must give exit 2, a message naming the manifest, the job and the key, no
// job line and no ok.png, and --check must refuse it too.
TEST(Batch, ManifestErrorsNameTheJobAndTheKey) {
  const std::string dir = freshDir("batch_errors");
  writeScene(dir);
  const std::string good = R"({"scene": "scene.gltf", "output": "ok.png", "camera": "Camera", "size": "16x16"})";
  const ManifestCase cases[] = {
      {"bad JSON", "[{\"scene\": \"scene.gltf\",\n \"output\": }]", {"not valid JSON", "line 2"}},
      {"not a list", R"({"scene": "scene.gltf"})", {"expected a list of jobs"}},
      {"empty list", "[]", {"an empty list"}},
      {"job not an object", "[GOOD, 42]", {"job 1", "expected an object"}},
      {"unknown key", R"([GOOD, {"scene": "scene.gltf", "output": "b.png", "camera": "Camera", "sample": 4}])",
       {"job 1", "unknown key \"sample\"", "samples"}},
      {"number as text", R"([{"scene": "scene.gltf", "output": "b.png", "camera": "Camera", "samples": "4"}])",
       {"job 0", "\"samples\" takes a whole number, not a string"}},
      {"fraction", R"([{"scene": "scene.gltf", "output": "b.png", "camera": "Camera", "margin": 1.5}])",
       {"job 0", "\"margin\"", "whole number"}},
      {"flag as text", R"([{"scene": "scene.gltf", "output": "b.png", "camera": "Camera", "quiet": "yes"}])",
       {"job 0", "\"quiet\" takes true or false"}},
      {"scene as number", R"([{"scene": 3, "output": "b.png", "camera": "Camera"}])", {"job 0", "\"scene\" takes"}},
      {"output as list", R"([{"scene": "scene.gltf", "output": ["b.png"], "camera": "Camera"}])", {"job 0", "\"output\" takes a text"}},
      {"out of range", R"([{"scene": "scene.gltf", "output": "b.png", "camera": "Camera", "samples": 0}])",
       {"job 0", "--samples", "1 to 4096"}},
      {"bad size", R"([{"scene": "scene.gltf", "output": "b.png", "camera": "Camera", "size": "big"}])", {"job 0", "--size"}},
      {"missing camera", R"([{"scene": "scene.gltf", "output": "b.png"}])", {"job 0", "--camera", "required"}},
      {"key twice", R"([{"scene": "scene.gltf", "output": "b.png", "camera": "Camera", "camera": "Side"}])",
       {"job 0", "\"camera\" is given twice"}},
      {"pass without object", R"([{"scene": "scene.gltf", "output": "b.png", "camera": "Camera", "passes": ["visibility"]}])",
       {"job 0", "visibility needs --object"}},
      {"same output twice", R"([{"scene": "scene.gltf", "output": "b.png", "camera": "Camera"},
                                {"scene": "scene.gltf", "output": "b.png", "camera": "Side"}])",
       {"jobs 0 and 1 both write"}},
      {"pass file twice", R"([{"scene": "scene.gltf", "output": "b.png", "camera": "Camera", "object": "Box", "passes": "coverage"},
                              {"scene": "scene.gltf", "output": "b.coverage.png", "camera": "Side"}])",
       {"jobs 0 and 1 both write"}},
      {"two modules", R"([{"scene": "scene.gltf", "output": "b.png", "camera": "Camera", "module": "one.so"},
                          {"scene": "scene.gltf", "output": "c.png", "camera": "Camera", "module": "two.so"}])",
       {"job 1", "\"module\"", "one module"}},
      {"batch inside", R"([{"scene": "scene.gltf", "output": "b.png", "camera": "Camera", "batch": "x.json"}])",
       {"job 0", "unknown key \"batch\""}},
  };
  for (const ManifestCase& c : cases) {
    // GOOD: a job without fault before the bad one, which does not run either.
    std::string manifest = c.manifest;
    // GOOD becomes a valid job at index 0, so the fault sits in job 1 and the valid job must not
    // run either.
    if (const size_t g = manifest.find("GOOD"); g != std::string::npos) manifest.replace(g, 4, good);
    writeText(at(dir, "jobs.json"), manifest);
    // Removed before each case, so an ok.png left by an earlier run cannot hide a job that ran.
    fs::remove(at(dir, "ok.png"));
    const RunResult r = render({"--batch", at(dir, "jobs.json")});
    EXPECT_EQ(r.code, 2) << c.name << ": " << manifest << "\n" << r.err;
    for (const char* part : c.says) EXPECT_NE(r.err.find(part), std::string::npos) << c.name << ": lacks \"" << part << "\"\n" << r.err;
    EXPECT_NE(r.err.find("jobs.json"), std::string::npos) << c.name << ": names the manifest\n" << r.err;
    EXPECT_EQ(r.out.find("] job "), std::string::npos) << c.name << ": no job runs\n" << r.out;
    EXPECT_FALSE(exists(at(dir, "ok.png"))) << c.name << ": the good job does not run";
    const RunResult check = render({"--batch", at(dir, "jobs.json"), "--check"});
    EXPECT_EQ(check.code, 2) << c.name << ": --check finds it too\n" << check.err;
  }
  // A good job before a bad one does not run either.
  writeText(at(dir, "jobs.json"), "[" + good + R"(, {"scene": "scene.gltf", "output": "b.png", "camera": "Camera", "size": 5}])");
  // A size given as a number, after a valid job, is refused before that job runs.
  const RunResult r = render({"--batch", at(dir, "jobs.json")});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("job 1: \"size\" takes a text"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(at(dir, "ok.png")));
}

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  std::string says;
};

TEST(Batch, CommandLineMisuse) {
  const std::string dir = freshDir("batch_usage");
  writeScene(dir);
  writeText(at(dir, "jobs.json"), R"([{"scene": "scene.gltf", "output": "a.png", "camera": "Camera", "size": "16x16"}])");
  const std::string jobs = at(dir, "jobs.json"), scene = at(dir, "scene.gltf");
  // Options that only a batch takes are refused without --batch, and job settings or a scene are
  // refused with it. A manifest that is missing or is a folder is refused, and so is a --task past
  // the last job, even with --check.
  const CommandLineCase cases[] = {
      {"task without batch", {scene, "-o", at(dir, "x.png"), "--camera", "Camera", "--task", "0"}, "--task needs --batch"},
      {"force without batch", {scene, "-o", at(dir, "x.png"), "--camera", "Camera", "--force"}, "--force needs --batch"},
      {"check without batch", {scene, "-o", at(dir, "x.png"), "--camera", "Camera", "--check"}, "--check needs --batch"},
      {"job option with batch", {"--batch", jobs, "--camera", "Camera"}, "--camera: with --batch"},
      {"scene with batch", {"--batch", jobs, scene}, "with --batch"},
      {"negative task", {"--batch", jobs, "--task", "-1"}, "--task"},
      {"missing manifest", {"--batch", at(dir, "none.json")}, "none.json: cannot be read"},
      {"manifest is a folder", {"--batch", dir}, dir + ": not a regular file (a directory)"},
      {"task alone", {"--task", "0"}, "--task needs --batch"},
      {"check alone", {"--check"}, "--check needs --batch"},
      {"force with a list", {scene, "--list", "--force"}, "--force needs --batch"},
      {"task beyond the jobs", {"--batch", jobs, "--task", "1"}, "--task 1: " + jobs + " has 1 job, 0..0"},
      {"task beyond the jobs, checked", {"--batch", jobs, "--check", "--task", "3"},
       "--task 3: " + jobs + " has 1 job, 0..0"},
  };
  for (const CommandLineCase& c : cases) {
    const RunResult r = render(c.args);
    EXPECT_EQ(r.code, 2) << c.name << ": " << r.command << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": lacks \"" << c.says << "\"\n" << r.err;
  }
  // --help exits 0 and must name the batch options and the ".NAME.pryn-job" file.
  const RunResult help = render({"--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* part : {"--batch", "--task", "--force", ".NAME.pryn-job"})
    EXPECT_NE(help.out.find(part), std::string::npos) << "--help lacks " << part << "\n" << help.out;
}

}  // namespace
}  // namespace pryn::e2e
