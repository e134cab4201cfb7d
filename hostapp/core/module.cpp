#include "module.h"

#include <filesystem>

#include "host.h"
#include "module_file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace pryn::host {

Module::~Module() {
  close();
  unload();
}

bool Module::load(const std::string& path, std::string& error) {
  unload();
  // The loader would trust a damaged file's headers (and fault on a truncated one), and would look a
  // bare name up on the library search path.
  if (!moduleFileSound(path, error)) {
    error = path + ": cannot be loaded (" + error + ")";
    return false;
  }
  const std::string file = loaderPath(path);
#ifdef _WIN32
  HMODULE h = LoadLibraryA(file.c_str());
  if (!h) {
    error = path + ": cannot be loaded (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  auto entry = reinterpret_cast<C4D_MainFunction>(reinterpret_cast<void*>(GetProcAddress(h, "c4d_main")));
  handle_ = h;
#else
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    error = path + ": cannot be loaded (" + (why ? why : "unknown reason") + ")";
    return false;
  }
  auto entry = reinterpret_cast<C4D_MainFunction>(dlsym(h, "c4d_main"));
  handle_ = h;
#endif
  if (!entry) {
    error = path + ": not a plug-in module (no c4d_main)";
    unload();
    return false;
  }
  main_ = entry;
  path_ = path;
  return true;
}

void Module::unload() {
  if (!handle_) return;
#ifdef _WIN32
  FreeLibrary(static_cast<HMODULE>(handle_));
#else
  dlclose(handle_);
#endif
  handle_ = nullptr;
  main_ = nullptr;
}

int32_t Module::call(int32_t action, void* p1, void* p2, void* p3) const { return main_(action, p1, p2, p3); }

bool Module::start(std::string& error) {
  Host& host = Host::instance();
  // The module is handed its absolute path, as the host found it.
  std::error_code ec;
  const std::string absolute = std::filesystem::absolute(path_, ec).string();
  const int32_t opened = call(1, host.table(), nullptr, const_cast<char*>(absolute.c_str()));
  open_ = true;  // even a refused open is counted by the module and is balanced by a close
  if (opened != 1) {
    error = path_ + ": refused the host (answer " + std::to_string(opened) + "; host interface version " +
            std::to_string(host.version) + ")";
    return false;
  }
  if (call(6, reinterpret_cast<void*>(uintptr_t{1}), nullptr) != 1)
    host.message(path_ + ": resources not loaded; strings fall back to the default");
  if (call(2) != 1) {
    error = path_ + ": did not start (registration refused)";
    return false;
  }
  return true;
}

void Module::close() {
  if (!open_ || !main_) return;
  call(3);
  open_ = false;
}

}  // namespace pryn::host
