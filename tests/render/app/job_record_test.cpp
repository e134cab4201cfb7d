// Unit tests of a job's record: the fingerprint holds every setting that changes the bytes a job
// writes and each input's size and time, and a job is complete only while its record holds.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "batch.h"
#include "scratch.h"
#include "settings.h"

namespace pryn::render {
namespace {

namespace fs = std::filesystem;

using pryn::render::apptest::Scratch;
using pryn::render::apptest::write;

// A later time stamp than the file has, as an edit a while later would give it.
void touch(const fs::path& file, std::chrono::seconds later = std::chrono::seconds(10)) {
  // Shifts the stamp from the file's own time rather than from now, so the new time is always
  // later than the old by `later`.
  fs::last_write_time(file, fs::last_write_time(file) + later);
}

// A bake of one view with a photo, its files in `dir`.
Settings bake(const fs::path& dir) {
  Settings s;
  s.scenes = {write(dir / "s.gltf", "a scene")};
  s.output = (dir / "a.png").string();
  s.object = "O";
  s.camera = "C";
  s.project = write(dir / "p.png", "a photo");
  // The one view pairs camera C with the same photo as project, so cases that change the camera or
  // photo change both to keep the job consistent.
  s.views = {{"C", s.project}};
  s.margin = 16;
  return s;
}

// ---- The fingerprint

struct SettingCase {
  // Must equal the key() of a table setting that has a manifestKey; the test below checks that the
  // two sets match.
  const char* key;
  std::function<void(Settings&)> change;
  bool changesBytes;
};

TEST(JobRecord, TheFingerprintHoldsEverySettingThatChangesTheBytes) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  const std::string other = write(dir / "q.png", "another photo");
  const std::vector<SettingCase> cases = {
      {"scene", [&](Settings& s) { s.scenes.push_back(other); }, true},
      {"output", [&](Settings& s) { s.output = (dir / "b.png").string(); }, true},
      {"camera", [](Settings& s) { s.camera = s.views[0].camera = "D"; }, true},
      {"object", [](Settings& s) { s.object = "P"; }, true},
      {"uv", [](Settings& s) { s.uv = "1"; }, true},
      {"list", [](Settings& s) { s.list = true; }, false},
      {"size", [](Settings& s) { s.width = s.height = 64; }, true},
      {"samples", [](Settings& s) { s.samples = 4; }, true},
      {"project", [&](Settings& s) { s.project = s.views[0].photo = other; }, true},
      {"band-rows", [](Settings& s) { s.bandRows = 16; }, false},
      {"view", [](Settings& s) { s.views.push_back({"E", ""}); }, true},
      {"blend", [](Settings& s) { s.blend = Blend::Best; }, true},
      {"blend-power", [](Settings& s) { s.blendPower = 3; }, true},
      {"fill-unseen", [](Settings& s) { s.fillUnseen = true; }, true},
      {"udim", [](Settings& s) { s.udim = true; }, true},
      {"margin", [](Settings& s) { s.margin = 4; }, true},
      {"occlusion", [](Settings& s) { s.maskOcclusion = false; }, true},
      {"falloff", [](Settings& s) { s.falloff = {true, 60, 85}; }, true},
      {"export-model", [&](Settings& s) { s.exportModel = (dir / "m.glb").string(); }, true},
      {"passes", [](Settings& s) { s.passes = {Pass::Coverage}; }, true},
      {"threads", [](Settings& s) { s.threads = 3; }, false},
      {"module", [](Settings& s) { s.module = "/x/other.so"; }, true},
      {"max-memory", [](Settings& s) { s.maxMemory = 2; }, false},
      {"bits", [](Settings& s) { s.bits = 16; }, true},
      {"input-colorspace", [](Settings& s) { s.inputColourSpace = "sRGB"; }, true},
      {"output-colorspace", [](Settings& s) { s.outputColourSpace = "linear"; }, true},
      {"quiet", [](Settings& s) { s.quiet = true; }, false},
      // Confining folders refuse a scene or let it render as it is: never a different byte.
      {"confine", [](Settings& s) { s.confine = {"/x"}; }, false},
      {"region", [](Settings& s) { s.region = {0, 0, 8, 8}; }, true},
  };
  // keys holds every table setting marked with a manifestKey and tested holds the cases' keys;
  // requiring them equal means a setting added to the table without a case here, or a case for a
  // setting that is gone, fails the test.
  std::set<std::string> keys, tested;
  for (const Setting& s : settingTable())
    if (s.manifestKey) keys.insert(s.key());
  for (const SettingCase& c : cases) tested.insert(c.key);
  EXPECT_EQ(tested, keys) << "each setting of a job is a case: does it change the bytes the job writes?";
  const Settings base = bake(dir);
  const std::string before = jobFingerprint(base);
  EXPECT_EQ(jobFingerprint(base), before) << "the same job, the same fingerprint";
  for (const SettingCase& c : cases) {
    // Each case starts from a fresh copy of the base, so changes never add up; the list case, for
    // instance, differs from the base in that one field alone.
    Settings changed = base;
    c.change(changed);
    // Passes when the fingerprint differs exactly for the cases marked as changing bytes, and
    // stays equal for list, band-rows, threads, max-memory, quiet and confine.
    EXPECT_EQ(jobFingerprint(changed) != before, c.changesBytes) << c.key;
  }
}

TEST(JobRecord, TheFingerprintHoldsEachInputsSizeAndTime) {
  const Scratch scratch;
  const Settings job = bake(scratch.dir);
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"the photo touched", [&] { touch(job.project); }},
      {"the scene rewritten at its time", [&] {
         // Rewriting the scene with longer text and then restoring its old time leaves only its
         // size changed, so this case shows size enters the fingerprint apart from time.
         const auto time = fs::last_write_time(job.scenes[0]);
         write(job.scenes[0], "a longer scene");
         fs::last_write_time(job.scenes[0], time);
       }},
      {"the photo removed", [&] { fs::remove(job.project); }},
  };
  // The cases run in order on the same files, so each takes its own before; the removal is
  // measured against the already touched photo.
  for (const auto& c : cases) {
    const std::string before = jobFingerprint(job);
    c.change();
    EXPECT_NE(jobFingerprint(job), before) << c.name;
  }
}

