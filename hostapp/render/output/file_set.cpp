#include "file_set.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "input_check.h"

namespace pryn::render {

namespace {

// ---- The paths the signal handler removes. Slots come in chunks that are never freed, so that the
// handler reads only memory that stays; a slot's path belongs to whoever moves its state away from
// kActive (its owner freeing it, or the handler removing the file), so that neither frees what the
// other reads. Lock-free atomics, unlink() and _exit() only.

constexpr int kChunkSlots = 64;
constexpr int kChunks = 4096;  // 262144 files at once
enum Slot : int { kFree = 0, kTaken = 1, kActive = 2, kRemoving = 3 };

struct Chunk {
  std::atomic<int> state[kChunkSlots];
  std::atomic<char*> path[kChunkSlots];
};

std::atomic<Chunk*> g_chunks[kChunks];
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<char*>::is_always_lock_free,
              "the signal handler needs lock-free atomics");
volatile sig_atomic_t g_deferring = 0;  // set while a file set is being renamed into place
volatile sig_atomic_t g_pending = 0;    // the signal that came meanwhile

// Chunks are added in order, so the first missing one ends the table.
void removeRegistered() {
  for (int c = 0; c < kChunks; ++c) {
    Chunk* chunk = g_chunks[c].load();
    if (!chunk) return;
    for (int i = 0; i < kChunkSlots; ++i) {
      int expected = kActive;
      if (chunk->state[i].compare_exchange_strong(expected, kRemoving)) ::unlink(chunk->path[i].load());
    }
  }
}

extern "C" void onTerminate(int signo) {
  if (g_deferring) {  // a set half renamed is worse than a late exit: commit() exits when done
    g_pending = signo;
    return;
  }
  removeRegistered();
  ::_exit(128 + signo);
}

int registerPath(const std::string& path) {
  auto copy = std::make_unique<char[]>(path.size() + 1);
  std::memcpy(copy.get(), path.c_str(), path.size() + 1);
  for (int c = 0; c < kChunks; ++c) {
    Chunk* chunk = g_chunks[c].load();
    if (!chunk) {
      auto fresh = std::make_unique<Chunk>();
      if (g_chunks[c].compare_exchange_strong(chunk, fresh.get())) chunk = fresh.release();
    }
    for (int i = 0; i < kChunkSlots; ++i) {
      int expected = kFree;
      if (chunk->state[i].load() != kFree || !chunk->state[i].compare_exchange_strong(expected, kTaken)) continue;
      chunk->path[i].store(copy.release());
      chunk->state[i].store(kActive);
      return c * kChunkSlots + i;
    }
  }
  return -1;
}

// False when the handler has the path: the process is ending, and the file is the handler's.
bool unregisterPath(int slot) {
  if (slot < 0) return true;
  Chunk& chunk = *g_chunks[slot / kChunkSlots].load();
  const int i = slot % kChunkSlots;
  int expected = kActive;
  if (!chunk.state[i].compare_exchange_strong(expected, kTaken)) return false;
  char* path = chunk.path[i].exchange(nullptr);
  chunk.state[i].store(kFree);
  delete[] path;
  return true;
}

std::string reason(int error) { return std::strerror(error); }

namespace fs = std::filesystem;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The most bytes a file name may have in `dir` (255 on the usual file systems).
size_t nameMax(const fs::path& dir) {
  const long n = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : 255;
}

// FNV-1a: a short, stable digest of a name, the same in every process.
uint64_t nameHash(const std::string& name) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

// ".NAME" + suffix beside `final`. When that would be longer than a name may be, NAME is cut to a
// prefix (never inside a UTF-8 character) followed by its hash, so that a legal name never gets an
// illegal companion.
std::string hiddenBeside(const std::string& final, const std::string& suffix) {
  const fs::path path(final);
  const std::string name = path.filename().string();
  const size_t max = nameMax(path.parent_path());
  char hash[20] = "";
  size_t keep = name.size();
  if (1 + name.size() + suffix.size() > max) {
    std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(nameHash(name)));
    const size_t fixed = 1 + std::strlen(hash) + suffix.size();
    keep = max > fixed ? std::min(name.size(), max - fixed) : 0;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string hidden(1, '.');
  hidden.append(name, 0, keep).append(hash).append(suffix);
  return (path.parent_path() / hidden).string();
}

// The nearest existing ancestor of a path, or empty.
fs::path existingAncestor(fs::path p) {
  std::error_code ec;
  while (!p.empty() && !fs::exists(fs::symlink_status(p, ec))) {
    if (p == p.parent_path()) return {};
    p = p.parent_path();
  }
  return p;
}

// Why a file cannot be created at `path`; empty when it can (tried: the only sure test).
std::string notWritable(const std::string& path) {
  const fs::path file(path);
  std::error_code ec;
  if (fs::is_directory(file, ec)) return "is a directory";
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (!fs::is_directory(dir, ec)) {
    const fs::path found = existingAncestor(dir);
    if (!found.empty() && !fs::is_directory(found, ec)) return found.string() + " is a file, not a directory";
    return "directory " + dir.string() + " does not exist";
  }
  const size_t name = file.filename().string().size(), max = nameMax(dir);
  if (name > max)
    return "its name has " + std::to_string(name) + " bytes, more than the " + std::to_string(max) +
           " a file name may have";
  TempFile probe;
  std::string why;
  if (!probe.create(tempNameBeside((dir / file.filename()).string()), "", why))
    return "cannot write into " + dir.string() + " (" + why + ")";
  return "";
}

}  // namespace

