#include "job_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "image_writer.h"
#include "udim.h"

namespace pryn::render {

namespace fs = std::filesystem;

namespace {

// ---- Names as items: a character, or a tile number

constexpr int kTile = -1;
constexpr int kMaxDigits = 10;  // of a tile number: an int32_t

std::vector<int> itemsOf(const FileName& name) {
  std::vector<int> items;
  const std::string token = kUdimToken;
  for (size_t i = 0; i < name.path.size();) {
    if (name.udim && name.path.compare(i, token.size(), token) == 0) {
      items.push_back(kTile);
      i += token.size();
    } else {
      items.push_back(static_cast<unsigned char>(name.path[i++]));
    }
  }
  return items;
}

// A place in a name: its item, and how many digits of a tile number it has read there.
struct Place {
  size_t item = 0;
  int digits = 0;
};

// The place after the character c, or false when the name cannot go on with c.
bool step(const std::vector<int>& items, Place p, int c, Place& next) {
  if (items[p.item] != kTile) {
    next = {p.item + 1, 0};
    return items[p.item] == c;
  }
  next = {p.item, p.digits + 1};
  return c >= '0' && c <= '9' && (p.digits > 0 || c != '0') && p.digits < kMaxDigits;
}

// Whether the names differ before their first or after their last tile number: most names of a
// batch's files that look alike (t1.<UDIM>.png, t2.<UDIM>.png) differ there, and so quickly.
bool differInTheirEnds(const std::vector<int>& x, const std::vector<int>& y) {
  const size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n && x[i] != kTile && y[i] != kTile; ++i)
    if (x[i] != y[i]) return true;
  for (size_t i = 1; i <= n && x[x.size() - i] != kTile && y[y.size() - i] != kTile; ++i)
    if (x[x.size() - i] != y[y.size() - i]) return true;
  return false;
}

// Whether two names as items may be the same name.
bool mayBeOne(const std::vector<int>& x, const std::vector<int>& y) {
  if (differInTheirEnds(x, y)) return false;
  // Both names read a character at a time, from every pair of places they may be in together.
  std::vector<std::array<Place, 2>> todo = {{}};
  std::set<std::tuple<size_t, int, size_t, int>> seen;
  while (!todo.empty()) {
    const auto [p, q] = todo.back();
    todo.pop_back();
    if (!seen.insert({p.item, p.digits, q.item, q.digits}).second) continue;
    // A tile number of four digits or more may end here.
    if (p.digits >= 4) todo.push_back({Place{p.item + 1, 0}, q});
    if (q.digits >= 4) todo.push_back({p, Place{q.item + 1, 0}});
    const bool endP = p.item == x.size(), endQ = q.item == y.size();
    if (endP && endQ) return true;
    if (endP || endQ) continue;
    // The next character: a name's own, or a digit that both tile numbers take.
    const int c = x[p.item] != kTile ? x[p.item] : y[q.item] != kTile ? y[q.item] : '1';
    Place nextP, nextQ;
    if (step(x, p, c, nextP) && step(y, q, c, nextQ)) todo.push_back({nextP, nextQ});
  }
  return false;
}

// ---- Files as compared

struct Entry {
  const FileUse* use = nullptr;
  FileName name;         // absolute, symbolic links resolved where they exist
  std::string identity;  // device and inode of an existing file; else the name
  std::vector<int> items;
};

Entry entryOf(const FileUse& use) {
  Entry e{&use, {use.path, use.writes && use.path.find(kUdimToken) != std::string::npos}, "", {}};
  std::error_code ec;
  struct stat s;
  if (!e.name.udim && ::stat(use.path.c_str(), &s) == 0) {
    e.identity = std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino);
    if (const fs::path real = fs::canonical(use.path, ec); !ec) e.name.path = real.string();
    return e;
  }
  const fs::path absolute = fs::absolute(use.path, ec);
  if (const fs::path weak = fs::weakly_canonical(absolute, ec); !ec) e.name.path = weak.string();
  e.identity = "name:" + e.name.path;
  return e;
}

