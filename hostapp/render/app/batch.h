#pragma once

// Batches (--batch): a manifest's jobs run in one process, those on the same scene files sharing its import.

#include <functional>

#include "manifest.h"
#include "settings.h"

namespace pryn::render {

// Whether every file the job writes exists and is no older than its scene files and projected image.
bool complete(const Settings& job);

// Renders one job; returns its exit code.
using JobRunner = std::function<int(const Settings&)>;

// Runs the manifest of the command line's --batch: every job, or only --task; complete jobs are
// skipped unless --force; with --check, only prints the number of jobs. Prints a line per job and a
// summary table; returns the worst exit code (worseExit).
int runBatch(const Settings& commandLine, const JobRunner& runJob);

}  // namespace pryn::render
