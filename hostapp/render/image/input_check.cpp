#include "input_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pryn::render {

namespace {

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

// A number from a file such as /sys/fs/cgroup/memory.max; -1 for "max" or none.
int64_t numberIn(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word == "max") return -1;
  char* end = nullptr;
  const long long v = std::strtoll(word.c_str(), &end, 10);
  return *end == '\0' && v >= 0 ? static_cast<int64_t>(v) : -1;
}

// The headroom a cgroup leaves (v2 where the process's group is, else v1), or -1.
int64_t cgroupHeadroom() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line))
    if (line.rfind("0::", 0) == 0) {
      const std::string dir = "/sys/fs/cgroup" + line.substr(3);
      const int64_t limit = numberIn(dir + "/memory.max"), used = numberIn(dir + "/memory.current");
      if (limit >= 0 && used >= 0) return std::max<int64_t>(0, limit - used);
    }
  const int64_t limit = numberIn("/sys/fs/cgroup/memory/memory.limit_in_bytes");
  const int64_t used = numberIn("/sys/fs/cgroup/memory/memory.usage_in_bytes");
  // v1 reports "no limit" as a number near 2^63.
  if (limit >= 0 && used >= 0 && limit < (int64_t{1} << 60)) return std::max<int64_t>(0, limit - used);
  return -1;
}

std::string gigabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
  return text;
}

}  // namespace

bool checkInputFile(const std::string& path, std::string& error) {
  struct stat s;
  if (::stat(path.c_str(), &s) != 0) {
    error = path + ": " + (errno == ENOENT ? std::string("no such file") : std::strerror(errno));
    return false;
  }
  if (!S_ISREG(s.st_mode)) {
    error = path + ": not a regular file (" + kindOf(s.st_mode) + ")";
    return false;
  }
  return true;
}

bool imageFits(const std::string& name, int64_t width, int64_t height, int64_t bytesPerPixel, std::string& error) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) {
    error = name + ": image of " + size + " pixels, larger than the program reads (at most " +
            std::to_string(kMaxSide) + " a side and " + std::to_string(kMaxPixels) + " pixels in all)";
    return false;
  }
  const double need = static_cast<double>(width) * static_cast<double>(height) * static_cast<double>(bytesPerPixel);
  const int64_t available = availableMemory();
  if (available >= 0 && need > static_cast<double>(available)) {
    error = name + ": image of " + size + " pixels needs " + gigabytes(need) + " to read, and " +
            gigabytes(static_cast<double>(available)) + " of memory is available";
    return false;
  }
  return true;
}

const std::string* sameFileAs(const std::string& path, const std::vector<std::string>& inputs) {
  struct stat s;
  if (::stat(path.c_str(), &s) != 0) return nullptr;
  for (const std::string& input : inputs) {
    struct stat in;
    if (::stat(input.c_str(), &in) == 0 && in.st_dev == s.st_dev && in.st_ino == s.st_ino) return &input;
  }
  return nullptr;
}

int64_t availableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  int64_t available = -1;
  while (std::getline(meminfo, line))
    if (line.rfind("MemAvailable:", 0) == 0) {
      std::istringstream in(line.substr(13));
      int64_t kb = 0;
      if (in >> kb) available = kb * 1024;
    }
  const int64_t headroom = cgroupHeadroom();
  if (headroom >= 0) available = available < 0 ? headroom : std::min(available, headroom);
  return available;
}

}  // namespace pryn::render
