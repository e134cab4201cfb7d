#pragma once

// Batches (--batch): a manifest's jobs run in one process, those on the same scene files sharing its import.

#include <functional>
#include <string>
#include <vector>

#include "manifest.h"
#include "settings.h"

namespace pryn::render {

// What a job's output depends on, as text: every setting that changes the bytes it writes, and the
// size and modification time of each file it names as input (its scene files, its views' photos).
std::string jobFingerprint(const Settings& job);

// What a finished job leaves beside its main output, as ".NAME.pryn-job", so that a later batch can
// tell that the job is complete: the fingerprint taken before the job read anything, and the files it
// read (the scene's textures too) and wrote, each with its size and modification time.
struct JobRecord {
  std::string fingerprint;
  std::vector<std::string> read, written;
};

// Writes the record beside the output (to a temporary first), after the outputs were committed;
// false with the reason.
bool writeFingerprint(const Settings& job, const JobRecord& record, std::string& error);
// The same with the fingerprint as it is now, nothing else read, and the files the settings name as
// written (with --udim, the tile files found beside the output's name).
bool writeFingerprint(const Settings& job, std::string& error);

// Whether the job's record holds: its fingerprint is the job's now, every file it read and wrote is
// as it was (a deleted pass, model or UDIM tile, or an edited texture, makes the job incomplete), and
// no input is dated in the future, where a later change could keep its time.
bool complete(const Settings& job);

// Renders one job; returns its exit code.
using JobRunner = std::function<int(const Settings&)>;

// Runs the manifest of the command line's --batch: every job, or only --task; complete jobs are
// skipped unless --force; with --check, only prints the number of jobs. Prints a line per job and a
// summary table; returns the worst exit code (worseExit).
int runBatch(const Settings& commandLine, const JobRunner& runJob);

}  // namespace pryn::render
