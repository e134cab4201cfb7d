// The module loader's checks before the system loader maps a file: truncated and damaged libraries,
// files that are not libraries, and bare names, each refused with its reason (not a crash in the
// loader), while the intact module still loads.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "module.h"
#include "module_file.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<char>;

Bytes readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is opened with trunc so that a shorter case never keeps the tail of a longer one
// written earlier to the same path. A failed ASSERT here ends only this helper, not the calling
// test.
void writeAll(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(b.data(), static_cast<std::streamsize>(b.size()));
  ASSERT_TRUE(out.good()) << p;
}

class ModuleFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs apart. Removing the directory first clears anything
    // left by an earlier run that stopped before TearDown.
    dir = fs::temp_directory_path() / ("pryn_module_file_test_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    module = readAll(PRYN_MODULE);
    // An empty read means PRYN_MODULE could not be opened. Stopping here keeps the cases below
    // from slicing a vector that is too short for their offsets.
    ASSERT_GT(module.size(), 4096u);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
  Bytes module;
};

// A little-endian field of an ELF64 file.
uint64_t get(const Bytes& b, size_t at, size_t size) {
  // Bytes are folded from the highest index down, so the first byte ends up least significant. For
  // example, bytes 0x34 0x12 with size 2 give 0x1234. b.at throws std::out_of_range for a field
  // past the end.
  uint64_t v = 0;
  for (size_t i = size; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b.at(at + i));
  return v;
}

// Where the last loaded segment's bytes end.
size_t loadedEnd(const Bytes& elf) {
  // ELF64 header fields: e_phoff at 32, e_phentsize at 54 and e_phnum at 56. In each program
  // header, p_type is at 0, p_offset at 8 and p_filesz at 32. A PT_LOAD segment at offset 0x1000
  // with 0x200 file bytes ends at 0x1200, and the largest such end is returned.
  const uint64_t phoff = get(elf, 32, 8), phentsize = get(elf, 54, 2), phnum = get(elf, 56, 2);
  uint64_t end = 0;
  for (uint64_t i = 0; i < phnum; ++i) {
    const size_t at = static_cast<size_t>(phoff + i * phentsize);
    if (get(elf, at, 4) == 1 /* PT_LOAD */) end = std::max(end, get(elf, at + 8, 8) + get(elf, at + 32, 8));
  }
  return static_cast<size_t>(end);
}

void put(Bytes& b, size_t at, uint64_t value, size_t size) {
  // A failed bound check returns from put with the bytes untouched. The case that needed the
  // change then fails on its expected reason.
  ASSERT_LE(at + size, b.size());
  for (size_t i = 0; i < size; ++i) b.at(at + i) = static_cast<char>((value >> (8 * i)) & 0xff);
}

