#include <assimp/DefaultIOSystem.h>

#include <algorithm>

#include "import_context.h"
#include "input_check.h"

namespace pryn::render {
namespace import {

namespace fs = std::filesystem;

namespace {

// The path with symbolic links and ".." resolved as far as it exists, the rest as written; empty
// when it cannot be resolved.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return {};
  if (!r.has_filename() && r.has_parent_path() && r != r.root_path()) r = r.parent_path();  // "dir/"
  return r;
}

bool within(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f)
    if (f == file.end() || *f != *d) return false;
  return true;
}

}  // namespace

FileGuard::FileGuard(const fs::path& scene, const std::vector<std::string>& folders) : scene_(scene), given_(folders) {
  for (const std::string& f : folders) folders_.push_back(resolved(f));
}

bool FileGuard::inside(const fs::path& file) const {
  if (folders_.empty()) return true;
  const fs::path r = resolved(file);
  if (r.empty()) return false;
  return std::any_of(folders_.begin(), folders_.end(),
                     [&](const fs::path& folder) { return !folder.empty() && within(r, folder); });
}

bool FileGuard::isScene(const fs::path& file) const {
  std::error_code ec;
  return fs::equivalent(file, scene_, ec);
}

std::string FileGuard::folderList() const {
  std::string list;
  for (const std::string& f : given_) list += (list.empty() ? "" : ", ") + f;
  return list;
}

std::string FileGuard::refusal(const fs::path& file, const std::string& what) const {
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    std::string why;
    checkInputFile(file.string(), why);  // "FILE: not a regular file (a named pipe)"
    return (what.empty() ? "" : what + ": ") + why;
  }
  if (inside(file)) return "";
  const fs::path r = resolved(file);
  std::string where = file.string();
  if (!r.empty() && r != file) where += " (" + r.string() + ")";
  return (what.empty() ? "" : what + ": ") + where + " lies outside the confined folders (" + folderList() + ")";
}

namespace {

// The importer's file system, opening only what the guard allows: every file a format's reader
// looks for or opens besides the scene file, whatever the format, is checked first.
class GuardedIo : public Assimp::DefaultIOSystem {
 public:
  GuardedIo(const FileGuard& guard, ImportedScene& scene, std::string& refusal)
      : guard_(guard), scene_(scene), refusal_(refusal) {}

  Assimp::IOStream* Open(const char* file, const char* mode) override {
    if (!file || !refusal_.empty()) return nullptr;
    if (!guard_.isScene(file)) {
      if (std::string why = guard_.refusal(file, ""); !why.empty()) {
        refusal_ = why;
        return nullptr;
      }
      noteNamed(scene_, file);
    }
    return DefaultIOSystem::Open(file, mode);
  }

  // The default opens the file to see whether it exists, which waits for a pipe's writer for ever.
  bool Exists(const char* file) const override {
    if (!file) return false;
    if (guard_.isScene(file)) return DefaultIOSystem::Exists(file);
    std::error_code ec;
    if (!fs::exists(file, ec)) return false;
    if (std::string why = guard_.refusal(file, ""); !why.empty()) {
      if (refusal_.empty()) refusal_ = why;
      return false;
    }
    return true;
  }

 private:
  const FileGuard& guard_;
  ImportedScene& scene_;
  std::string& refusal_;
};

}  // namespace

Assimp::IOSystem* guardedIo(const FileGuard& guard, ImportedScene& scene, std::string& refusal) {
  return new GuardedIo(guard, scene, refusal);
}

void noteNamed(ImportedScene& scene, const std::string& path) {
  if (std::find(scene.namedFiles.begin(), scene.namedFiles.end(), path) == scene.namedFiles.end())
    scene.namedFiles.push_back(path);
}

}  // namespace import

bool namedFilesInside(const ImportedScene& scene, const std::vector<std::string>& folders, std::string& error) {
  const import::FileGuard guard({}, folders);
  for (const std::string& file : scene.namedFiles)
    if (!guard.inside(file)) {
      error = "the scene names " + file + ", which lies outside the confined folders (" + guard.folderList() + ")";
      return false;
    }
  return true;
}

}  // namespace pryn::render
