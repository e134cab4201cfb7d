// The output layer on its own: a set of files (image, passes, model) that replaces the old ones
// together or not at all, the check of outputs against the job's inputs, the model's GLB framing,
// and the words of the format checks.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "file_set.h"
#include "folder_snapshot.h"
#include "image_writer.h"
#include "input_check.h"
#include "model_export.h"

namespace pryn::render {
namespace {

using folder::differences;
using folder::Snapshot;
using folder::snapshot;
using folder::temporaries;

namespace fs = std::filesystem;

// Each call wipes and recreates the directory, so a name reused across loop iterations, like "job"
// or "tiles", starts every case empty. The process id in the path keeps two test processes from
// sharing it.
std::string freshDir(const std::string& name) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("render_output_" + std::to_string(::getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

// Plain concatenation with no normalisation, so a spelling such as "./texture.png" reaches the
// code under test exactly as written.
std::string at(const std::string& dir, const std::string& file) { return dir + "/" + file; }

// A missing or unreadable file yields an empty string rather than an error, because a failed
// stream's iterator is already at its end.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates any old content. The ASSERT inside a void helper ends only this helper, not the
// calling test.
void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << p;
}

// An empty `words` is always found, which lets cases with no expected reason pass.
bool contains(const std::string& text, const std::string& words) { return text.find(words) != std::string::npos; }

// A 4x2 image, half covered, with its coverage pass.
ImageBuffers smallImage() {
  // Even pixels get alpha 0.5 and odd ones 1, with colour premultiplied by alpha: pixel 0 is
  // {0.125, 0.25, 0.375, 0.5} and pixel 1 is {0.25, 0.5, 0.75, 1}. Coverage equals alpha.
  ImageBuffers image;
  image.width = image.fullWidth = 4;
  image.height = image.fullHeight = 2;
  for (size_t i = 0; i < image.pixels(); ++i) {
    const float a = i % 2 ? 1.0f : 0.5f;
    image.rgba.insert(image.rgba.end(), {0.25f * a, 0.5f * a, 0.75f * a, a});
    image.coverage.push_back(a);
  }
  return image;
}

// One quad over the unit square, its UVs the same square.
struct Quad {
  // The mesh returned by mesh() points into these two vectors, so it is usable only while this
  // Quad lives.
  std::vector<CPolygon> polygons = {{0, 1, 2, 3}};
  std::vector<UVWStruct> uvw = {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}};
  // World corners match the UV corners, so the quad's texture space and world space coincide.
  TraceMesh mesh() const {
    TraceMesh m;
    m.world = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    m.polygons = &polygons;
    m.uvw = &uvw;
    return m;
  }
};

// Reads a little-endian 32-bit value: bytes 02 00 00 00 give 2. Going through unsigned char stops
// bytes of 0x80 and above from sign-extending. There is no bounds check, so callers check the size
// first.
uint32_t u32At(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + k])) << (8 * k);
  return v;
}

// ---- A set of files whose renaming fails half way

// Writes "new" into each file of the set; `vanish` names a file whose temporary then disappears, so
// that its rename fails after the files before it were renamed.
bool writeSet(FileSet& set, const std::string& dir, size_t vanish, std::string& error) {
  // Three files in a fixed order, so a vanish index of 2 makes c.png the failing rename after
  // a.png and b.png.
  for (const char* name : {"a.png", "b.png", "c.png"}) set.add(at(dir, name));
  // Each file is opened, given three bytes and finished before the next. A temporary removed only
  // after finish means the failure surfaces at commit, not while writing. A vanish of 99 matches
  // no index.
  for (size_t i = 0; i < set.count(); ++i) {
    if (!set.open(i, error) || set.stream(i).write("new", 3) != 3 || !set.finish(i, error)) return false;
    if (i == vanish) fs::remove(set.temporary(i));
  }
  // The commit is where every rename happens, and where a failed one must undo the earlier ones.
  return set.commit(error);
}

