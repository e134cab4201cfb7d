#include "batch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <new>

#include "exit_codes.h"
#include "image_writer.h"
#include "progress.h"

namespace pryn::render {

namespace fs = std::filesystem;

bool complete(const Settings& job) {
  const std::vector<std::string> outputs = outputFiles(job.output, job.passes);
  if (outputs.empty()) return false;
  std::vector<std::string> inputs = job.scenes;
  if (!job.project.empty()) inputs.push_back(job.project);
  std::error_code ec;
  fs::file_time_type newest = fs::file_time_type::min();
  for (const std::string& input : inputs) {
    const auto t = fs::last_write_time(input, ec);
    if (ec) return false;  // the job runs and says what is wrong
    newest = std::max(newest, t);
  }
  for (const std::string& output : outputs) {
    const auto t = fs::last_write_time(output, ec);
    if (ec || t < newest) return false;
  }
  return true;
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