// ---- Complete while the record holds

struct RecordCase {
  const char* name;
  std::function<void(const fs::path& dir, Settings& job)> change;
  bool complete;
};

TEST(JobRecord, AJobIsCompleteWhileItsRecordHolds) {
  const std::vector<RecordCase> cases = {
      {"nothing changed", [](const fs::path&, Settings&) {}, true},
      {"another thread count", [](const fs::path&, Settings& job) { job.threads = 1; }, true},
      {"another camera", [](const fs::path&, Settings& job) { job.camera = job.views[0].camera = "D"; }, false},
      {"another size", [](const fs::path&, Settings& job) { job.width = job.height = 64; }, false},
      {"a pass deleted", [](const fs::path& dir, Settings&) { fs::remove(dir / "a.coverage.png"); }, false},
      {"the model deleted", [](const fs::path& dir, Settings&) { fs::remove(dir / "m.glb"); }, false},
      {"the image rewritten", [](const fs::path& dir, Settings&) { write(dir / "a.png", "edited"); }, false},
      {"the image touched", [](const fs::path& dir, Settings&) { touch(dir / "a.png"); }, false},
      {"the photo touched", [](const fs::path& dir, Settings&) { touch(dir / "p.png"); }, false},
      {"a texture the scene named touched", [](const fs::path& dir, Settings&) { touch(dir / "tex.png"); }, false},
      {"a texture the scene named deleted", [](const fs::path& dir, Settings&) { fs::remove(dir / "tex.png"); }, false},
      {"the scene dated in the future",
       [](const fs::path& dir, Settings&) { touch(dir / "s.gltf", std::chrono::hours(48)); }, false},
      {"the record deleted", [](const fs::path& dir, Settings&) { fs::remove(dir / ".a.png.pryn-job"); }, false},
      {"the record not JSON", [](const fs::path& dir, Settings&) { write(dir / ".a.png.pryn-job", "{"); }, false},
      {"the record of another shape",
       [](const fs::path& dir, Settings&) { write(dir / ".a.png.pryn-job", R"({"written": 3})"); }, false},
  };
  for (const RecordCase& c : cases) {
    const Scratch scratch;
    const fs::path& dir = scratch.dir;
    Settings job = bake(dir);
    // A pass and an exported model give the job two outputs besides the image, so the record lists
    // three outputs and the deletion cases have something to remove.
    job.passes = {Pass::Coverage};
    job.exportModel = (dir / "m.glb").string();
    // The texture exists before the fingerprint is taken and is listed among the record's inputs,
    // which is what lets touching or deleting it break completeness.
    write(dir / "tex.png", "a texture");
    const std::string fingerprint = jobFingerprint(job);
    for (const char* out : {"a.png", "a.coverage.png", "m.glb"}) write(dir / out, out);
    const JobRecord record{fingerprint,
                           {job.scenes[0], (dir / "tex.png").string(), job.project},
                           {(dir / "a.png").string(), (dir / "a.coverage.png").string(), job.exportModel}};
    std::string error;
    // The record is written and completeness checked at once, so every case starts from a complete
    // job and a false result comes from the change alone.
    ASSERT_TRUE(writeFingerprint(job, record, error)) << c.name << ": " << error;
    ASSERT_TRUE(complete(job)) << c.name << ": complete as written";
    c.change(dir, job);
    // A thread count is not in the fingerprint, so that case stays complete; the other changes, to
    // a fingerprinted setting, an output, an input's time or the record file, each make it
    // incomplete.
    EXPECT_EQ(complete(job), c.complete) << c.name;
  }
}

