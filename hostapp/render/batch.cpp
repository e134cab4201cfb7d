#include "batch.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <set>

#include "output.h"

namespace pryn::render {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A path of the manifest, relative to the manifest's directory.
std::string resolve(const fs::path& dir, const std::string& path) {
  if (path.empty() || fs::path(path).is_absolute()) return path;
  return (dir / path).lexically_normal().string();
}

// "a string", "an array" ...: a JSON value's type for messages.
std::string typeOf(const json& value) {
  const std::string type = value.type_name();
  if (value.is_null()) return type;
  return (type.front() == 'a' || type.front() == 'o' ? "an " : "a ") + type;
}

std::string keyList(const std::vector<JobKey>& keys) {
  std::string list;
  for (const JobKey& k : keys) list += (list.empty() ? "" : ", ") + k.name;
  return list;
}

// One key's value as command-line arguments (`files` for the scene files); false with the reason.
bool toArguments(const JobKey& key, const json& value, const fs::path& dir, std::vector<std::string>& args,
                 std::vector<std::string>& files, std::string& error) {
  const std::string option = "--" + key.name;
  const auto wrongType = [&](const char* wanted) {
    error = "\"" + key.name + "\" takes " + wanted + ", not " + typeOf(value);
    return false;
  };
  // Texts, or a list of them for the keys that take several values.
  std::vector<std::string> texts;
  if (key.kind != JobKey::Flag && key.kind != JobKey::Number) {
    const bool list = key.many || key.kind == JobKey::List;
    if (value.is_string()) {
      texts.push_back(value.get<std::string>());
    } else if (list && value.is_array() && !value.empty()) {
      for (const json& v : value) {
        if (!v.is_string()) return wrongType("a list of texts");
        texts.push_back(v.get<std::string>());
      }
    } else {
      return wrongType(list ? "a text or a non-empty list of texts" : "a text");
    }
    if (key.path)
      for (std::string& t : texts) t = resolve(dir, t);
    // A view's photo (CAMERA=PHOTO) is a file of the manifest's too.
    if (key.name == "view")
      for (std::string& t : texts)
        if (const size_t eq = t.find('='); eq != std::string::npos) t = t.substr(0, eq + 1) + resolve(dir, t.substr(eq + 1));
  }
  switch (key.kind) {
    case JobKey::Flag:
      if (!value.is_boolean()) return wrongType("true or false");
      if (value.get<bool>()) args.push_back(option);
      return true;
    case JobKey::Number:
      if (!value.is_number_integer()) return wrongType("a whole number");
      args.push_back(option);
      args.push_back(value.is_number_unsigned() ? std::to_string(value.get<uint64_t>()) : std::to_string(value.get<int64_t>()));
      return true;
    case JobKey::List: {
      std::string joined;
      for (const std::string& t : texts) joined += (joined.empty() ? "" : ",") + t;
      args.push_back(option + "=" + joined);
      return true;
    }
    case JobKey::Text:
      break;
  }
  if (key.many && key.name == "scene") {  // the positional scene files
    files.insert(files.end(), texts.begin(), texts.end());
    return true;
  }
  if (key.many) {  // a repeatable option (--view): once per value
    for (const std::string& t : texts) args.push_back(option + "=" + t);
    return true;
  }
  args.push_back(option + "=" + texts.front());  // "=": a value that starts with a dash stays a value
  return true;
}

// Parses the manifest, reporting a key that an object gives twice (the parser would keep the last).
bool parseJson(const std::string& path, json& manifest, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot be read (" + std::strerror(errno) + ")";
    return false;
  }
  std::vector<std::set<std::string>> objects;  // the keys seen in each open object
  int depth = 0, job = -1;
  std::string twice;
  const json::parser_callback_t check = [&](int d, json::parse_event_t event, json& parsed) {
    depth = d;
    if (event == json::parse_event_t::object_start) {
      if (depth == 1) ++job;
      objects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      objects.pop_back();
    } else if (event == json::parse_event_t::key && twice.empty() && !objects.empty() &&
               !objects.back().insert(parsed.get<std::string>()).second) {
      twice = "job " + std::to_string(job) + ": key \"" + parsed.get<std::string>() + "\" is given twice";
    }
    return true;
  };
  try {
    manifest = json::parse(in, check);
  } catch (const json::parse_error& e) {
    // The library's message after its "[json.exception.parse_error.N] " tag.
    std::string what = e.what();
    if (const size_t tag = what.find("] "); tag != std::string::npos) what = what.substr(tag + 2);
    error = path + ": not valid JSON: " + what;
    return false;
  }
  if (!twice.empty()) error = path + ": " + twice;
  return twice.empty();
}

