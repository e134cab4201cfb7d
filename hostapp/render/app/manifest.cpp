#include "manifest.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <type_traits>
#include <variant>

#include "input_check.h"
#include "job_files.h"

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

std::string keyList() {
  std::string list;
  for (const Setting& s : settingTable())
    if (s.manifestKey) list += (list.empty() ? "" : ", ") + s.key();
  return list;
}

// A key that takes several texts: a repeatable setting, or a list.
bool several(const Setting& s) { return s.repeatable || s.kind == ValueKind::List; }

// What a key takes, for messages.
std::string wanted(const Setting& s) {
  switch (s.kind) {
    case ValueKind::Flag: return "true or false";
    case ValueKind::Whole: return "a whole number";
    case ValueKind::Number: return "a number";
    case ValueKind::Text:
    case ValueKind::List:
    case ValueKind::File: break;
  }
  return several(s) ? "a text or a non-empty list of texts" : "a text";
}

// "KEY" takes WANTED, not TYPE.
std::string refusal(const Setting& s, const std::string& wanted, const json& value) {
  const std::string key = s.key();
  return "\"" + key + "\" takes " + wanted + ", not " + typeOf(value);
}

// A JSON number as a command line writes it; a fraction in the shortest form that reads back the same.
std::string numberText(const json& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  char text[64];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value.get<double>());
  return std::string(text, end);
}

// A whole number too large for any integer, which the parser keeps as a fraction (1e20).
bool tooLarge(const Setting& s, const json& value) {
  if (s.kind != ValueKind::Whole || !value.is_number_float()) return false;
  const double v = value.get<double>();
  return std::abs(v) >= 0x1p63 && std::nearbyint(v) == v;
}

std::string beyondWhole(const Setting& s, const json& value) {
  const std::string key = s.key();
  return "\"" + key + "\": " + numberText(value) + " is beyond the range of a whole number";
}

// One job as command-line arguments: the options, and the scene files.
struct JobArguments {
  std::vector<std::string> options, files;
};

// A text key's texts, the files among them resolved; false with the reason.
bool readTexts(const Setting& s, const json& value, const fs::path& dir, std::vector<std::string>& texts,
               std::string& error) {
  if (value.is_string()) {
    texts.push_back(value.get<std::string>());
  } else if (several(s) && value.is_array() && !value.empty()) {
    for (const json& v : value) {
      if (!v.is_string()) {
        error = refusal(s, "a list of texts", value);
        return false;
      }
      texts.push_back(v.get<std::string>());
    }
  } else {
    error = refusal(s, wanted(s), value);
    return false;
  }
  for (std::string& t : texts) {
    if (s.kind == ValueKind::File) t = resolve(dir, t);
    // A view's photo (CAMERA=PHOTO) is a file of the manifest's too.
    if (const size_t eq = t.find('='); s.key() == "view" && eq != std::string::npos)
      t = t.substr(0, eq + 1) + resolve(dir, t.substr(eq + 1));
  }
  return true;
}

// One key's value as command-line arguments; false with the reason.
bool toArguments(const Setting& s, const json& value, const fs::path& dir, JobArguments& job, std::string& error) {
  const bool fits = s.kind == ValueKind::Flag     ? value.is_boolean()
                    : s.kind == ValueKind::Whole  ? value.is_number_integer()
                    : s.kind == ValueKind::Number ? value.is_number()
                                                  : true;
  if (!fits) {
    error = tooLarge(s, value) ? beyondWhole(s, value) : refusal(s, wanted(s), value);
    return false;
  }
  if (s.kind == ValueKind::Flag) {
    if (value.get<bool>()) job.options.push_back(s.name);
    return true;
  }
  if (s.kind == ValueKind::Whole || s.kind == ValueKind::Number) {
    job.options.insert(job.options.end(), {s.name, numberText(value)});
    return true;
  }
  std::vector<std::string> texts;
  if (!readTexts(s, value, dir, texts, error)) return false;
  if (s.positional()) {
    job.files.insert(job.files.end(), texts.begin(), texts.end());
  } else if (s.kind == ValueKind::List) {
    std::string joined;
    for (const std::string& t : texts) joined += (joined.empty() ? "" : ",") + t;
    job.options.push_back(std::string(s.name) + "=" + joined);
  } else {  // once per value; "=": a value that starts with a dash stays a value
    for (const std::string& t : texts) job.options.push_back(std::string(s.name) + "=" + t);
  }
  return true;
}

