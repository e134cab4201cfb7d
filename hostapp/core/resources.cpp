/*
 * Parses a resource directory into a C4D_Resource: strings.txt is required, and each .res file
 * under description/ adds one description. Both formats go through readLines, which skips blank
 * and # lines, tokenizes the rest and passes the tokens to a per-format lambda; the first problem
 * stops the load and is reported as file:line: problem. A quoted token keeps its leading quote as
 * a marker, which isQuoted tests and substr(1) removes. Any failure discards the whole partly
 * built resource.
 */
#include "resources.h"

#include <cctype>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace pryn::host {
namespace {

// Splits a line into words and quoted strings; false on an unterminated quote.
bool tokenize(const std::string& line, std::vector<std::string>& tokens, std::string& problem) {
  // Cleared here because readLines reuses one token vector for every line.
  tokens.clear();
  size_t i = 0;
  while (i < line.size()) {
    if (std::isspace(static_cast<unsigned char>(line[i]))) {
      ++i;
    } else if (line[i] == '"') {
      std::string text;
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        // A backslash adds the character after it literally, so \" does not close the text.
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        text += line[i];
      }
      if (i >= line.size()) {
        problem = "unterminated quoted text";
        return false;
      }
      ++i;
      tokens.push_back('"' + text);  // the leading quote marks a quoted token
    } else {
      // A bare word ends at whitespace or at a quote, so abc"x" gives abc and then a quoted x.
      const size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) && line[i] != '"') ++i;
      tokens.push_back(line.substr(start, i - start));
    }
  }
  return true;
}

bool parseInt(const std::string& token, int32_t& value) {
  // A quoted token is never a number, even "12".
  if (token.empty() || token[0] == '"') return false;
  size_t used = 0;
  try {
    const long v = std::stol(token, &used, 10);
    // Trailing characters such as "12x" and values outside int32 are rejected; stol throws when
    // there are no digits or the value overflows long, which the catch turns into false.
    if (used != token.size() || v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<int32_t>(v);
    return true;
  } catch (...) {
    return false;
  }
}

bool isQuoted(const std::string& token) { return !token.empty() && token[0] == '"'; }

// Reads the file's meaningful lines; calls parse(tokens, problem) for each.
template <typename Parse>
bool readLines(const fs::path& file, std::string& error, Parse parse) {
  std::ifstream in(file);
  if (!in) {
    error = file.string() + ": cannot be read";
    return false;
  }
  std::string line, problem;
  std::vector<std::string> tokens;
  for (int number = 1; std::getline(in, line); ++number) {
    // Drops the CR so CRLF files parse the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    // Only a # as the first non-blank character makes a comment; later in a line it is an ordinary
    // token.
    if (first == std::string::npos || line[first] == '#') continue;
    if (!tokenize(line, tokens, problem) || !parse(tokens, problem)) {
      // Line numbers count every line, skipped ones included.
      error = file.string() + ":" + std::to_string(number) + ": " + problem;
      return false;
    }
  }
  return true;
}

bool readStrings(const fs::path& file, C4D_Resource& res, std::string& error) {
  return readLines(file, error, [&](const std::vector<std::string>& t, std::string& problem) {
    int32_t id = 0;
    if (t.size() != 2 || !parseInt(t[0], id) || !isQuoted(t[1])) {
      problem = "expected: id \"text\"";
      return false;
    }
    // emplace does not overwrite, so a repeated id is detected and refused.
    if (!res.strings.emplace(id, t[1].substr(1)).second) {
      problem = "string " + t[0] + " is defined twice";
      return false;
    }
    return true;
  });
}

bool readDescription(const fs::path& file, C4D_Resource& res, std::string& error) {
  Description d;
  const bool ok = readLines(file, error, [&](const std::vector<std::string>& t, std::string& problem) {
    // The first meaningful line must name the description; every later line is one LINK parameter.
    if (d.name.empty()) {
      if (t.size() != 2 || t[0] != "DESCRIPTION" || isQuoted(t[1])) {
        problem = "expected: DESCRIPTION name";
        return false;
      }
      d.name = t[1];
      return true;
    }
    Parameter p;
    if (t.size() != 5 || t[0] != "LINK" || !parseInt(t[1], p.id) || !isQuoted(t[2]) || t[3] != "ACCEPT" ||
        !parseInt(t[4], p.accept)) {
      problem = "expected: LINK id \"display name\" ACCEPT objecttype";
      return false;
    }
    for (const Parameter& other : d.parameters)
      if (other.id == p.id) {
        problem = "parameter " + t[1] + " is defined twice";
        return false;
      }
    // Always "LINK", the only keyword the check above lets through.
    p.kind = t[0];
    p.label = t[2].substr(1);
    d.parameters.push_back(p);
    return true;
  });
  if (!ok) return false;
  // A file with no meaningful lines leaves the name empty and is refused here too; camera.res, for
  // example, must declare DESCRIPTION camera.
  if (d.name.empty() || d.name != file.stem().string()) {
    error = file.string() + ": the description must be named " + file.stem().string();
    return false;
  }
  res.descriptions[d.name] = std::move(d);
  return true;
}

}  // namespace

std::unique_ptr<C4D_Resource> loadResources(const std::string& directory, std::string& error) {
  const fs::path dir(directory);
  std::error_code ec;
  // With an error code this cannot throw; a missing path and a failed check both end here.
  if (!fs::is_directory(dir, ec)) {
    error = directory + ": no resource directory";
    return nullptr;
  }
  auto res = std::make_unique<C4D_Resource>();
  res->directory = directory;
  // strings.txt is required: readLines fails when it cannot be opened.
  if (!readStrings(dir / "strings.txt", *res, error)) return nullptr;
  const fs::path descriptions = dir / "description";
  // The description folder is optional; without it the resource holds strings only.
  if (fs::is_directory(descriptions, ec)) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(descriptions, ec))
      if (entry.path().extension() == ".res") files.push_back(entry.path());
    // Sorted so descriptions load, and the first error is found, in a fixed order whatever order
    // the directory lists them in.
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
      if (!readDescription(f, *res, error)) return nullptr;
  }
  return res;
}

}  // namespace pryn::host