// One job's options from its object; false with a message naming the key.
bool readJob(const json& object, const std::vector<JobKey>& keys, const fs::path& dir, const Options& commandLine,
             Options& options, std::string& error) {
  if (!object.is_object()) {
    error = "expected an object of options, not " + typeOf(object);
    return false;
  }
  std::vector<std::string> args, files;
  for (const auto& [name, value] : object.items()) {
    const auto key = std::find_if(keys.begin(), keys.end(), [&](const JobKey& k) { return k.name == name; });
    if (key == keys.end()) {
      error = "unknown key \"" + name + "\" (the keys are the long option names: " + keyList(keys) + ")";
      return false;
    }
    if (!toArguments(*key, value, dir, args, files, error)) return false;
  }
  // The batch's own settings, for the jobs that do not choose.
  if (commandLine.threads > 0 && !object.contains("threads")) args.push_back("--threads=" + std::to_string(commandLine.threads));
  if (commandLine.quiet && !object.contains("quiet")) args.push_back("--quiet");
  if (!commandLine.module.empty() && !object.contains("module")) args.push_back("--module=" + commandLine.module);
  args.push_back("--");
  args.insert(args.end(), files.begin(), files.end());
  return parseJob(args, options, error);
}

// Checks what only the whole list shows: one module, and no file written by two jobs.
bool checkTogether(const std::vector<BatchJob>& jobs, std::string& error) {
  const BatchJob* moduleJob = nullptr;
  std::map<fs::path, int32_t> writers;
  for (const BatchJob& j : jobs) {
    const std::string& module = j.options.module;
    if (!module.empty() && moduleJob && fs::absolute(module).lexically_normal() != fs::absolute(moduleJob->options.module).lexically_normal()) {
      error = "job " + std::to_string(j.index) + ": \"module\" is " + module + ", but job " +
              std::to_string(moduleJob->index) + "'s is " + moduleJob->options.module + "; a batch loads one module";
      return false;
    }
    if (!module.empty() && !moduleJob) moduleJob = &j;
    for (const std::string& file : outputFiles(j.options.output, j.options.passes)) {
      const auto [it, added] = writers.emplace(fs::absolute(file).lexically_normal(), j.index);
      if (!added) {
        error = "jobs " + std::to_string(it->second) + " and " + std::to_string(j.index) + " both write " + file;
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool readManifest(const std::string& path, const Options& commandLine, std::vector<BatchJob>& jobs, std::string& error) {
  json manifest;
  if (!parseJson(path, manifest, error)) return false;
  if (!manifest.is_array() || manifest.empty()) {
    error = path + ": expected a list of jobs, [{\"scene\": ..., \"output\": ..., \"camera\": ...}, ...], not " +
            (manifest.is_array() ? std::string("an empty list") : typeOf(manifest));
    return false;
  }
  const std::vector<JobKey> keys = jobKeys();
  const fs::path dir = fs::path(path).parent_path();
  jobs.clear();
  for (size_t i = 0; i < manifest.size(); ++i) {
    BatchJob job;
    job.index = static_cast<int32_t>(i);
    if (!readJob(manifest[i], keys, dir, commandLine, job.options, error)) {
      error = path + ": job " + std::to_string(i) + ": " + error;
      return false;
    }
    jobs.push_back(std::move(job));
  }
  if (!checkTogether(jobs, error)) {
    error = path + ": " + error;
    return false;
  }
  // The module that one job names is every job's.
  const auto named = std::find_if(jobs.begin(), jobs.end(), [](const BatchJob& j) { return !j.options.module.empty(); });
  if (named != jobs.end())
    for (BatchJob& j : jobs) j.options.module = named->options.module;
  return true;
}

bool complete(const Options& job) {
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

int worseExit(int a, int b) {
  // Worst first: a fault of the program, no module (no job can run), then the user's mistakes.
  static const int order[] = {kExitInternal, kExitModule, kExitUsage, kExitScene, kExitOutput, kExitOk};
  for (int code : order)
    if (a == code || b == code) return code;
  return std::max(a, b);
}

int runBatch(const Options& commandLine, const JobRunner& runJob) {
  std::vector<BatchJob> jobs;
  std::string error;
  if (!readManifest(commandLine.batch, commandLine, jobs, error)) {
    std::fprintf(stderr, "pryn-render: %s\n", error.c_str());
    return kExitUsage;
  }
  if (commandLine.check) {  // for scripts, e.g. to size a cluster's job array
    std::printf("%zu\n", jobs.size());
    return kExitOk;
  }
  if (commandLine.task >= static_cast<int32_t>(jobs.size())) {
    std::fprintf(stderr, "pryn-render: --task %d: %s has %zu jobs, 0 to %zu\n", commandLine.task, commandLine.batch.c_str(),
                 jobs.size(), jobs.size() - 1);
    return kExitUsage;
  }
  if (commandLine.task >= 0) jobs = {jobs[static_cast<size_t>(commandLine.task)]};

  // Jobs on the same scene files one after another, in the order of their first use.
  std::map<std::vector<std::string>, size_t> firstUse;
  for (size_t i = 0; i < jobs.size(); ++i) firstUse.emplace(jobs[i].options.scenes, i);
  std::vector<size_t> order(jobs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return firstUse[jobs[a].options.scenes] < firstUse[jobs[b].options.scenes]; });

  struct Row {
    std::string status;
    double seconds = 0;
  };
  std::vector<Row> rows(jobs.size());
  int worst = kExitOk;
  for (size_t n = 0; n < order.size(); ++n) {
    const BatchJob& job = jobs[order[n]];
    Row& row = rows[order[n]];
    const auto start = std::chrono::steady_clock::now();
    int code = kExitOk;
    if (!commandLine.force && complete(job.options)) {
      row.status = "skipped (complete)";
    } else {
      // A job that throws fails alone; its shared scene is imported afresh by the next job.
      try {
        code = runJob(job.options);
      } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "pryn-render: job %d: out of memory\n", job.index);
        code = kExitInternal;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "pryn-render: job %d: internal error: %s\n", job.index, e.what());
        code = kExitInternal;
      }
      row.status = code == kExitOk ? "done" : "failed (exit " + std::to_string(code) + ")";
    }
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    worst = worseExit(worst, code);
    std::printf("pryn-render: [%zu/%zu] job %d %s: %s, %.2f s\n", n + 1, order.size(), job.index,
                job.options.output.c_str(), row.status.c_str(), row.seconds);
    std::fflush(stdout);  // a farm's log shows each job as it ends
  }

  std::printf("\n%-5s %-20s %9s  %s\n", "job", "status", "seconds", "output");
  for (size_t i = 0; i < jobs.size(); ++i)
    std::printf("%-5d %-20s %9.2f  %s\n", jobs[i].index, rows[i].status.c_str(), rows[i].seconds,
                jobs[i].options.output.c_str());
  return worst;
}

}  // namespace pryn::render
