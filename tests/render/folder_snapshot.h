#pragma once

// What a folder holds, to show that a refused or failed run changed nothing and left no temporary.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace pryn::render::folder {

using Snapshot = std::map<std::string, std::string>;

// Every regular file under dir with its contents; other entries by kind.
inline Snapshot snapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  Snapshot files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const fs::file_status s = fs::symlink_status(e.path());
    std::string content = fs::is_directory(s) ? "<dir>" : "<special>";
    if (fs::is_regular_file(s)) {
      std::ifstream in(e.path(), std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    files[e.path().string()] = content;
  }
  return files;
}

// The entries removed, changed and added between two snapshots, a line each; empty when none.
inline std::string differences(const Snapshot& before, const Snapshot& after) {
  std::string d;
  for (const auto& [name, content] : before)
    if (!after.count(name)) d += "  removed " + name + "\n";
    else if (after.at(name) != content) d += "  changed " + name + "\n";
  for (const auto& [name, content] : after)
    if (!before.count(name)) d += "  added " + name + "\n";
  return d;
}

// The temporary files (".NAME.tmp...") under dir.
inline std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".tmp") != std::string::npos) found.push_back(e.path().string());
  return found;
}

}  // namespace pryn::render::folder
