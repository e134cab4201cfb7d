#pragma once

// Files that appear whole or not at all. Each is written to a hidden temporary file beside its final
// name through a stream that checks every write, the flush to disk and the close; a set of files
// then replaces the old ones together, the old ones kept as backups until every rename succeeded.
// SIGINT, SIGTERM and SIGHUP remove the temporary files before the program exits with 128 + the signal.
// Before any work, checkOutputs tells whether the files of a set may be written at all.

#include <OpenImageIO/filesystem.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pryn::render {

// Installs the handlers of SIGINT, SIGTERM and SIGHUP that remove the registered temporary files; a
// signal the process was started ignoring stays ignored.
void installTempCleanup();

// The hidden temporary name beside `final` (".NAME.tmpPID-N"), unique within the process. When a
// name may be too long for that, NAME is cut and followed by a hash of itself, so that any legal
// name has a legal temporary.
std::string tempNameBeside(const std::string& final);

// The hidden lock file beside a job's main output (".NAME.pryn-lock", cut and hashed like a
// temporary's name when too long): the same name in every process.
std::string lockNameBeside(const std::string& output);

// The hidden record of the job that wrote an output (".NAME.pryn-job", cut and hashed likewise).
std::string recordNameBeside(const std::string& output);

// An advisory lock (flock) on the lock file beside a job's main output, so that two processes never
// write the same files at once: the second finds the lock taken and does not wait. The file is
// removed while the lock is still held (at release, or by the signal handlers), and a process that
// locked a file since removed tries again on the one now there, so that removing it races with no
// process that takes the lock this way. Closing the descriptor, also at exit, releases the lock.
class OutputLock {
 public:
  enum class State { Held, Busy, Failed };
  OutputLock() = default;
  ~OutputLock() { release(); }
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;

  // Takes the lock beside `output` without waiting: Held, Busy (another process holds it) or Failed
  // (`why` says why the lock file cannot be made or locked).
  State take(const std::string& output, std::string& why);
  // The lock file, once take was called.
  const std::string& path() const { return path_; }
  // Removes the lock file and releases the lock, when held.
  void release();

 private:
  std::string path_;
  int fd_ = -1;
  int slot_ = -1;
};

// A temporary file registered for removal by the signal handlers while it exists.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() { remove(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates the file (it must not exist) with the permissions of `like` when that exists; false with
  // the reason.
  bool create(const std::string& path, const std::string& like, std::string& error);
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Flushes to disk and closes; false with the reason (a full disk may only show here).
  bool finish(std::string& error);
  // Forgets the file once it is renamed away (and unregisters it).
  void release();
  // Closes, deletes and unregisters.
  void remove();

 private:
  std::string path_;
  int fd_ = -1;
  int slot_ = -1;
};

// An OpenImageIO output stream over a TempFile that records the first failed write: image writers
// (PNG's among them) do not all check what their stream returns.
class CheckedStream : public OIIO::Filesystem::IOProxy {
 public:
  explicit CheckedStream(TempFile& file) : IOProxy(file.path(), Write), file_(file) {}
  const char* proxytype() const override { return "pryn-checked"; }
  bool seek(int64_t offset) override;
  size_t write(const void* buf, size_t size) override;
  size_t pwrite(const void* buf, size_t size, int64_t offset) override;
  size_t size() const override { return static_cast<size_t>(size_); }
  // The first failure ("No space left on device" ...), or empty.
  const std::string& failure() const { return failure_; }

 private:
  TempFile& file_;
  std::mutex mutex_;  // pwrite may come from several threads
  int64_t size_ = 0;
  std::string failure_;
};

// Several output files written to temporaries, then renamed into place together: every file of one
// job (image, passes, model) goes through one set, so that none replaces its old file unless all do.
class FileSet {
 public:
  // Adds a file to write; returns its index.
  size_t add(const std::string& final);
  size_t count() const { return files_.size(); }
  const std::string& final(size_t i) const { return files_[i]->final; }
  const std::string& temporary(size_t i) const { return files_[i]->temp.path(); }
  // Creates the temporary of file i and its checked stream (which stays where it is as files are added).
  bool open(size_t i, std::string& error);
  CheckedStream& stream(size_t i) { return *files_[i]->stream; }
  // After the writer closed file i: the stream's failures, flush and close.
  bool finish(size_t i, std::string& error);
  // Renames every temporary onto its final name; when one rename fails, the files already replaced
  // get their old contents back (or are removed when they are new). A file that was not finished
  // whole refuses the set before any rename. False with the reason.
  bool commit(std::string& error);

 private:
  struct Entry {
    std::string final;
    TempFile temp;
    std::unique_ptr<CheckedStream> stream;
    bool whole = false;  // finished without a failure, not yet renamed
  };
  std::vector<std::unique_ptr<Entry>> files_;
};

// What stops a set of files from being written, found before any work.
struct OutputProblem {
  enum Kind {
    None,
    IsInput,     // `file` is the same file on disk as `input`: writing it would destroy an input
    NotWritable  // `file` cannot be created: `why` says why (without the file's name)
  } kind = None;
  std::string file, input, why;
};

// Checks the files to write against the files read (compared as files on disk, not as names: a hard
// or symbolic link to an input is that input), then that each can be created where it goes: an
// existing directory that takes new files under a name no longer than it allows. The first problem
// found, or None.
OutputProblem checkOutputs(const std::vector<std::string>& files, const std::vector<std::string>& inputs);

}  // namespace pryn::render
