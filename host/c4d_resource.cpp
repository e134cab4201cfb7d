/*
 * Holds the module's single resource set and its location. Init loads from the directory that
 * GeGetPluginResourcePath derives from the stored module path, and LoadString falls back to the
 * host's default string while nothing is loaded.
 */
#include "c4d_resource.h"

GeResource resource;
Filename* path_storage = nullptr;

GeResource::~GeResource() { Free(); }

Bool GeResource::Init() {
  const Filename dir = GeGetPluginResourcePath();
  releaseArg_ = 1;
  if (!directory_) {
    directory_ = NewObjClear<Filename>(dir);
    if (!directory_) return false;
  }
  if (attempted_) return handle_ != nullptr;
  handle_ = C4DOS->resources.Load(directory_->GetString());
  attempted_ = 1;
  return handle_ != nullptr;
}

void GeResource::Free() {
  if (handle_) {
    C4DOS->resources.Free(handle_, releaseArg_);
    handle_ = nullptr;
  }
  DeleteObj(directory_);
}

const char* GeResource::LoadString(Int32 id) const {
  return handle_ ? C4DOS->resources.LoadString(handle_, id) : C4DOS->resources.DefaultString();
}

Filename GeGetStartupPath() { return Filename(C4DOS->paths.GetStartupPath()); }

Filename GeGetPluginResourcePath() {
  // Without a stored path the module directory is empty, and joining "res" onto it yields the bare
  // relative "res".
  const Filename moduleDir = path_storage ? path_storage->GetDirectory() : Filename();
  // A module placed directly in a folder of the start-up directory keeps its resources centrally.
  if (path_storage && moduleDir.GetDirectory() == GeGetStartupPath()) {
    // With start-up directory "/h" and module "/h/plugins/pryn.so", the module directory's parent
    // is "/h", so the result is "/h/resource/modules/pryn"; a module elsewhere, in a directory
    // "/x", gets "/x/res".
    Filename bare = *path_storage;
    bare.ClearSuffixComplete();
    return GeGetStartupPath() + Filename("resource") + Filename("modules") + bare.GetFileString();
  }
  return moduleDir + Filename("res");
}

const char* GeLoadString(Int32 id) { return resource.LoadString(id); }

void FreeResource() { resource.Free(); }