std::string asText(int32_t value) { return std::to_string(value); }
std::string asText(const std::string& value) { return value; }

// The batch line's value of a setting that jobs take too, for a job that does not set it; nothing
// when it is the default.
void inherit(const Setting& s, const Settings& line, std::vector<std::string>& args) {
  static const Settings defaults;
  std::visit(
      [&](auto field) {
        using Field = decltype(field);
        if constexpr (std::is_same_v<Field, bool Settings::*>) {
          if (line.*field) args.push_back(s.name);
        } else if constexpr (std::is_same_v<Field, int32_t Settings::*> ||
                             std::is_same_v<Field, std::string Settings::*>) {
          if (line.*field != defaults.*field) args.push_back(std::string(s.name) + "=" + asText(line.*field));
        }
      },
      s.field);
}

// "job 2: \"samples\": 1e400 is beyond the range of a number": the parser's overflow, which it reports
// without the key, told with the job and the key being read.
std::string overflow(const std::string& what, int job, const std::string& key) {
  const size_t open = what.find('\''), close = what.rfind('\'');
  const std::string number = open < close ? what.substr(open + 1, close - open - 1) : "a number";
  const std::string where = key.empty() ? "" : "job " + std::to_string(job) + ": \"" + key + "\": ";
  return where + number + " is beyond the range of a number";
}

// Parses the manifest, reporting a key that an object gives twice (the parser would keep the last).
bool parseJson(const std::string& path, json& manifest, std::string& error) {
  std::string text;
  if (!readRegularFile(path, text, error)) return false;
  std::vector<std::set<std::string>> objects;  // the keys seen in each open object
  int job = -1;
  std::string twice, key;  // key: the job's key whose value is being read
  const json::parser_callback_t check = [&](int depth, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    if (depth == 1 && (event == E::object_start || event == E::array_start || event == E::value)) {
      ++job;  // an element of the list of jobs
      key.clear();
    }
    if (event == E::key && depth == 2) key = parsed.get<std::string>();
    if (event == E::object_start) {
      objects.emplace_back();
    } else if (event == E::object_end) {
      objects.pop_back();
    } else if (event == E::key && twice.empty() && !objects.empty() &&
               !objects.back().insert(parsed.get<std::string>()).second) {
      twice = "job " + std::to_string(job) + ": key \"" + parsed.get<std::string>() + "\" is given twice";
    }
    return true;
  };
  try {
    manifest = json::parse(text, check);
  } catch (const json::out_of_range& e) {
    // A number beyond a double's range (1e400) is valid JSON that no key can take.
    error = path + ": " + overflow(e.what(), job, key);
    return false;
  } catch (const json::exception& e) {
    // The library's message after its "[json.exception.KIND.N] " tag.
    std::string what = e.what();
    if (const size_t tag = what.find("] "); tag != std::string::npos) what = what.substr(tag + 2);
    error = path + ": not valid JSON: " + what;
    return false;
  }
  if (!twice.empty()) error = path + ": " + twice;
  return twice.empty();
}

