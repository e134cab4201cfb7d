#pragma once

// A scratch directory for fuzz targets that must hand files to the code under test.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace pryn::fuzz {

// One directory per process, removed at exit, so that runs leave nothing behind.
inline const std::filesystem::path& scratch(const char* target) {
  struct Directory {
    explicit Directory(const char* target) {
      path = std::filesystem::temp_directory_path() / (std::string("pryn_") + target + "_" + std::to_string(::getpid()));
      std::filesystem::remove_all(path);
      std::filesystem::create_directories(path);
    }
    ~Directory() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
  };
  static const Directory directory(target);
  return directory.path;
}

// Writes the file or stops the run: a fuzz input must never be lost silently.
inline void write(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    std::fprintf(stderr, "fuzz: cannot write %s\n", file.string().c_str());
    std::abort();
  }
}

}  // namespace pryn::fuzz