// Only a.png exists beforehand, so a correct rollback must both restore its old content and delete
// the b.png the renames created.
TEST(FileSet, ARenameThatFailsPutsTheReplacedFilesBack) {
  const std::string dir = freshDir("fileset");
  spit(at(dir, "a.png"), "old a");
  // Taken before the set exists, so any change the failed commit leaves behind shows up in the
  // comparison.
  const auto before = snapshot(dir);
  std::string error;
  FileSet set;
  // Index 2 removes c.png's temporary, the last rename, so both earlier renames have happened when
  // it fails.
  EXPECT_FALSE(writeSet(set, dir, 2, error));
  EXPECT_NE(error.find("c.png: cannot be written"), std::string::npos) << error;
  EXPECT_NE(error.find("no file of the set was changed"), std::string::npos) << error;
  // An empty difference means every path and its content match the first snapshot.
  EXPECT_EQ(differences(before, snapshot(dir)), "") << "a.png must have its old content and b.png must not exist";
  EXPECT_TRUE(temporaries(dir).empty());

  // A directory where a file should go: refused before any rename.
  fs::create_directories(at(dir, "c.png/full"));
  // The snapshot now includes the directory c.png and its child, so both must survive the refused
  // set.
  const auto withDirectory = snapshot(dir);
  FileSet blocked;
  // Nothing is removed here, so the only obstacle is the directory, and the commit must refuse it
  // before renaming a.png or b.png.
  EXPECT_FALSE(writeSet(blocked, dir, 99, error));
  EXPECT_NE(error.find("c.png: is a directory"), std::string::npos) << error;
  EXPECT_EQ(differences(withDirectory, snapshot(dir)), "");
  EXPECT_TRUE(temporaries(dir).empty());

  // Without the obstacle the same set replaces a.png and creates the others.
  fs::remove_all(at(dir, "c.png"));
  // A new FileSet, since the two before failed and are not reused.
  FileSet again;
  EXPECT_TRUE(writeSet(again, dir, 99, error)) << error;
  for (const char* name : {"a.png", "b.png", "c.png"}) EXPECT_EQ(slurp(at(dir, name)), "new") << name;
  EXPECT_TRUE(temporaries(dir).empty());
}

// ---- Temporary names: hidden, unique, beside their file, and legal whenever the file's name is

