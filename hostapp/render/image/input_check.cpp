/*
 * Checks an input before it is read. stat decides whether the path exists and is a regular file. A
 * header's size is held to a side and pixel budget and to the memory available. Device plus inode
 * tell whether a path is the same file as one of the inputs. Available memory is MemAvailable from
 * /proc/meminfo, lowered by cgroup headroom: hierarchies come from mountinfo, each group in
 * /proc/self/cgroup is placed below its hierarchy's mount point, and limit minus usage is taken at
 * every level up to that mount point, with the least winning.
 */
#include "input_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <sstream>
#include <vector>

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
  // Example: "max" or an empty file gives -1, and "2147483648" gives that number. "12k" gives -1,
  // because strtoll must consume the whole word.
  if (!(in >> word) || word == "max") return -1;
  char* end = nullptr;
  const long long v = std::strtoll(word.c_str(), &end, 10);
  return *end == '\0' && v >= 0 ? static_cast<int64_t>(v) : -1;
}

// A mounted cgroup hierarchy: the group at its root, and where it is mounted.
struct Hierarchy {
  std::string root, mountPoint;
};

// mountinfo's escapes ("\040" for a blank) undone.
std::string unescaped(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](size_t k) { return k < field.size() && field[k] >= '0' && field[k] <= '7'; };
    // Only a backslash followed by three octal digits is an escape: "a\040b" becomes "a b". A
    // shorter sequence is copied as it is.
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool hasWord(const std::string& list, const std::string& word) {
  std::istringstream in(list);
  for (std::string w; std::getline(in, w, ',');)
    if (w == word) return true;
  return false;
}

// The unified (v2) hierarchy and v1's memory hierarchy, as mountinfo lists them.
void findHierarchies(const std::string& mountinfo, Hierarchy& v2, Hierarchy& v1) {
  std::ifstream in(mountinfo);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    const auto dash = std::find(f.begin(), f.end(), "-");
    // A line needs fields 3 and 4 (root and mount point) before the "-" separator, and type,
    // source and super options after it; anything shorter is skipped.
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    const std::string& type = dash[1];
    std::filesystem::path mountPoint = std::filesystem::path(unescaped(f[4])).lexically_normal();
    // lexically_normal keeps a trailing separator as an empty filename, so "/sys/fs/cgroup/"
    // becomes "/sys/fs/cgroup" and compares equal to the folders headroomUp walks; "/" stays as it
    // is.
    if (!mountPoint.has_filename() && mountPoint.has_relative_path()) mountPoint = mountPoint.parent_path();  // "dir/"
    const Hierarchy h{unescaped(f[3]), mountPoint.string()};
    if (type == "cgroup2" && v2.mountPoint.empty()) v2 = h;
    // For v1, only a hierarchy whose super options list the memory controller counts. The first
    // match of each kind wins.
    if (type == "cgroup" && hasWord(dash[3], "memory") && v1.mountPoint.empty()) v1 = h;
  }
}

// The folder of a group: its path below the hierarchy's root, under the mount point. A group outside
// what is mounted (a container that sees only its own group) is the mount point's.
std::filesystem::path groupFolder(const Hierarchy& h, const std::string& group) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(h.root).lexically_normal(), path = fs::path(group).lexically_normal();
  // Example: root "/" and group "/job/step" give mountPoint/job/step. Root "/docker/abc" with
  // group "/docker/abc" gives ".". Group "/" under that root gives "../..", which falls back to
  // the mount point.
  const fs::path below = path.lexically_relative(root);
  if (below.empty() || *below.begin() == "..") return h.mountPoint;
  return below == "." ? fs::path(h.mountPoint) : fs::path(h.mountPoint) / below;
}

// The least headroom from the group's folder up to the mount point; -1 when no level sets a limit.
int64_t headroomUp(const std::filesystem::path& folder, const std::filesystem::path& top, const char* limitFile,
                   const char* usageFile) {
  int64_t least = -1;
  for (std::filesystem::path dir = folder;; dir = dir.parent_path()) {
    const int64_t limit = numberIn((dir / limitFile).string()), used = numberIn((dir / usageFile).string());
    // v1 reports "no limit" as a number near 2^63.
    if (limit >= 0 && limit < (int64_t{1} << 60) && used >= 0) {
      // Usage above the limit counts as no room, not as a negative value.
      const int64_t room = std::max<int64_t>(0, limit - used);
      least = least < 0 ? room : std::min(least, room);
    }
    // Stops after the mount point itself, or at the filesystem root or an empty path, so a folder
    // outside top still ends.
    if (dir == top || !dir.has_relative_path() || dir == dir.parent_path()) break;
  }
  return least;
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
  // The side checks come first, so the product is only formed for sides of at most 65536; it stays
  // within 2^32, far inside int64_t.
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) {
    error = name + ": image of " + size + " pixels, larger than the program reads (at most " +
            std::to_string(kMaxSide) + " a side and " + std::to_string(kMaxPixels) + " pixels in all)";
    return false;
  }
  // Computed in double so a large bytesPerPixel cannot overflow; an unknown available memory (-1)
  // skips this test.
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
    // Matching device and inode see through hard links, symbolic links and differing relative
    // names. An input that cannot be stat'ed is passed over.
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
      // 13 is the length of "MemAvailable:". The value is in kB, so 8,000,000 kB yields
      // 8,192,000,000 bytes.
      std::istringstream in(line.substr(13));
      int64_t kb = 0;
      if (in >> kb) available = kb * 1024;
    }
  const int64_t headroom = cgroupHeadroom();
  if (headroom >= 0) available = available < 0 ? headroom : std::min(available, headroom);
  return available;
}

int64_t cgroupHeadroom(const CgroupFiles& files) {
  Hierarchy v2, v1;
  findHierarchies(files.mounts, v2, v1);
  // Used only when mountinfo lists neither hierarchy, for example when it cannot be opened.
  if (v2.mountPoint.empty() && v1.mountPoint.empty()) {  // no mountinfo: the usual places
    v2 = {"/", "/sys/fs/cgroup"};
    v1 = {"/", "/sys/fs/cgroup/memory"};
  }
  int64_t least = -1;
  const auto take = [&](int64_t room) {
    if (room >= 0) least = least < 0 ? room : std::min(least, room);
  };
  std::ifstream groups(files.groups);
  for (std::string line; std::getline(groups, line);) {
    // "ID:CONTROLLERS:PATH"; v2's line is "0::PATH".
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    // Example: "0::/user.slice/job" gives id "0", no controllers and path "/user.slice/job";
    // "4:memory:/job" gives controllers "memory".
    const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (id == "0" && controllers.empty() && !v2.mountPoint.empty())
      take(headroomUp(groupFolder(v2, path), v2.mountPoint, "memory.max", "memory.current"));
    else if (hasWord(controllers, "memory") && !v1.mountPoint.empty())
      take(headroomUp(groupFolder(v1, path), v1.mountPoint, "memory.limit_in_bytes", "memory.usage_in_bytes"));
  }
  return least;
}

}  // namespace pryn::render