void installTempCleanup() {
  struct sigaction action = {};
  action.sa_handler = onTerminate;
  sigemptyset(&action.sa_mask);
  for (int signo : kCleanupSignals) sigaddset(&action.sa_mask, signo);
  action.sa_flags = SA_RESTART;
  for (int signo : kCleanupSignals) {
    // A signal the caller ignores (nohup's SIGHUP, a background job's SIGINT) stays ignored.
    struct sigaction old = {};
    if (sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(signo, &action, nullptr);
  }
}

std::string tempNameBeside(const std::string& final) {
  static std::atomic<int> counter{0};
  return hiddenBeside(final, ".tmp" + std::to_string(::getpid()) + '-' + std::to_string(counter++));
}

std::string lockNameBeside(const std::string& output) { return hiddenBeside(output, ".pryn-lock"); }

std::string recordNameBeside(const std::string& output) { return hiddenBeside(output, ".pryn-job"); }

// ---- OutputLock

OutputLock::State OutputLock::take(const std::string& output, std::string& why) {
  release();
  path_ = lockNameBeside(output);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      why = reason(errno);
      return State::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EINTR) continue;
      if (error == EWOULDBLOCK) return State::Busy;
      why = reason(error);
      return State::Failed;
    }
    // The file its holder removed after this one opened it locks nothing: try the one there now.
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      fd_ = fd;
      slot_ = registerPath(path_);  // only now: the handler removes the file only while this process holds it
      return State::Held;
    }
    ::close(fd);
  }
  why = "the lock file keeps being replaced";
  return State::Failed;
}

void OutputLock::release() {
  if (fd_ < 0) return;
  const bool ours = unregisterPath(slot_);
  slot_ = -1;
  if (ours) ::unlink(path_.c_str());  // still held: a process that opened it finds it gone and tries anew
  ::close(fd_);
  fd_ = -1;
}

// ---- TempFile

bool TempFile::create(const std::string& path, const std::string& like, std::string& error) {
  remove();
  // Registered before it exists, so that no signal can leave it behind.
  slot_ = registerPath(path);
  if (slot_ < 0) {
    error = path + ": too many files at once";
    return false;
  }
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    error = reason(errno);
    unregisterPath(slot_);
    slot_ = -1;
    return false;
  }
  path_ = path;
  struct stat old;
  if (::stat(like.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd_, old.st_mode & 07777);
  return true;
}

bool TempFile::finish(std::string& error) {
  if (fd_ < 0) return true;
  const bool synced = ::fsync(fd_) == 0 || errno == EINVAL;  // EINVAL: a file system without fsync
  const int syncError = errno;
  const bool closed = ::close(fd_) == 0;
  const int closeError = errno;
  fd_ = -1;
  if (!synced) error = reason(syncError);
  else if (!closed) error = reason(closeError);
  return synced && closed;
}

void TempFile::release() {
  unregisterPath(slot_);
  slot_ = -1;
  path_.clear();
}

void TempFile::remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  release();
}

// ---- CheckedStream

bool CheckedStream::seek(int64_t offset) {
  if (offset < 0) return false;
  m_pos = offset;
  return true;
}

size_t CheckedStream::write(const void* buf, size_t size) {
  const size_t n = pwrite(buf, size, m_pos);
  m_pos += static_cast<int64_t>(n);
  return n;
}

