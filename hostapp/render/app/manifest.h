#pragma once

// Batch manifests (--batch): JSON jobs whose keys are the settings' long names, read through the settings table.

#include <cstdint>
#include <string>
#include <vector>

#include "settings.h"

namespace pryn::render {

// A job of a manifest: its place in the list and its checked settings, paths resolved.
struct BatchJob {
  int32_t index = 0;
  Settings options;
};

// The whole text of a regular file; false with the reason ("PATH: not a regular file (a named pipe)").
// A pipe or a device is refused before it is read: a pipe would block until someone writes to it.
bool readRegularFile(const std::string& path, std::string& text, std::string& error);

// Reads a manifest and checks every job as the command line is checked; the command line's
// --module, --threads and --quiet apply to every job that does not set them. Relative paths are
// relative to the manifest's directory. False with a message that names the manifest, the job and the key.
bool readManifest(const std::string& path, const Settings& commandLine, std::vector<BatchJob>& jobs,
                  std::string& error);

}  // namespace pryn::render
