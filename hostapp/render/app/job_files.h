#pragma once

// The files the jobs of a batch read and write, and the first file that one job writes while
// another reads or writes it too: found before any job runs, whatever names the files go by, so that
// no order of the jobs (or of a cluster's tasks) destroys a file a job needs.

#include <cstdint>
#include <string>
#include <vector>

#include "settings.h"

namespace pryn::render {

// The batch itself, as a reader of its manifest.
inline constexpr int32_t kTheBatch = -1;

// A file a job reads or writes, as its settings name it.
struct FileUse {
  int32_t job = 0;  // or kTheBatch
  bool writes = false;
  std::string path;
  std::string role;  // what a read file is to its reader, for messages: "a scene file" ...
};

// What a job reads (its scene files, its views' photos) and writes (the image, its passes, the model).
// With --udim the written names hold the UDIM token: each stands for every tile file it may name.
std::vector<FileUse> fileUses(int32_t job, const Settings& settings);

// The first file that one use writes and another reads (in any job, its own too), or that two jobs
// write; a message that names the jobs and the file, or empty. Existing files are compared as files
// on disk (device and inode), others by their paths with the existing folders' symbolic links
// resolved and ".." folded; a UDIM name matches every name it may have as a tile.
std::string firstClash(const std::vector<FileUse>& uses);

// A name as compared: with `udim`, each "<UDIM>" stands for a tile number (4 to 10 digits, no
// leading zero: 1001 and up).
struct FileName {
  std::string path;
  bool udim = false;
};

// Whether two names may be the same name. Conservative where one name holds several tokens: they
// are matched as if each could be a different number.
bool mayNameOneFile(const FileName& a, const FileName& b);

}  // namespace pryn::render
