#pragma once

// The module's resources: where they lie, loading them once, string lookup, release.

#include "c4d_filename.h"

class GeResource {
 public:
  GeResource() = default;
  ~GeResource();
  GeResource(const GeResource&) = delete;
  GeResource& operator=(const GeResource&) = delete;

  // Loads the resource directory on the first call; later calls answer as that attempt did.
  Bool Init();
  void Free();
  C4D_Resource* handle() const { return handle_; }
  const char* LoadString(Int32 id) const;

 private:
  C4D_Resource* handle_ = nullptr;
  Int32 attempted_ = 0;
  Filename* directory_ = nullptr;
  Int32 releaseArg_ = 0;
};

extern GeResource resource;

// The module's own path, copied at the first open; null when unknown.
extern Filename* path_storage;

Filename GeGetPluginResourcePath();
Filename GeGetStartupPath();
// The string with that id from the module's resources, or the host's default string.
const char* GeLoadString(Int32 id);
void FreeResource();
