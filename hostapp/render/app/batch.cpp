#include "batch.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <new>

#include "exit_codes.h"
#include "file_set.h"
#include "image_writer.h"
#include "job_files.h"
#include "progress.h"

namespace pryn::render {

namespace fs = std::filesystem;

namespace {

using nlohmann::json;

// A file's size and modification time in nanoseconds, or null when it is not there.
json stamp(const std::string& path) {
  struct stat s;
  if (::stat(path.c_str(), &s) != 0) return nullptr;
  return {static_cast<int64_t>(s.st_size), int64_t{s.st_mtim.tv_sec} * 1'000'000'000 + s.st_mtim.tv_nsec};
}

// A path as a record holds it: absolute, so that the same job run from another folder (a command line's
// relative names, a batch's resolved ones) finds it; empty stays empty.
std::string absolute(const std::string& path) {
  std::error_code ec;
  const fs::path full = path.empty() ? fs::path() : fs::absolute(path, ec);
  return ec ? path : full.lexically_normal().string();
}

std::vector<std::string> absolute(std::vector<std::string> paths) {
  for (std::string& p : paths) p = absolute(p);
  return paths;
}

// Files with their stamps: [[path, [size, time]], ...].
json stamped(const std::vector<std::string>& paths) {
  json files = json::array();
  for (const std::string& p : absolute(paths)) files.push_back({p, stamp(p)});
  return files;
}

// Whether each file still has its stamp, and none is dated after now.
bool unchanged(const json& files) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  for (const json& f : files) {
    const json is = stamp(f.at(0).get<std::string>());
    if (is != f.at(1) || is.is_null() || is.at(1).get<int64_t>() > now) return false;
  }
  return true;
}

std::string recordPath(const std::string& output) { return recordNameBeside(output); }

// The files the settings name as written; a UDIM set's tiles as found beside its name.
std::vector<std::string> namedOutputs(const Settings& job) {
  std::vector<std::string> files = outputFiles(job.output, job.passes);
  if (!job.exportModel.empty()) files.push_back(job.exportModel);
  if (!job.udim) return files;
  std::vector<std::string> tiles;
  std::error_code ec;
  const fs::path folder = fs::path(job.output).parent_path();
  for (const fs::directory_entry& e : fs::directory_iterator(folder.empty() ? "." : folder, ec))
    for (const std::string& pattern : files)
      if (mayNameOneFile({pattern, true}, {(folder / e.path().filename()).string(), false}))
        tiles.push_back((folder / e.path().filename()).string());
  return tiles;
}

// Writes the text to a temporary beside `path`, then renames it into place.
bool writeBeside(const std::string& path, const std::string& text, std::string& error) {
  TempFile temp;
  std::string why;
  bool ok = temp.create(tempNameBeside(path), path, why);
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(temp.fd(), text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) why = std::strerror(errno), ok = false;
    if (n > 0) done += static_cast<size_t>(n);
  }
  ok = ok && temp.finish(why);
  if (ok && ::rename(temp.path().c_str(), path.c_str()) != 0) why = std::strerror(errno), ok = false;
  if (ok) temp.release();
  if (!ok) error = path + ": not written (" + why + ")";
  return ok;
}

}  // namespace

std::string jobFingerprint(const Settings& s) {
  json views = json::array(), passes = json::array();
  std::vector<std::string> inputs = s.scenes;
  for (const ViewSpec& v : s.views) {
    views.push_back({v.camera, absolute(v.photo)});
    if (!v.photo.empty()) inputs.push_back(v.photo);
  }
  for (Pass p : s.passes) passes.push_back(passInfo(p).name);
  // Not here, as they change no byte: threads, band rows, the memory limit, quiet, confining folders.
  const json fingerprint = {
      {"scenes", absolute(s.scenes)},
      {"output", absolute(s.output)},
      {"object", s.object},
      {"uv", s.uv},
      {"size", {s.width, s.height}},
      {"samples", s.samples},
      {"views", views},
      {"blend", {static_cast<int>(s.blend), s.blendPower}},
      {"fill-unseen", s.fillUnseen},
      {"udim", s.udim},
      {"margin", s.margin},
      {"occlusion", s.maskOcclusion},
      {"falloff", {s.falloff.on, s.falloff.start, s.falloff.end}},
      {"export-model", absolute(s.exportModel)},
      {"passes", passes},
      {"module", absolute(s.module)},
      {"bits", s.bits},
      {"colour spaces", {s.inputColourSpace, s.outputColourSpace}},
      {"region", {s.region.x0, s.region.y0, s.region.x1, s.region.y1}},
      {"inputs", stamped(inputs)},
  };
  return fingerprint.dump();
}