size_t CheckedStream::pwrite(const void* buf, size_t size, int64_t offset) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(file_.fd(), p + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = n < 0 ? reason(errno) : "nothing written";
      std::lock_guard lock(mutex_);
      if (failure_.empty()) failure_ = why;
      break;
    }
    done += static_cast<size_t>(n);
  }
  std::lock_guard lock(mutex_);
  if (offset + static_cast<int64_t>(done) > size_) size_ = offset + static_cast<int64_t>(done);
  return done;
}

// ---- FileSet

size_t FileSet::add(const std::string& final) {
  files_.push_back(std::make_unique<Entry>());
  files_.back()->final = final;
  return files_.size() - 1;
}

bool FileSet::open(size_t i, std::string& error) {
  Entry& e = *files_[i];
  if (!e.temp.create(tempNameBeside(e.final), e.final, error)) {
    error = e.final + ": cannot be written (" + error + ")";
    return false;
  }
  e.stream = std::make_unique<CheckedStream>(e.temp);
  return true;
}

bool FileSet::finish(size_t i, std::string& error) {
  Entry& e = *files_[i];
  std::string why = e.stream ? e.stream->failure() : "";
  std::string closing;
  if (!e.temp.finish(closing) && why.empty()) why = closing;
  e.whole = why.empty();
  if (e.whole) return true;
  error = e.final + ": not written (" + why + "); any previous file of that name is left as it was";
  e.temp.remove();
  return false;
}

bool FileSet::commit(std::string& error) {
  g_deferring = 1;
  struct Step {
    std::string backup;  // the old file's second name while the set is replaced; empty when there was none
    bool movedAside = false;  // the old file was renamed to `backup` (no hard link possible)
    bool replaced = false;
  };
  std::vector<Step> steps(files_.size());
  for (const auto& f : files_) {
    struct stat old;
    std::string why;
    if (!f->whole) why = f->final + ": not written";
    else if (::lstat(f->final.c_str(), &old) == 0 && S_ISDIR(old.st_mode)) why = f->final + ": is a directory";
    if (why.empty()) continue;
    error = why + "; no file of the set was changed";
    for (const auto& g : files_) {
      g->temp.remove();
      g->whole = false;
    }
    g_deferring = 0;
    if (g_pending) onTerminate(g_pending);
    return false;
  }
  // Old files get a second name first: a hard link keeps the final name valid throughout.
  for (size_t i = 0; i < files_.size(); ++i) {
    struct stat old;
    if (::lstat(files_[i]->final.c_str(), &old) != 0) continue;
    steps[i].backup = tempNameBeside(files_[i]->final);
    if (::link(files_[i]->final.c_str(), steps[i].backup.c_str()) != 0) steps[i].movedAside = true;
  }
  bool ok = true;
  for (size_t i = 0; i < files_.size() && ok; ++i) {
    Entry& e = *files_[i];
    Step& s = steps[i];
    if (s.movedAside && ::rename(e.final.c_str(), s.backup.c_str()) != 0) {
      error = e.final + ": cannot be replaced (" + reason(errno) + ")";
      s.backup.clear();
      ok = false;
      break;
    }
    if (::rename(e.temp.path().c_str(), e.final.c_str()) != 0) {
      error = e.final + ": cannot be written (" + reason(errno) + ")";
      // The old file moved aside goes back; a hard-linked backup is removed below like the others.
      if (s.movedAside) {
        ::rename(s.backup.c_str(), e.final.c_str());
        s.backup.clear();
      }
      ok = false;
      break;
    }
    s.replaced = true;
    e.temp.release();
  }
  for (size_t i = 0; i < files_.size(); ++i) {
    Step& s = steps[i];
    if (!ok && s.replaced) {
      // Put the old file back, or remove the new one when there was none.
      if (!s.backup.empty()) ::rename(s.backup.c_str(), files_[i]->final.c_str());
      else ::unlink(files_[i]->final.c_str());
    } else if (!s.backup.empty()) {
      ::unlink(s.backup.c_str());
    }
    files_[i]->temp.remove();
    files_[i]->whole = false;
  }
  if (!ok) error += "; no file of the set was changed";
  g_deferring = 0;
  if (g_pending) onTerminate(g_pending);
  return ok;
}

OutputProblem checkOutputs(const std::vector<std::string>& files, const std::vector<std::string>& inputs) {
  for (const std::string& f : files)
    if (const std::string* same = sameFileAs(f, inputs)) return {OutputProblem::IsInput, f, *same, ""};
  for (const std::string& f : files)
    if (std::string why = notWritable(f); !why.empty()) return {OutputProblem::NotWritable, f, "", why};
  return {};
}

}  // namespace pryn::render
