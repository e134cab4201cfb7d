// The host's resource reader on arbitrary files. The input is split at NUL bytes: strings.txt, then the
// description file (none without a first NUL), then the description's file name (letters, digits and
// '_' kept; "Lens" when there is none). Each run writes them into a directory of its own process.
// A failure must name a file, and a line of it that holds something when it is a parse error; a
// success holds exactly the description written, and LINK parameters only.

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "resources.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() { return pryn::fuzz::scratch("resources_fuzz"); }
using pryn::fuzz::write;

// The file's lines as std::getline gives them, with a trailing '\r' dropped as the reader does.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool meaningful(const std::string& line) {
  const size_t first = line.find_first_not_of(" \t");
  return first != std::string::npos && line[first] != '#';
}

[[noreturn]] void fail(const std::string& what, const std::string& error) {
  std::fprintf(stderr, "resources_fuzz: %s\nerror: %s\n", what.c_str(), error.c_str());
  std::abort();
}

struct File {
  fs::path path;
  std::string text;
};

// The message names one of the files: "FILE:N: problem" with N a line that holds something, or, for the
// description, "FILE: the description must be named STEM".
void checkError(const std::string& error, const std::vector<File>& files, const std::string& stem) {
  for (const File& f : files) {
    const std::string prefix = f.path.string() + ":";
    if (error.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = error.substr(prefix.size());
    if (f.path.extension() == ".res" && rest == " the description must be named " + stem) return;
    size_t digits = 0;
    while (digits < rest.size() && digits < 10 && std::isdigit(static_cast<unsigned char>(rest[digits])))
      ++digits;
    if (digits == 0 || digits >= rest.size() || rest[digits] != ':')
      fail("no line number after the file", error);
    const long line = std::stol(rest.substr(0, digits));
    const std::vector<std::string> lines = linesOf(f.text);
    if (line < 1 || static_cast<size_t>(line) > lines.size())
      fail("the line number is outside the file", error);
    if (!meaningful(lines[static_cast<size_t>(line - 1)]))
      fail("the line named is blank or a comment", error);
    if (rest.size() <= digits + 2) fail("no problem given", error);
    return;
  }
  fail("the message names none of the files", error);
}

void checkResources(const C4D_Resource& res, bool withDescription, const std::string& stem,
                    const std::string& strings) {
  size_t lines = 0;
  for (const std::string& line : linesOf(strings)) lines += meaningful(line);
  if (res.strings.size() > lines) fail("more strings than lines", std::to_string(res.strings.size()));
  if (res.descriptions.size() != (withDescription ? 1u : 0u))
    fail("wrong number of descriptions", std::to_string(res.descriptions.size()));
  for (const auto& [name, d] : res.descriptions) {
    if (name != stem || d.name != stem) fail("description named otherwise than its file", name);
    for (const Parameter& p : d.parameters)
      if (p.kind != "LINK") fail("a parameter of kind other than LINK", p.kind);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\0');
  const std::string strings = input.substr(0, first);
  const bool withDescription = first != std::string::npos;
  std::string description, stem;
  if (withDescription) {
    const size_t second = input.find('\0', first + 1);
    description =
        input.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos)
      for (char ch : input.substr(second + 1, 64))
        if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_') stem += ch;
  }
  if (stem.empty()) stem = "Lens";

  const fs::path& dir = scratch();
  std::vector<File> files = {{dir / "strings.txt", strings}};
  write(files[0].path, strings);
  fs::remove_all(dir / "description");
  if (withDescription) {
    fs::create_directories(dir / "description");
    files.push_back({dir / "description" / (stem + ".res"), description});
    write(files[1].path, description);
  }

  std::string error;
  const std::unique_ptr<C4D_Resource> res = pryn::host::loadResources(dir.string(), error);
  if (!res) {
    checkError(error, files, stem);
  } else {
    checkResources(*res, withDescription, stem, strings);
  }
  return 0;
}
