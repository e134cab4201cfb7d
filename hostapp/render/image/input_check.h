#pragma once

// Checks on the files the program reads, before it reads them: only regular files (a device or a
// pipe would never end), images within a pixel budget and the memory there is, read from their
// header before any pixel is decoded. Nothing is remembered: each job names its own inputs.

#include <cstdint>
#include <string>
#include <vector>

namespace pryn::render {

// The largest image the program reads or writes: 65536 pixels a side, 2^28 pixels in all.
constexpr int64_t kMaxSide = 65536;
constexpr int64_t kMaxPixels = int64_t{1} << 28;

// True for an existing regular file (symbolic links followed); otherwise false with
// "PATH: no such file" or "PATH: not a regular file (a device ...)".
bool checkInputFile(const std::string& path, std::string& error);

// True when an image of that size can be decoded: within the budget above and within the memory
// available for `bytesPerPixel`; otherwise false with a message that gives its size.
bool imageFits(const std::string& name, int64_t width, int64_t height, int64_t bytesPerPixel, std::string& error);

// The first of `inputs` that is the same file on disk as `path` (device and inode, whatever name
// either goes by), or null when none is or `path` does not exist.
const std::string* sameFileAs(const std::string& path, const std::vector<std::string>& inputs);

// Memory the program may still take: MemAvailable of /proc/meminfo, lowered by the limits of the
// process's control groups (cgroupHeadroom); -1 when unknown.
int64_t availableMemory();

// Where the process's control groups and their mounts are listed; the defaults are the process's own.
struct CgroupFiles {
  std::string groups = "/proc/self/cgroup";
  std::string mounts = "/proc/self/mountinfo";
};

// The memory the process's control groups leave it, -1 when none sets a limit: of its own group and
// every group above it (a cluster job's limit may sit on the job's group, a step's or a task's),
// the least of limit minus usage. cgroup v2: memory.max and memory.current in the unified hierarchy;
// v1: memory.limit_in_bytes and memory.usage_in_bytes in the memory controller's. The groups are found
// where /proc/self/mountinfo says their hierarchies are mounted, else under /sys/fs/cgroup.
int64_t cgroupHeadroom(const CgroupFiles& files = {});

}  // namespace pryn::render
