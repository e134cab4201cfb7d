#pragma once

// Loads a plug-in module, finds its entry point, and runs the host's start-up and shut-down
// sequence through it.

#include <cstdint>
#include <string>

#include "c4d_os.h"

namespace pryn::host {

class Module {
 public:
  Module() = default;
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Loads the library and finds c4d_main; false with the reason in error.
  bool load(const std::string& path, std::string& error);
  // Unloads the library (without calling it).
  void unload();
  bool loaded() const { return handle_ != nullptr; }
  const std::string& path() const { return path_; }

  int32_t call(int32_t action, void* p1 = nullptr, void* p2 = nullptr, void* p3 = nullptr) const;

  // Open with the host's table and the module's path, message 1 (resources), start.
  // False with the reason when the module refuses the host or does not start.
  bool start(std::string& error);
  // The close action that balances start's open.
  void close();

 private:
  void* handle_ = nullptr;
  C4D_MainFunction main_ = nullptr;
  std::string path_;
  bool open_ = false;
};

}  // namespace pryn::host
