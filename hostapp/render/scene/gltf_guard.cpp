#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "import_context.h"

namespace pryn::render::import {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The deepest nesting of the glTF JSON read: the importer parses by recursion, and a million levels
// crash it. Real files nest about ten levels (an extension's properties inside a material's texture).
constexpr int kMaxJsonDepth = 24;
// The importer reads "extras" and unknown "extensions" by recursion whose work about doubles with
// each level: one node's extras nested 18 levels take it 60 ms, 26 levels 20 s (assimp 5.2). Their
// work, 2 to the power of each one's levels summed over the file, must stay below this: about a
// second. Real files use a few levels (a dictionary of custom properties).
constexpr double kMaxExtrasWork = double(1 << 22);

struct TooDeep : std::runtime_error {
  TooDeep() : std::runtime_error("nested too deep") {}
};

uint32_t littleEndian(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The JSON of a glTF file: the whole text, or a binary file's JSON chunk (version 2; version 1 keeps
// its JSON in the content after a 20-byte header). Empty when the file is of neither layout, or a
// .glb file is not binary (the importer then refuses it itself).
std::string jsonText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char header[20] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  const auto got = static_cast<size_t>(in.gcount());
  if (got < 4 || std::memcmp(header, "glTF", 4) != 0) {
    std::string ext = file.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".glb") return "";
    in.clear();
    in.seekg(0);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (got < sizeof header) return "";
  const uint32_t version = littleEndian(header + 4), length = littleEndian(header + 12);
  if (version == 2 && littleEndian(header + 16) != 0x4E4F534Au) return "";  // "JSON"
  if (version != 1 && version != 2) return "";
  std::error_code ec;
  const uintmax_t size = fs::file_size(file, ec);
  if (ec || length > size - sizeof header) return "";
  std::string text(length, '\0');
  in.read(text.data(), static_cast<std::streamsize>(length));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

bool dataUri(const std::string& uri) {
  static const char prefix[] = "data:";
  if (uri.size() < 5) return false;
  for (size_t i = 0; i < 5; ++i)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != prefix[i]) return false;
  return true;
}

// Parses the JSON without keeping data URIs (they may be most of the file), stopping at the first
// level deeper than kMaxJsonDepth. Names that are not UTF-8 (which the importer takes as they are) are
// read with their other bytes replaced; the files they name are checked as the importer opens them.
bool parse(std::string text, json& out, std::string& error) {
  const json::parser_callback_t keep = [](int depth, json::parse_event_t event, json& parsed) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth)
      throw TooDeep();
    return !(event == json::parse_event_t::value && parsed.is_string() && dataUri(parsed.get_ref<const std::string&>()));
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      out = json::parse(text, keep, true, true);
      return true;
    } catch (const TooDeep&) {
      error = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    } catch (const json::exception& e) {
      error = std::string("cannot be imported (not valid glTF JSON: ") + e.what() + ")";
      if (attempt == 1 || std::string(e.what()).find("UTF-8") == std::string::npos) return false;
      for (char& c : text)
        if (static_cast<unsigned char>(c) >= 0x80) c = '_';
    }
  }
  return false;
}

// "%20" and the like decoded; the importer opens a name as it is written, a file system may hold either.
std::string percentDecoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The members of a glTF collection: an array (glTF 2) or an object of named members (glTF 1).
std::vector<std::pair<std::string, const json*>> members(const json& root, const char* key) {
  std::vector<std::pair<std::string, const json*>> out;
  const auto it = root.find(key);
  if (it == root.end()) return out;
  if (it->is_array())
    for (size_t i = 0; i < it->size(); ++i) out.push_back({std::to_string(i), &(*it)[i]});
  else if (it->is_object())
    for (const auto& [name, value] : it->items()) out.push_back({name, &value});
  return out;
}

