#pragma once

// One job of the program, a command line's worth of settings: the module loaded, the scene imported,
// the plan resolved and checked, then each UDIM tile rendered band by band into its files. The module
// and the last job's scene are shared with the process's next jobs (a batch).

#include <memory>
#include <string>
#include <vector>

#include "module.h"
#include "scene_import.h"
#include "settings.h"
#include "tracer.h"

namespace pryn::render {

// The host console and the host's own messages, echoed on stderr as they come.
class Console {
 public:
  void flush(bool show);

 private:
  size_t printed_ = 0, messages_ = 0;
};

// Imported scene files with their ray tracing structure, kept for the next job on the same files.
struct LoadedScene {
  std::vector<std::string> paths;
  std::string textureSpace;  // the input colour space: textures are decoded as they are imported
  ImportedScene scene;
  Tracer tracer;
  bool imported = false, built = false;
  bool stale = false;  // an import or build failed or was cut short: the next job starts afresh
};

// What the jobs of one process share. Members go in reverse order of their end: the scene's
// document (whose video posts call into the module) ends before the module.
struct Shared {
  Console console;
  host::Module module;
  std::string modulePath;
  std::unique_ptr<LoadedScene> loaded;

  // The scene of these files: the last job's when it is the same, else a new one to fill.
  LoadedScene& sceneFor(const std::vector<std::string>& paths, const std::string& textureSpace);
};

// Renders one job; returns its exit code. Messages are printed as they come.
int runJob(Shared& shared, const Settings& settings);

}  // namespace pryn::render
