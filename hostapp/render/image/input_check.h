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

// Memory the program may still take: MemAvailable of /proc/meminfo, lowered by a cgroup limit;
// -1 when unknown.
int64_t availableMemory();

}  // namespace pryn::render