// Buffers, images (and glTF 1's shaders) by their URIs: each way the importer or the texture reader
// may resolve one, against the file's folder.
bool namedFilesSound(const json& root, const fs::path& file, const FileGuard& guard, std::string& error) {
  const fs::path dir = file.parent_path();
  const struct {
    const char* key;
    const char* what;
  } kinds[] = {{"buffers", "buffer"}, {"images", "image"}, {"shaders", "shader"}};
  for (const auto& kind : kinds)
    for (const auto& [name, item] : members(root, kind.key)) {
      if (!item->is_object()) continue;
      const auto uri = item->find("uri");
      if (uri == item->end() || !uri->is_string()) continue;
      const std::string& written = uri->get_ref<const std::string&>();
      if (written.empty() || dataUri(written)) continue;
      std::vector<fs::path> candidates;
      for (const std::string& u : {written, percentDecoded(written)}) {
        candidates.push_back(dir / u);  // an absolute URI as it is (the texture reader)
        candidates.push_back(fs::path((dir.empty() ? "." : dir.string()) + "/" + u));  // appended (the importer)
      }
      for (const fs::path& candidate : candidates) {
        const std::string why = guard.refusal(candidate, std::string(kind.what) + " \"" + written + "\"");
        if (!why.empty()) {
          error = why;
          return false;
        }
      }
    }
  return true;
}

// The node hierarchy: no node the child of two (the format forbids it, and the importer would build
// the child twice, a hierarchy of a few dozen levels into billions of nodes), no cycle, and at most
// kMaxNodeDepth levels.
bool hierarchySound(const json& root, std::string& error) {
  const auto nodes = members(root, "nodes");
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < nodes.size(); ++i) index[nodes[i].first] = i;
  std::vector<std::vector<size_t>> children(nodes.size());
  std::vector<int> parents(nodes.size(), 0);
  for (size_t i = 0; i < nodes.size(); ++i) {
    const json& node = *nodes[i].second;
    if (!node.is_object()) continue;
    const auto list = node.find("children");
    if (list == node.end() || !list->is_array()) continue;
    for (const json& c : *list) {
      std::string key;
      if (c.is_number_unsigned()) key = std::to_string(c.get<uint64_t>());
      else if (c.is_string()) key = c.get<std::string>();
      const auto found = index.find(key);
      if (found == index.end()) continue;  // the importer says what is wrong with it
      if (++parents[found->second] > 1) {
        error = "node " + found->first + " is a child of several nodes (the node hierarchy must be a tree)";
        return false;
      }
      children[i].push_back(found->second);
    }
  }
  // Depth first with a stack of its own; the levels below each node once its children are done.
  enum State : uint8_t { New, Open, Done };
  std::vector<State> state(nodes.size(), New);
  std::vector<int32_t> levels(nodes.size(), 1);
  std::vector<std::pair<size_t, size_t>> stack;  // a node, and its next child
  for (size_t start = 0; start < nodes.size(); ++start) {
    if (state[start] != New) continue;
    stack.push_back({start, 0});
    state[start] = Open;
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next < children[node].size()) {
        const size_t child = children[node][next++];
        if (state[child] == Open) {
          error = "node " + nodes[child].first + " is its own descendant (a cycle in the node hierarchy)";
          return false;
        }
        if (state[child] == New) {
          state[child] = Open;
          stack.push_back({child, 0});
        }
        continue;
      }
      for (const size_t child : children[node]) levels[node] = std::max(levels[node], levels[child] + 1);
      if (levels[node] > kMaxNodeDepth) {
        error = "node hierarchy deeper than " + std::to_string(kMaxNodeDepth) + " levels";
        return false;
      }
      state[node] = Done;
      stack.pop_back();
    }
  }
  return true;
}

// Levels of nesting of a value: 0 for a number or a text. The recursion is bounded by kMaxJsonDepth.
int levels(const json& value) {
  int deepest = 0;
  if (value.is_structured())
    for (const json& v : value) deepest = std::max(deepest, levels(v) + 1);
  return deepest;
}

// The work of every "extras" and "extensions" member within a value.
double extrasWork(const json& value) {
  double work = 0;
  if (value.is_object())
    for (const auto& [key, v] : value.items()) {
      if (key == "extras" || key == "extensions") work += std::ldexp(1.0, levels(v));
      work += extrasWork(v);
    }
  else if (value.is_array())
    for (const json& v : value) work += extrasWork(v);
  return work;
}

}  // namespace

bool gltfSound(const fs::path& file, const FileGuard& guard, std::string& error) {
  const std::string text = jsonText(file);
  if (text.empty()) return true;
  json root;
  if (!parse(text, root, error)) return false;
  if (!root.is_object()) return true;  // the importer refuses it
  if (extrasWork(root) > kMaxExtrasWork) {
    error = "\"extras\" or \"extensions\" nested too deeply (the importer's work doubles with each level)";
    return false;
  }
  return namedFilesSound(root, file, guard, error) && hierarchySound(root, error);
}

}  // namespace pryn::render::import