// A clock ahead (another machine's, a copy's) may date an input later than its next edit will.
TEST(JobRecord, AnInputDatedInTheFutureCannotVouchForItself) {
  const Scratch scratch;
  const Settings job = bake(scratch.dir);
  write(job.output, "an image");
  // The scene is dated 48 hours ahead before the record is written, and the job is still
  // incomplete right after writing it.
  touch(job.scenes[0], std::chrono::hours(48));
  std::string error;
  ASSERT_TRUE(writeFingerprint(job, error)) << error;
  EXPECT_FALSE(complete(job));
  // Once the scene is dated an hour in the past and the record rewritten, the same job counts as
  // complete.
  fs::last_write_time(job.scenes[0], fs::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(writeFingerprint(job, error)) << error;
  EXPECT_TRUE(complete(job)) << "dated in the past";
}

TEST(JobRecord, AUdimSetMissingATileIsIncomplete) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  Settings job = bake(dir);
  job.udim = true;
  // The output names a set of tiles through <UDIM>; the record file takes the pattern's name, with
  // a leading dot and the .pryn-job suffix.
  job.output = (dir / "t.<UDIM>.png").string();
  for (const char* tile : {"t.1001.png", "t.1002.png", "t.0999.png", "u.1001.png"}) write(dir / tile, tile);
  std::string error;
  ASSERT_TRUE(writeFingerprint(job, error)) << error;
  EXPECT_TRUE(fs::exists(dir / ".t.<UDIM>.png.pryn-job"));
  EXPECT_TRUE(complete(job));
  // Removing t.0999.png and u.1001.png keeps the job complete, so neither counts as a tile of the
  // set; removing t.1002.png does not.
  fs::remove(dir / "t.0999.png");
  fs::remove(dir / "u.1001.png");
  EXPECT_TRUE(complete(job)) << "no tile of the set";
  fs::remove(dir / "t.1002.png");
  EXPECT_FALSE(complete(job)) << "a tile is missing";
}

TEST(JobRecord, AFileTheJobDidNotWriteIsNoRecord) {
  const Scratch scratch;
  const Settings job = bake(scratch.dir);
  std::string error;
  // No output was written, so writing the record fails with an error naming a.png, leaves no
  // record file behind, and the job is not complete.
  EXPECT_FALSE(writeFingerprint(job, error)) << "the image is not there";
  EXPECT_NE(error.find("a.png: not there after the job wrote it"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(scratch.dir / ".a.png.pryn-job"));
  EXPECT_FALSE(complete(job));
}

}  // namespace
}  // namespace pryn::render