TEST_F(ModuleFileTest, DamagedFilesAreRefusedWithTheirReason) {
  // e_ident[EI_CLASS] equal to 2 is ELFCLASS64. Every offset used by get, put and loadedEnd
  // assumes that layout.
  ASSERT_EQ(module[4], 2) << "the built module is expected to be a 64-bit ELF";
  struct Case {
    std::string name;
    Bytes bytes;
    std::string reason;
  };
  const auto cut = [&](size_t n) { return Bytes(module.begin(), module.begin() + static_cast<std::ptrdiff_t>(n)); };
  Bytes farHeaders = module;
  // The table offset is 2^40, so it starts far past any real file size.
  put(farHeaders, 32, uint64_t{1} << 40, 8);  // e_phoff far beyond the end
  Bytes farSections = module;
  // The section table starts 8 bytes before the end, inside the file, but cannot fit there.
  put(farSections, 40, module.size() - 8, 8);  // e_shoff: a table running off the end
  Bytes executable = module;
  put(executable, 16, 2, 2);  // e_type: an executable
  // 512 zero bytes with an "MZ" start are enough to be told apart from both ELF files and text.
  Bytes dll(512, '\0');
  dll[0] = 'M', dll[1] = 'Z';
  // Each reason is a substring of the error, not the whole message. The loaded-segment case drops
  // the last byte of the furthest PT_LOAD segment, so the message must name the byte where that
  // segment should end.
  const std::vector<Case> cases = {
      {"empty", {}, "empty file"},
      {"three bytes", cut(3), "not a library"},
      {"header cut short", cut(40), "ELF header is cut short"},
      {"program headers cut", cut(80), "program headers lie outside the file"},
      {"cut inside a loaded segment", cut(loadedEnd(module) - 1), "ends at byte " + std::to_string(loadedEnd(module))},
      {"cut in half", cut(module.size() / 2), "truncated"},
      {"last byte missing", cut(module.size() - 1), "outside the file"},
      {"program headers far away", farHeaders, "program headers lie outside the file"},
      {"section table off the end", farSections, "section headers lie outside the file"},
      {"an executable", executable, "not a shared library (ELF file type 2)"},
      {"a Windows DLL", dll, "a Windows DLL"},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, "not a library"},
  };
  // Every case reuses the same path, and writeAll truncates it. Each case also gets a fresh
  // Module.
  for (const Case& c : cases) {
    const fs::path file = dir / "damaged.so";
    writeAll(file, c.bytes);
    std::string error;
    pryn::host::Module m;
    EXPECT_FALSE(m.load(file.string(), error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": expected \"" << c.reason << "\" in: " << error;
    // Beyond its reason, every refusal must name the file it was given.
    EXPECT_NE(error.find(file.string()), std::string::npos) << c.name << ": the message names the file: " << error;
  }
}

TEST_F(ModuleFileTest, OnlyRegularFilesAreRead) {
  const fs::path fifo = dir / "fifo.so";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The four paths are a FIFO, a directory, a character device and a path that does not exist. The
  // missing path may give "no such file" instead of "not a regular file", so either is accepted.
  for (const fs::path& p : {fifo, dir, fs::path("/dev/zero"), dir / "missing.so"}) {
    std::string error;
    pryn::host::Module m;
    EXPECT_FALSE(m.load(p.string(), error)) << p;
    EXPECT_TRUE(error.find("not a regular file") != std::string::npos || error.find("no such file") != std::string::npos)
        << p << ": " << error;
  }
}

TEST_F(ModuleFileTest, TheIntactModuleLoads) {
  const fs::path copy = dir / "copy.so";
  writeAll(copy, module);
  std::string error;
  // The file check is run on its own first, so a failure is reported before the system loader is
  // reached.
  EXPECT_TRUE(pryn::host::moduleFileSound(copy.string(), error)) << error;
  pryn::host::Module m;
  EXPECT_TRUE(m.load(copy.string(), error)) << error;
}

TEST_F(ModuleFileTest, ABareNameIsAFileInTheCurrentDirectory) {
  writeAll(dir / "copy.so", module);
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  std::string error;
  pryn::host::Module here, system;
  const bool loaded = here.load("copy.so", error);
  // A library that the system's search path has, but the current directory does not.
  std::string systemError;
  const bool fromSearchPath = system.load("libm.so.6", systemError);
  // The working directory is restored before any check, so it never stays inside dir, which
  // TearDown deletes.
  fs::current_path(before);
  EXPECT_TRUE(loaded) << error;
  // libm.so.6 is on the library search path but not in dir. A bare name is therefore expected to
  // fail with "no such file".
  EXPECT_FALSE(fromSearchPath) << "a bare name was looked up on the library search path";
  EXPECT_NE(systemError.find("no such file"), std::string::npos) << systemError;
  // Only a name without a slash gets "./" in front. A relative path with a directory part and an
  // absolute path pass through unchanged.
  EXPECT_EQ(pryn::host::loaderPath("copy.so"), "./copy.so");
  EXPECT_EQ(pryn::host::loaderPath("lib/copy.so"), "lib/copy.so");
  EXPECT_EQ(pryn::host::loaderPath("/abs/copy.so"), "/abs/copy.so");
}

}  // namespace
