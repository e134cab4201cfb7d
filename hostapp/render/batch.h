#pragma once

// Batches (--batch): a JSON manifest lists jobs, each the options of one command line; the jobs run
// one after another in one process, those on the same scene files side by side so that they share
// its import, or one of them alone (--task) as a task of a cluster's job array.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "options.h"

namespace pryn::render {

// A job of a manifest: its place in the list and its checked options, paths resolved.
struct BatchJob {
  int32_t index = 0;
  Options options;
};

// Reads a manifest and checks every job as the command line is checked; the command line's
// --module, --threads and --quiet apply to every job that does not set them. False with a message
// that names the job and the key.
bool readManifest(const std::string& path, const Options& commandLine, std::vector<BatchJob>& jobs, std::string& error);

// Whether every file the job writes exists and is no older than its scene files and projected image.
bool complete(const Options& job);

// The worse of two exit codes, from worst to best: 1 (a fault of the program), 4 (module), 2 (usage),
// 3 (scene), 5 (output), 0.
int worseExit(int a, int b);

// Renders one job; returns its exit code.
using JobRunner = std::function<int(const Options&)>;

// Runs the manifest of the command line's --batch: every job, or only --task; complete jobs are
// skipped unless --force; with --check, only prints the number of jobs. Prints a line per job and a summary table; returns the worst exit code.
int runBatch(const Options& commandLine, const JobRunner& runJob);

}  // namespace pryn::render
