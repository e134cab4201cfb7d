/*
 * Gives the scene tests a scratch folder per test under the system temp directory, and a standard
 * base64 encoder for glTF data URIs. ScratchDir builds its path from the running test's name and
 * the process id, clears and creates the folder when constructed, writes files into it, and
 * removes it when destroyed.
 */
#pragma once

// What the scene tests share: a scratch folder per test, and base64 for data URIs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace pryn::render::testing {

// A scratch folder of the running test, removed with it.
class ScratchDir {
 public:
  // Must be constructed while a test runs, since the name comes from the current test. The pid
  // keeps test processes running side by side apart, and remove_all clears what an earlier run
  // with the same name left behind.
  ScratchDir() {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    path_ = std::filesystem::temp_directory_path() / ("pryn-render-scene-" + test + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Copies would remove the same folder twice.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // `name` may hold subfolders, such as "maps/blue.ppm", which are created first. Binary mode
  // keeps the bytes as given. The returned full path is what importScenes is given.
  std::string write(const std::string& name, const std::string& text) const {
    const std::filesystem::path file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Packs each group of three bytes into 24 bits, padding a short last group with zero bytes. For k
// <= left it writes left + 1 digits, then '='. Example: one byte left gives two digits and "==".
// For 60 bytes there are 20 groups and 80 characters with no padding.
inline std::string base64(const std::string& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    uint32_t n = 0;
    for (size_t k = 0; k < 3; ++k) n = n << 8 | (k < left ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out += k <= left ? digits[n >> (18 - 6 * k) & 63] : '=';
  }
  return out;
}

}  // namespace pryn::render::testing