bool writeFingerprint(const Settings& job, const JobRecord& record, std::string& error) {
  const json written = stamped(record.written);
  for (const json& f : written)
    if (f.at(1).is_null()) {
      error = f.at(0).get<std::string>() + ": not there after the job wrote it";
      return false;
    }
  const json text = {
      {"fingerprint", json::parse(record.fingerprint)}, {"read", stamped(record.read)}, {"written", written}};
  return writeBeside(recordPath(job.output), text.dump(1) + "\n", error);
}

bool writeFingerprint(const Settings& job, std::string& error) {
  return writeFingerprint(job, {jobFingerprint(job), {}, namedOutputs(job)}, error);
}

bool complete(const Settings& job) {
  std::string text, error;
  if (!readRegularFile(recordPath(job.output), text, error)) return false;
  const json record = json::parse(text, nullptr, false);
  if (record.is_discarded()) return false;
  try {
    const json& fingerprint = record.at("fingerprint");
    return fingerprint == json::parse(jobFingerprint(job)) && unchanged(fingerprint.at("inputs")) &&
           unchanged(record.at("read")) && !record.at("written").empty() && unchanged(record.at("written"));
  } catch (const json::exception&) {
    return false;  // a record of another shape: the job runs and writes a new one
  }
}

namespace {

// What a job did, for its line and the summary table.
struct Outcome {
  int code = kExitOk;
  std::string status;
  double seconds = 0;
};

// Jobs on the same scene files one after another, in the order of their first use.
std::vector<size_t> sceneOrder(const std::vector<BatchJob>& jobs) {
  std::map<std::vector<std::string>, size_t> firstUse;
  for (size_t i = 0; i < jobs.size(); ++i) firstUse.emplace(jobs[i].options.scenes, i);
  std::vector<size_t> order(jobs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return firstUse[jobs[a].options.scenes] < firstUse[jobs[b].options.scenes];
  });
  return order;
}

Outcome runOne(const BatchJob& job, bool force, const JobRunner& runJob) {
  const MessageSubject subject("job " + std::to_string(job.index) + ": ");
  const auto start = std::chrono::steady_clock::now();
  Outcome out;
  if (!force && complete(job.options)) {
    out.status = "skipped (complete)";
  } else {
    // A job that throws fails alone; its shared scene is imported afresh by the next job.
    try {
      out.code = runJob(job.options);
    } catch (const std::bad_alloc&) {
      say("out of memory");
      out.code = kExitInternal;
    } catch (const std::exception& e) {
      say(std::string("internal error: ") + e.what());
      out.code = kExitInternal;
    }
    out.status = out.code == kExitOk ? "done" : "failed (exit " + std::to_string(out.code) + ")";
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

void printSummary(const std::vector<BatchJob>& jobs, const std::vector<Outcome>& outcomes) {
  std::printf("\n%-5s %-20s %9s  %s\n", "job", "status", "seconds", "output");
  for (size_t i = 0; i < jobs.size(); ++i)
    std::printf("%-5d %-20s %9.2f  %s\n", jobs[i].index, outcomes[i].status.c_str(), outcomes[i].seconds,
                jobs[i].options.output.c_str());
}

}  // namespace

int runBatch(const Settings& commandLine, const JobRunner& runJob) {
  std::vector<BatchJob> jobs;
  std::string error;
  if (!readManifest(commandLine.batch, commandLine, jobs, error)) {
    std::fprintf(stderr, "pryn-render: %s\n", error.c_str());
    return kExitUsage;
  }
  if (commandLine.task >= static_cast<int32_t>(jobs.size())) {
    std::fprintf(stderr, "pryn-render: --task %d: %s has %zu job%s, 0..%zu\n", commandLine.task,
                 commandLine.batch.c_str(), jobs.size(), jobs.size() == 1 ? "" : "s", jobs.size() - 1);
    return kExitUsage;
  }
  if (commandLine.check) {  // for scripts, e.g. to size a cluster's job array
    std::printf("%zu\n", jobs.size());
    return kExitOk;
  }
  if (commandLine.task >= 0) jobs = {jobs[static_cast<size_t>(commandLine.task)]};

  const std::vector<size_t> order = sceneOrder(jobs);
  std::vector<Outcome> outcomes(jobs.size());
  int worst = kExitOk;
  for (size_t n = 0; n < order.size(); ++n) {
    const BatchJob& job = jobs[order[n]];
    const Outcome& out = outcomes[order[n]] = runOne(job, commandLine.force, runJob);
    worst = worseExit(worst, out.code);
    std::printf("pryn-render: [%zu/%zu] job %d %s: %s, %.2f s\n", n + 1, order.size(), job.index,
                job.options.output.c_str(), out.status.c_str(), out.seconds);
    std::fflush(stdout);  // a farm's log shows each job as it ends
  }
  printSummary(jobs, outcomes);
  return worst;
}

}  // namespace pryn::render
