// pryn-render: the stand-in host's command-line renderer. Reads the settings (a command line, or a
// batch manifest of jobs), then renders each job: the pryn module loaded, the scene imported, the
// projection lens put into the render settings (with --object) and the image and its passes written.

#include <cstdio>
#include <exception>
#include <new>

#include "batch.h"
#include "exit_codes.h"
#include "file_set.h"
#include "job.h"
#include "settings.h"

namespace pryn::render {

int runAll(int argc, char** argv) {
  Settings settings;
  int exitCode = kExitOk;
  if (!parseSettings(argc, argv, settings, exitCode)) return exitCode;
  installTempCleanup();
  Shared shared;
  if (!settings.batch.empty()) return runBatch(settings, [&](const Settings& job) { return runJob(shared, job); });
  return runJob(shared, settings);
}

}  // namespace pryn::render

int main(int argc, char** argv) {
  try {
    return pryn::render::runAll(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "pryn-render: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pryn-render: internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "pryn-render: internal error\n");
  }
  return pryn::render::kExitInternal;
}