std::string repeat(const std::string& text, size_t times) {
  // Builds names of a given byte length out of multi-byte characters.
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Whether every character is whole: a lead byte followed by as many continuation bytes as it says.
bool wholeUtf8(const std::string& s) {
  // The lead byte fixes the length: 0xC3 shifted right by 5 is 0x6, giving 2; 0xF0 shifted right
  // by 3 is 0x1E, giving 4. A stray continuation byte as lead gives 0 and fails, so a name cut
  // inside a character is caught.
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// "whole" is true only while the file's name plus a leading dot and the temporary suffix fit in
// 255 bytes. A 204-byte name keeps its whole name, but names of 250 bytes and more must be
// shortened, and still within whole characters.
TEST(TempName, IsHiddenUniqueBesideItsFileAndNeverTooLong) {
  const std::string dir = freshDir("names");
  const struct {
    const char* name;
    std::string file;
    bool whole;  // the temporary starts with the file's whole name
  } cases[] = {
      {"a short name", "out.png", true},
      {"a name the suffix still fits beside", std::string(200, 'n') + ".exr", true},
      {"a name of 250 bytes", std::string(246, 'n') + ".exr", false},
      {"a name of 255 bytes", std::string(251, 'n') + ".exr", false},
      {"two-byte characters, 250 bytes", repeat("\u00e9", 125), false},
      {"four-byte characters, 252 bytes", repeat("\U0001F600", 63), false},
  };
  // Each case is checked on names alone, then by actually creating the first temporary, so the
  // filesystem too must accept the name.
  for (const auto& c : cases) {
    const std::string final = at(dir, c.file);
    // Two calls for the same file must give different names, so concurrent writers do not collide.
    const std::string first = tempNameBeside(final), second = tempNameBeside(final);
    const std::string name = fs::path(first).filename().string();
    const std::string what = std::string(c.name) + " (" + std::to_string(c.file.size()) + " bytes): " + name;
    EXPECT_NE(first, second) << what;
    EXPECT_EQ(fs::path(first).parent_path(), fs::path(dir)) << what;
    EXPECT_EQ(name.front(), '.') << what;
    EXPECT_LE(name.size(), 255u) << what;
    EXPECT_NE(name.find(".tmp"), std::string::npos) << what;
    EXPECT_TRUE(wholeUtf8(name)) << what;
    // Compares the name's prefix with "." plus the whole file name, one byte longer than the file
    // name.
    EXPECT_EQ(name.compare(0, c.file.size() + 1, "." + c.file) == 0, c.whole) << what;
    TempFile file;
    std::string error;
    // Creating the file proves the name is legal on this filesystem. The empty temporaries check
    // after the loop requires that none of these files remains.
    EXPECT_TRUE(file.create(first, "", error)) << what << ": " << error;
  }
  EXPECT_TRUE(temporaries(dir).empty());
}

// ---- The lock beside a job's main output

TEST(OutputLock, IsHeldByOneProcessAtATimeAndItsFileGoesWithIt) {
  // flock locks belong to an open file description, so a second description, even in this process,
  // conflicts like another process would.
  const std::string dir = freshDir("locks");
  const struct {
    const char* name;
    std::string output;  // in the directory
    bool stale;          // a lock file nobody holds is there, as a killed process leaves it
    bool other;          // another open file description holds the lock, as another process would
    OutputLock::State state;
    const char* why;  // words of the reason
  } cases[] = {
      {"a free output", "out.png", false, false, OutputLock::State::Held, ""},
      {"a lock file left behind", "stale.png", true, false, OutputLock::State::Held, ""},
      {"an output another process writes", "busy.png", true, true, OutputLock::State::Busy, ""},
      {"a name of 255 bytes", std::string(251, 'n') + ".png", false, false, OutputLock::State::Held, ""},
      {"a missing directory", "gone/out.png", false, false, OutputLock::State::Failed, "No such file or directory"},
  };
  for (const auto& c : cases) {
    // The lock's name depends only on the output path, so a stale file and a holder set up here
    // are the ones take() meets.
    const std::string output = at(dir, c.output), file = lockNameBeside(output);
    const std::string what = std::string(c.name) + ": " + file;
    int other = -1;
    // An empty lock file that nobody holds, as a killed process leaves it, must not stop take()
    // from succeeding.
    if (c.stale) spit(file, "");
    if (c.other) {
      // A read-only descriptor suffices for flock. LOCK_NB makes the set-up fail at once rather
      // than block if the lock were somehow held.
      other = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << what;
    }
    EXPECT_EQ(fs::path(file).parent_path(), fs::path(output).parent_path()) << what;
    EXPECT_EQ(fs::path(file).filename().string().front(), '.') << what;
    EXPECT_LE(fs::path(file).filename().string().size(), 255u) << what;
    OutputLock lock;
    std::string why;
    // A missing directory gives Failed, and the reason carries the system's text for ENOENT.
    EXPECT_EQ(lock.take(output, why), c.state) << what << ": " << why;
    EXPECT_EQ(lock.path(), file) << what;
    EXPECT_TRUE(contains(why, c.why)) << what << ": " << why;
    // A second OutputLock on the same output must find it Busy while the first holds it. After
    // release the file is gone and the second takes it.
    if (c.state == OutputLock::State::Held) {
      EXPECT_TRUE(fs::exists(file)) << what;
      OutputLock second;
      // A second OutputLock is a second open file description, so it conflicts with the first just
      // as another process would.
      EXPECT_EQ(second.take(output, why), OutputLock::State::Busy) << what << ": the lock is held";
      lock.release();
      // The lock file is removed together with the lock, not left for the next job.
      EXPECT_FALSE(fs::exists(file)) << what << ": the lock file goes with the lock";
      // The second lock is never released by hand. The final emptiness check requires that its
      // file goes when it is destroyed.
      EXPECT_EQ(second.take(output, why), OutputLock::State::Held) << what << ": released: " << why;
    }
    if (c.state == OutputLock::State::Busy) {
      // Removing a file another holder has locked would let a third process lock a new file, so a
      // Busy take leaves it.
      EXPECT_TRUE(fs::exists(file)) << what << ": another's lock file stays";
    }
    // Closed after all checks, so the lock stayed held throughout the Busy case.
    if (other >= 0) ::close(other);
  }
  // The busy case's lock file belongs to no OutputLock here, so it is removed by hand before the
  // emptiness check.
  fs::remove(lockNameBeside(at(dir, "busy.png")));
  EXPECT_TRUE(fs::is_empty(dir)) << "every lock file taken here is gone";
}

// ---- The image, its pass and the model in one set

// A job's files as the program writes them: the image and its coverage pass, then the model, then
// one commit. `beforeCommit` may spoil the set; false with the first failure.
bool writeJob(const std::string& image, const std::string& model, const std::function<void(FileSet&)>& beforeCommit,
              std::string& error) {
  // Image, coverage pass and model all join one set, and nothing is renamed before the single
  // commit at the end.
  FileSet set;
  ImageWriter writer;
  const ImageBuffers buffers = smallImage();
  const ImageShape shape{0, 0, buffers.width, buffers.height, buffers.width, buffers.height};
  const Quad quad;
  size_t skipped = 0;
  // Short-circuit order: a failing open stops the write, finish and model export, and the error
  // holds the first failure.
  if (!writer.open(set, image, 8, "", {Pass::Coverage}, buffers, shape, error) || !writer.write(buffers, error) ||
      !writer.finish(error) || !writeModelGlb(set, model, quad.mesh(), buffers, skipped, error))
    return false;
  // Runs after every temporary is finished, so the spoiling hits only the renames.
  if (beforeCommit) beforeCommit(set);
  return set.commit(error);
}

// The old image and pass are always present; an old model only in the case that removes its
// temporary.
TEST(FileSet, AModelThatCannotBeWrittenLeavesTheImagePassAndModelAsTheyWere) {
  const struct {
    const char* name;
    const char* model;                              // in the case's directory
    bool oldModel;                                  // an old model is there to keep
    std::function<void(const std::string&)> setUp;  // given the case's directory
    std::function<void(FileSet&)> beforeCommit;
    const char* removed;  // what beforeCommit removes on purpose
    const char* words;    // in the error
  } cases[] = {
      {"the model's directory does not exist", "gone/model.glb", false, nullptr, nullptr, "",
       "model.glb: cannot be written"},
      {"a directory has the model's name", "model.glb", false,
       [](const std::string& dir) { fs::create_directories(at(dir, "model.glb/inside")); }, nullptr, "",
       "model.glb: is a directory; no file of the set was changed"},
      {"the model's temporary vanishes before the renames", "model.glb", true, nullptr,
       [](FileSet& set) { fs::remove(set.temporary(set.count() - 1)); }, "",
       "model.glb: cannot be written"},
      {"the model's directory vanishes before the renames", "sub/model.glb", false,
       [](const std::string& dir) { fs::create_directories(at(dir, "sub")); },
       [](FileSet& set) { fs::remove_all(fs::path(set.final(set.count() - 1)).parent_path()); }, "sub",
       "model.glb: cannot be written"},
  };
  // Each case gets a freshly wiped directory with the old image and pass written again.
  for (const auto& c : cases) {
    const std::string dir = freshDir("job");
    spit(at(dir, "out.png"), "old image");
    spit(at(dir, "out.coverage.png"), "old pass");
    if (c.oldModel) spit(at(dir, c.model), "old model");
    if (c.setUp) c.setUp(dir);
    auto before = snapshot(dir);
    // "sub" is deleted by the case itself, so its entry is dropped from the expected snapshot.
    if (*c.removed) before.erase(at(dir, c.removed));
    std::string error;
    EXPECT_FALSE(writeJob(at(dir, "out.png"), at(dir, c.model), c.beforeCommit, error)) << c.name;
    EXPECT_TRUE(contains(error, c.words)) << c.name << ": " << error;
    // Only cases that spoil the set at commit must promise the rollback; the others may fail
    // earlier, before any rename.
    EXPECT_TRUE(!c.beforeCommit || contains(error, "no file of the set was changed")) << c.name << ": " << error;
    // Whether failing early or at commit, the old image, pass and model must all be unchanged.
    EXPECT_EQ(differences(before, snapshot(dir)), "") << c.name << ": the old image, pass and model must stay";
    EXPECT_TRUE(temporaries(dir).empty()) << c.name << ": temporary files left behind";
  }

  // Nothing in the way: the three files are replaced together.
  const std::string dir = freshDir("job");
  // An old model alone, so the success check sees it replaced by a real GLB.
  spit(at(dir, "model.glb"), "old model");
  std::string error;
  ASSERT_TRUE(writeJob(at(dir, "out.png"), at(dir, "model.glb"), nullptr, error)) << error;
  for (const char* name : {"out.png", "out.coverage.png", "model.glb"})
    EXPECT_TRUE(fs::file_size(at(dir, name)) > 16) << name;
  // The GLB magic in the first four bytes shows the old text was replaced.
  EXPECT_EQ(slurp(at(dir, "model.glb")).substr(0, 4), "glTF");
  EXPECT_TRUE(temporaries(dir).empty());
}

// ---- The tiles of a UDIM set in one set of files

// Two tiles, each an image and its coverage pass written by its own writer into one set, committed
// once after the last. `betweenTiles` runs before the second tile opens, `beforeCommit` before the
// commit; false with the first failure.
bool writeTiles(const std::string& dir, const std::function<void(const std::string&)>& betweenTiles,
                const std::function<void(FileSet&)>& beforeCommit, std::string& error) {
  // The set outlives both writers and ends up holding four files in order: the first tile's image
  // and pass, then the second's. The tile test's index 2 is the second tile's image.
  FileSet set;
  const ImageBuffers buffers = smallImage();
  const ImageShape shape{0, 0, buffers.width, buffers.height, buffers.width, buffers.height};
  for (const char* tile : {"tile.1001.png", "sub/tile.1002.png"}) {
    // Runs only before the second tile, after the first tile's files are already in the set.
    if (betweenTiles && std::string(tile) != "tile.1001.png") betweenTiles(dir);
    ImageWriter writer;
    if (!writer.open(set, at(dir, tile), 8, "", {Pass::Coverage}, buffers, shape, error) ||
        !writer.write(buffers, error) || !writer.finish(error))
      return false;
  }
  if (beforeCommit) beforeCommit(set);
  return set.commit(error);
}

// The snapshot without `spoiled` (paths in dir, with what lies under them).
Snapshot without(Snapshot files, const std::string& dir, const std::vector<std::string>& spoiled) {
  // Drops each spoiled path and everything below it. The added "/" keeps "sub" from matching a
  // sibling such as "subway". The snapshot is taken by value, so the caller's is untouched.
  for (const std::string& s : spoiled)
    std::erase_if(files, [&](const auto& f) { return f.first == at(dir, s) || f.first.starts_with(at(dir, s) + "/"); });
  return files;
}

// Both tile directories hold old files, so a failure in the second tile must also keep the first
// tile's old files.
TEST(FileSet, ATileThatFailsLeavesEveryTileOfTheSetAsItWas) {
  const char* files[] = {"tile.1001.png", "tile.1001.coverage.png", "sub/tile.1002.png", "sub/tile.1002.coverage.png"};
  const struct {
    const char* name;
    std::function<void(const std::string&)> betweenTiles;
    std::function<void(FileSet&)> beforeCommit;
    std::vector<std::string> spoiled;  // what the case changes on purpose
    const char* words;                 // in the error
  } cases[] = {
      {"the second tile's directory vanishes before it opens",
       [](const std::string& dir) { fs::remove_all(at(dir, "sub")); }, nullptr, {"sub"},
       "tile.1002.png: cannot be written"},
      {"a directory takes the second tile's name before the commit", nullptr,
       [](FileSet& set) {
         // Swaps the second tile's old image for a directory after both writers finished, so only
         // the commit meets it.
         fs::remove(set.final(2));
         fs::create_directories(set.final(2) + "/inside");
       },
       {"sub/tile.1002.png"}, "tile.1002.png: is a directory; no file of the set was changed"},
      {"the last temporary vanishes after the first tile's renames could start", nullptr,
       [](FileSet& set) { fs::remove(set.temporary(set.count() - 1)); }, {},
       "tile.1002.coverage.png: cannot be written"},
  };
  // Each case starts from old files whose content names the file, so any swap between files would
  // show.
  for (const auto& c : cases) {
    const std::string dir = freshDir("tiles");
    fs::create_directories(at(dir, "sub"));
    for (const char* f : files) spit(at(dir, f), std::string("old ") + f);
    // Paths a case changes on purpose are left out of both snapshots, and everything else must
    // match.
    const auto before = without(snapshot(dir), dir, c.spoiled);
    std::string error;
    EXPECT_FALSE(writeTiles(dir, c.betweenTiles, c.beforeCommit, error)) << c.name;
    EXPECT_TRUE(contains(error, c.words)) << c.name << ": " << error;
    EXPECT_EQ(differences(before, without(snapshot(dir), dir, c.spoiled)), "")
        << c.name << ": the old files must stay as they were";
    EXPECT_TRUE(temporaries(dir).empty()) << c.name << ": temporary files left behind";
  }

  // Nothing in the way: every file of both tiles is replaced.
  const std::string dir = freshDir("tiles");
  fs::create_directories(at(dir, "sub"));
  for (const char* f : files) spit(at(dir, f), "old");
  std::string error;
  ASSERT_TRUE(writeTiles(dir, nullptr, nullptr, error)) << error;
  for (const char* f : files) EXPECT_EQ(slurp(at(dir, f)).substr(1, 3), "PNG") << f;
  EXPECT_TRUE(temporaries(dir).empty());
}

// ---- Outputs against the job's inputs

const std::string kLongestName = std::string(251, 'n') + ".png", kTooLongName = std::string(252, 'n') + ".png";
// Namespace constants in one file are initialised in order, so the strings exist before their
// c_str pointers are taken.
const char* const kLongest = kLongestName.c_str();
const char* const kTooLong = kTooLongName.c_str();

// absent.png is an input that does not exist, and it must not make any output a problem.
TEST(CheckOutputs, ALinkToAnInputIsThatInputAndAMissingDirectoryIsNotWritable) {
  const std::string dir = freshDir("outputs");
  spit(at(dir, "scene.gltf"), "scene");
  spit(at(dir, "texture.png"), "texture");
  spit(at(dir, "old.png"), "an old output");
  // A hard link shares the texture's file, so writing hard.png would overwrite an input under
  // another name.
  fs::create_hard_link(at(dir, "texture.png"), at(dir, "hard.png"));
  // Writing through the symbolic link would replace the scene, so soft.png counts as that input.
  fs::create_symlink(at(dir, "scene.gltf"), at(dir, "soft.png"));
  fs::create_directories(at(dir, "folder.png"));
  const std::vector<std::string> inputs = {at(dir, "scene.gltf"), at(dir, "texture.png"), at(dir, "absent.png")};
  // Checking an input must not make it one: each job names its own.
  std::string error;
  // old.png is checked as an input here, yet must count as a free output below, since each job
  // names its own inputs.
  ASSERT_TRUE(checkInputFile(at(dir, "old.png"), error)) << error;

  const struct {
    const char* name;
    std::vector<std::string> files;  // in the directory
    std::vector<std::string> inputs;
    OutputProblem::Kind kind;
    const char* file;   // the file named
    const char* input;  // the input named
    const char* why;    // words of the reason
  } cases[] = {
      {"a hard link to the texture", {"new.png", "hard.png"}, inputs, OutputProblem::IsInput, "hard.png", "texture.png",
       ""},
      {"a symbolic link to the scene", {"soft.png"}, inputs, OutputProblem::IsInput, "soft.png", "scene.gltf", ""},
      {"the texture by another spelling", {"./texture.png"}, inputs, OutputProblem::IsInput, "./texture.png",
       "texture.png", ""},
      {"an input before a missing directory", {"gone/out.png", "texture.png"}, inputs, OutputProblem::IsInput,
       "texture.png", "texture.png", ""},
      {"a missing directory", {"out.png", "gone/out.png"}, inputs, OutputProblem::NotWritable, "gone/out.png", "",
       "does not exist"},
      {"a file where a directory should be", {"scene.gltf/out.png"}, {}, OutputProblem::NotWritable,
       "scene.gltf/out.png", "", "is a file, not a directory"},
      {"a directory with the output's name", {"folder.png"}, inputs, OutputProblem::NotWritable, "folder.png", "",
       "is a directory"},
      {"new files and an old output", {"out.png", "out.coverage.png", "old.png"}, inputs, OutputProblem::None, "", "",
       ""},
      {"an input of another job", {"texture.png"}, {at(dir, "scene.gltf")}, OutputProblem::None, "", "", ""},
      {"a name of 255 bytes", {kLongest}, inputs, OutputProblem::None, "", "", ""},
      {"a name of 256 bytes", {kTooLong}, inputs, OutputProblem::NotWritable, kTooLong, "",
       "its name has 256 bytes, more than the 255 a file name may have"},
  };
  // Outputs are given in the order listed. One case puts a missing directory first and still
  // expects the input problem, so an output that is an input is reported ahead of one that cannot
  // be written.
  for (const auto& c : cases) {
    std::vector<std::string> files;
    for (const std::string& f : c.files) files.push_back(at(dir, f));
    // Reports one problem with the file and input it concerns; None leaves both empty.
    const OutputProblem p = checkOutputs(files, c.inputs);
    EXPECT_EQ(p.kind, c.kind) << c.name << ": " << p.file << " / " << p.input << " / " << p.why;
    EXPECT_EQ(p.file, *c.file ? at(dir, c.file) : "") << c.name;
    EXPECT_EQ(p.input, *c.input ? at(dir, c.input) : "") << c.name;
    EXPECT_TRUE(contains(p.why, c.why)) << c.name << ": " << p.why;
    // The reason is phrased without the file's path, since the path is reported on its own.
    EXPECT_FALSE(!p.file.empty() && contains(p.why, p.file)) << c.name << ": the reason repeats the file: " << p.why;
  }
  // Checking writability may create probe files, and none may remain.
  EXPECT_TRUE(temporaries(dir).empty()) << "the probes of writability must not stay";
}

// ---- The model's framing

TEST(ModelExport, AGlbThroughASetHasAValidHeaderAndChunks) {
  // One quad with smallImage as its texture, written through a set like a real job.
  const std::string dir = freshDir("glb");
  const std::string path = at(dir, "model.glb");
  const Quad quad;
  std::string error;
  // Starts at 99 so the check below proves the export itself sets it, here to 0.
  size_t skipped = 99;
  FileSet set;
  ASSERT_TRUE(writeModelGlb(set, path, quad.mesh(), smallImage(), skipped, error)) << error;
  // Before the commit the model exists only as a temporary.
  EXPECT_FALSE(fs::exists(path)) << "the model appears only at the set's commit";
  ASSERT_TRUE(set.commit(error)) << error;
  EXPECT_EQ(skipped, 0u);
  const std::string bytes = slurp(path);
  // 28 bytes is the smallest file holding the 12-byte header and two 8-byte chunk headers.
  ASSERT_GE(bytes.size(), 28u);
  EXPECT_EQ(bytes.substr(0, 4), "glTF");
  EXPECT_EQ(u32At(bytes, 4), 2u) << "version";
  EXPECT_EQ(u32At(bytes, 8), bytes.size()) << "total length";
  const uint32_t jsonLength = u32At(bytes, 12);
  EXPECT_EQ(bytes.substr(16, 4), "JSON");
  // GLB chunks are padded to multiples of 4, so the binary chunk header starts aligned.
  EXPECT_EQ(jsonLength % 4, 0u);
  ASSERT_LE(20u + jsonLength + 8u, bytes.size());
  const std::string json = bytes.substr(20, jsonLength);
  EXPECT_TRUE(contains(json, "\"version\":\"2.0\"")) << json;
  const uint32_t binLength = u32At(bytes, 20 + jsonLength);
  // Built with an explicit length so the trailing NUL of the chunk type is part of the comparison.
  EXPECT_EQ(bytes.substr(24 + jsonLength, 4), std::string("BIN\0", 4));
  // Header, two chunk headers and both chunk lengths must add up to the whole file, leaving
  // nothing after it.
  EXPECT_EQ(28u + jsonLength + binLength, bytes.size()) << "the binary chunk ends the file";
  EXPECT_TRUE(temporaries(dir).empty());
}

// ---- The words of the checks: facts about the file, no command line

TEST(FormatProblem, SaysWhatIsWrongWithTheFileInItsOwnWords) {
  // The reason names the file, its format and the depths that format holds, and never a
  // command-line option.
  const struct {
    const char* path;
    int32_t bits;
    FormatProblem problem;
    const char* why;
  } cases[] = {
      {"out.jpg", 0, FormatProblem::Extension,
       "out.jpg: unsupported output format \".jpg\" (use .png, .tif, .tiff or .exr)"},
      {"out", 8, FormatProblem::Extension, "out: unsupported output format \"\" (use .png, .tif, .tiff or .exr)"},
      {"out.png", 32, FormatProblem::Bits, "out.png is png, which holds 8 or 16-bit channels"},
      {"out.tif", 12, FormatProblem::Bits, "out.tif is tiff, which holds 8 or 16 or 32-bit channels"},
      {"out.exr", 8, FormatProblem::Bits, "out.exr is openexr, which holds 32 or 16-bit channels"},
      {"out.PNG", 16, FormatProblem::None, ""},
      {"out.tiff", 32, FormatProblem::None, ""},
      {"out.exr", 0, FormatProblem::None, ""},
  };
  for (const auto& c : cases) {
    std::string why;
    // Extension matching ignores case (out.PNG passes), and 0 bits means the format's default: exr
    // passes at 0, while jpg is refused for its extension whatever the bits.
    EXPECT_EQ(formatProblem(c.path, c.bits, why), c.problem) << c.path << " at " << c.bits << " bits: " << why;
    EXPECT_EQ(why, c.why) << c.path << " at " << c.bits << " bits";
    std::string error;
    // checkFormat must agree with formatProblem, succeeding exactly when it finds no problem.
    EXPECT_EQ(checkFormat(c.path, c.bits, error), c.problem == FormatProblem::None) << c.path << " at " << c.bits;
  }

  // Holds a directory named like a model, to show a .glb path that is a directory is refused.
  const std::string dir = freshDir("model_path");
  fs::create_directories(at(dir, "folder.glb"));
  const struct {
    std::string path;
    bool ok;
    std::string error;
  } models[] = {
      {at(dir, "model.gltf"), false, at(dir, "model.gltf") + ": the model is written as glTF binary; name it NAME.glb"},
      {at(dir, "folder.glb"), false, at(dir, "folder.glb") + ": is a directory"},
      {at(dir, "gone/m.glb"), false, at(dir, "gone/m.glb") + ": directory " + at(dir, "gone") + " does not exist"},
      {at(dir, "model.GLB"), true, ""},
  };
  // A refused path gets the exact error text, and an accepted one leaves the error empty. The
  // ".GLB" case shows the model extension is matched without regard to case.
  for (const auto& m : models) {
    std::string error;
    EXPECT_EQ(checkModelPath(m.path, error), m.ok) << m.path << ": " << error;
    EXPECT_EQ(error, m.error) << m.path;
  }
}

}  // namespace
}  // namespace pryn::render