// One job's settings from its object; false with a message naming the key.
bool readJob(const json& object, const fs::path& dir, const Settings& commandLine, Settings& options,
             std::string& error) {
  if (!object.is_object()) {
    error = "expected an object of options, not " + typeOf(object);
    return false;
  }
  JobArguments job;
  for (const auto& [name, value] : object.items()) {
    const Setting* s = findSetting(name);
    if (!s || !s->manifestKey) {
      error = "unknown key \"" + name + "\" (the keys are the long option names: " + keyList() + ")";
      return false;
    }
    if (!toArguments(*s, value, dir, job, error)) return false;
  }
  for (const Setting& s : settingTable())
    if (s.manifestKey && s.batchLine && !object.contains(s.key())) inherit(s, commandLine, job.options);
  job.options.push_back("--");
  job.options.insert(job.options.end(), job.files.begin(), job.files.end());
  return parseJob(job.options, options, error);
}

// Checks what only the whole list shows: one module, and no file that one job writes while another
// (or the batch: its manifest) reads or writes it.
bool checkTogether(const std::string& manifest, const std::vector<BatchJob>& jobs, std::string& error) {
  const BatchJob* moduleJob = nullptr;
  std::vector<FileUse> uses = {{kTheBatch, false, manifest, "the manifest"}};
  for (const BatchJob& j : jobs) {
    const std::string& module = j.options.module;
    if (!module.empty() && moduleJob &&
        fs::absolute(module).lexically_normal() != fs::absolute(moduleJob->options.module).lexically_normal()) {
      error = "job " + std::to_string(j.index) + ": \"module\" is " + module + ", but job " +
              std::to_string(moduleJob->index) + "'s is " + moduleJob->options.module + "; a batch loads one module";
      return false;
    }
    if (!module.empty() && !moduleJob) moduleJob = &j;
    for (FileUse& use : fileUses(j.index, j.options)) uses.push_back(std::move(use));
  }
  error = firstClash(uses);
  return error.empty();
}

}  // namespace

bool readRegularFile(const std::string& path, std::string& text, std::string& error) {
  // O_NONBLOCK: opening a pipe does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": cannot be read (" + std::strerror(errno) + ")";
    return false;
  }
  struct stat s;
  const bool regular = ::fstat(fd, &s) == 0 && S_ISREG(s.st_mode);
  ssize_t got = 0;
  char buffer[1 << 16];
  while (regular && (got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  const int readError = errno;
  ::close(fd);
  if (!regular) {
    if (checkInputFile(path, error)) error = path + ": not a regular file";  // it changed since the open
    return false;
  }
  if (got < 0) error = path + ": cannot be read (" + std::strerror(readError) + ")";
  return got == 0;
}

bool readManifest(const std::string& path, const Settings& commandLine, std::vector<BatchJob>& jobs,
                  std::string& error) {
  json manifest;
  if (!parseJson(path, manifest, error)) return false;
  if (!manifest.is_array() || manifest.empty()) {
    error = path + ": expected a list of jobs, [{\"scene\": ..., \"output\": ..., \"camera\": ...}, ...], not " +
            (manifest.is_array() ? std::string("an empty list") : typeOf(manifest));
    return false;
  }
  // Through the manifest's real path, as a cluster's task that is handed that path resolves them.
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  const fs::path dir = (ec ? fs::path(path) : real).parent_path();
  jobs.clear();
  for (size_t i = 0; i < manifest.size(); ++i) {
    BatchJob job;
    job.index = static_cast<int32_t>(i);
    if (!readJob(manifest[i], dir, commandLine, job.options, error)) {
      error = path + ": job " + std::to_string(i) + ": " + error;
      return false;
    }
    jobs.push_back(std::move(job));
  }
  if (!checkTogether(path, jobs, error)) {
    error = path + ": " + error;
    return false;
  }
  // The module that one job names is every job's.
  const auto named =
      std::find_if(jobs.begin(), jobs.end(), [](const BatchJob& j) { return !j.options.module.empty(); });
  if (named != jobs.end())
    for (BatchJob& j : jobs) j.options.module = named->options.module;
  return true;
}

}  // namespace pryn::render