// The name with every run of digits, and each tile number, as one '#': names that may be the same
// have the same outline.
std::string outline(const FileName& name) {
  std::string text;
  for (int item : itemsOf(name)) {
    const bool number = item == kTile || (item >= '0' && item <= '9');
    if (!number)
      text += static_cast<char>(item);
    else if (text.empty() || text.back() != '#')
      text += '#';
  }
  return text;
}

// Whether two uses of one file go together: reads do; a job's own outputs do.
bool clash(const FileUse& a, const FileUse& b) {
  if (!a.writes && !b.writes) return false;
  return !(a.writes && b.writes && a.job == b.job);
}

// A name as a message gives it.
std::string named(const Entry& e) { return e.name.udim ? "a tile of " + e.use->path : e.use->path; }

std::string message(const Entry& a, const Entry& b) {
  const Entry& writer = a.use->writes ? a : b;
  const Entry& other = &writer == &a ? b : a;
  const std::string job = "job " + std::to_string(writer.use->job);
  if (other.use->writes) {
    const Entry& first = a.use->job < b.use->job ? a : b;
    const Entry& second = &first == &a ? b : a;
    std::string text = "jobs " + std::to_string(first.use->job) + " and " + std::to_string(second.use->job) +
                       " both write " + named(first);
    if (named(second) != named(first))
      text += " (job " + std::to_string(second.use->job) + ": " + named(second) + ")";
    return text;
  }
  if (other.use->job == kTheBatch) return job + " writes " + named(writer) + ", which is the manifest";
  const std::string as = other.use->path == writer.use->path ? "" : " as " + other.use->path;
  const std::string reader =
      other.use->job == writer.use->job ? "it" : "job " + std::to_string(other.use->job);
  return job + " writes " + named(writer) + ", which " + reader + " reads" + as + " (" + other.use->role +
         ")";
}

// The first clash of names that are the same file on disk, or the same path.
std::string sameFiles(const std::vector<Entry>& entries) {
  struct Firsts {
    const Entry* writer = nullptr;
    const Entry* reader = nullptr;
  };
  std::map<std::string, Firsts> files;
  for (const Entry& e : entries) {
    if (e.name.udim) continue;
    Firsts& f = files[e.identity];
    for (const Entry* earlier : {f.writer, f.reader})
      if (earlier && clash(*earlier->use, *e.use)) return message(*earlier, e);
    const Entry*& first = e.use->writes ? f.writer : f.reader;
    if (!first) first = &e;
  }
  return "";
}

// The first clash of a UDIM name with a name it may have as a tile, or with another UDIM name.
std::string tileFiles(const std::vector<Entry>& entries) {
  std::map<std::string, std::vector<const Entry*>> outlines;
  for (const Entry& e : entries) outlines[outline(e.name)].push_back(&e);
  for (const Entry& e : entries) {
    if (!e.name.udim) continue;
    for (const Entry* other : outlines[outline(e.name)])
      if (other != &e && !(other->name.udim && other < &e) && clash(*e.use, *other->use) &&
          mayBeOne(e.items, other->items))
        return other < &e ? message(*other, e) : message(e, *other);
  }
  return "";
}

}  // namespace

std::vector<FileUse> fileUses(int32_t job, const Settings& s) {
  std::vector<FileUse> uses;
  for (const std::string& scene : s.scenes) uses.push_back({job, false, scene, "a scene file"});
  for (const ViewSpec& v : s.views)
    if (!v.photo.empty()) uses.push_back({job, false, v.photo, "the photo of camera \"" + v.camera + "\""});
  for (const std::string& file : outputFiles(s.output, s.passes)) uses.push_back({job, true, file, ""});
  if (!s.exportModel.empty()) uses.push_back({job, true, s.exportModel, ""});
  return uses;
}

std::string firstClash(const std::vector<FileUse>& uses) {
  std::vector<Entry> entries;
  entries.reserve(uses.size());
  for (const FileUse& u : uses) {
    entries.push_back(entryOf(u));
    entries.back().items = itemsOf(entries.back().name);
  }
  if (std::string found = sameFiles(entries); !found.empty()) return found;
  return tileFiles(entries);
}

bool mayNameOneFile(const FileName& a, const FileName& b) { return mayBeOne(itemsOf(a), itemsOf(b)); }

}  // namespace pryn::render
