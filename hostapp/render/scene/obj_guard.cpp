#include <cctype>
#include <fstream>
#include <iterator>
#include <vector>

#include "import_context.h"

namespace pryn::render::import {

namespace fs = std::filesystem;

namespace {

bool lineEnd(char c) { return c == '\n' || c == '\r' || c == '\0' || c == '\f'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\v'; }

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text + ' ')
    if (blank(c)) {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  return out;
}

// The texture statements of a material library (map_Kd, bump, disp, refl ...): each word after the
// keyword and the whole rest of the line may be the file's name, options aside; the texture reader
// resolves it against the OBJ file's folder. One that exists must be a regular file in the folders.
bool texturesSound(const fs::path& obj, const fs::path& library, const std::string& body, const FileGuard& guard,
                   std::string& error) {
  for (size_t b = 0; b < body.size();) {
    size_t e = b;
    while (e < body.size() && !lineEnd(body[e])) ++e;
    const std::vector<std::string> statement = words(body.substr(b, e - b));
    b = e + 1;
    if (statement.empty()) continue;
    std::string keyword = statement[0];
    for (char& c : keyword) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (keyword.rfind("map_", 0) != 0 && keyword != "bump" && keyword != "disp" && keyword != "decal" &&
        keyword != "refl" && keyword != "norm")
      continue;
    std::vector<std::string> names(statement.begin() + 1, statement.end());
    std::string rest;
    for (size_t k = 1; k < statement.size(); ++k) rest += (k > 1 ? " " : "") + statement[k];
    names.push_back(rest);
    for (std::string name : names) {
      for (char& c : name)
        if (c == '\\') c = '/';
      const fs::path file = fs::path(name).is_absolute() ? fs::path(name) : obj.parent_path() / name;
      std::error_code ec;
      if (name.empty() || !fs::exists(file, ec)) continue;
      if (const std::string why = guard.refusal(file, "texture \"" + name + "\""); !why.empty()) {
        error = obj.string() + ": material library " + library.string() + ": " + why;
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// The material libraries an OBJ file may make the importer open must start every material with
// newmtl: the importer crashes on a material statement that comes before the first one (assimp 5.2).
// The names are found more liberally than the importer finds them (any whitespace or line
// continuation after "mtllib", trailing blanks kept or not, each word alone, the file's base name,
// the importer's fallback NAME.mtl), so that no spelling reaches a library this check did not read.
// Each that exists must also be a regular file in the guard's folders, as must the textures it names.
bool materialLibrariesSound(const std::filesystem::path& obj, const FileGuard& guard, std::string& error) {
  std::ifstream in(obj, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.find("mtllib") == std::string::npos) return true;
  std::vector<std::string> names;
  for (size_t at = text.find("mtllib"); at != std::string::npos; at = text.find("mtllib", at + 6)) {
    size_t i = at + 6;
    // Blanks, and backslashes that continue the line, before the name.
    while (i < text.size() &&
           (blank(text[i]) || text[i] == '\\' || ((text[i] == '\r' || text[i] == '\n') && text[i - 1] == '\\')))
      ++i;
    size_t j = i;
    while (j < text.size() && !lineEnd(text[j])) ++j;
    const std::string raw = text.substr(i, j - i);
    names.push_back(raw);
    for (const std::string& word : words(raw)) names.push_back(word);
  }
  std::vector<fs::path> libraries;
  const std::string fallback = obj.string().substr(0, obj.string().size() - 3) + "mtl";
  libraries.push_back(fallback);
  for (std::string name : names) {
    for (char& c : name)
      if (c == '\\') c = '/';
    const fs::path p(name);
    libraries.push_back(obj.parent_path() / p);
    // The importer also looks for a name's trailing parts in the file's own directory.
    const std::vector<fs::path> parts(p.begin(), p.end());
    fs::path tail;
    for (size_t k = parts.size(); k-- > 0;) {
      tail = tail.empty() ? parts[k] : parts[k] / tail;
      libraries.push_back(obj.parent_path() / tail);
    }
  }
  for (const fs::path& library : libraries) {
    std::error_code ec;
    const fs::file_status status = fs::status(library, ec);
    if (!fs::exists(status) || fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) {
      error = obj.string() + ": material library " + library.string() + " is not a regular file";
      return false;
    }
    if (const std::string why = guard.refusal(library, "material library"); !why.empty()) {
      error = obj.string() + ": " + why;
      return false;
    }
    std::ifstream mtl(library, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(mtl)), std::istreambuf_iterator<char>());
    // Lines as the material reader splits them; a statement counts from its first column only.
    size_t number = 1;
    for (size_t b = 0; b <= body.size();) {
      size_t e = b;
      while (e < body.size() && !lineEnd(body[e])) ++e;
      const std::string statement = body.substr(b, e - b);
      const size_t first = statement.find_first_not_of(" \t\v");
      const bool newmtl = statement.compare(0, 6, "newmtl") == 0 && (statement.size() == 6 || blank(statement[6]));
      if (newmtl) break;
      if (first != std::string::npos && statement[first] != '#') {
        error = obj.string() + ": material library " + library.string() + ":" + std::to_string(number) +
                ": a material statement before the first newmtl";
        return false;
      }
      if (e < body.size() && body[e] == '\n') ++number;
      b = e + 1;
    }
    if (!texturesSound(obj, library, body, guard, error)) return false;
  }
  return true;
}

// assimp drops every texture coordinate of an OBJ mesh when a face names one that does not exist;
// the object then seems to have none, which is not what the file says.
void warnUnusedTexcoords(FileContext& ctx, size_t firstRoot) {
  std::vector<const host::Object*> bare;  // this file's polygon objects without UVs
  for (size_t r = firstRoot; r < ctx.out->doc->objects.size(); ++r) {
    std::vector<const host::Object*> stack = {ctx.out->doc->objects[r].get()};
    while (!stack.empty()) {
      const host::Object* o = stack.back();
      stack.pop_back();
      const auto it = ctx.out->polygons.find(o);
      if (it != ctx.out->polygons.end() && it->second.uvMaps.empty()) bare.push_back(o);
      for (const auto& child : o->children) stack.push_back(child.get());
    }
  }
  if (bare.empty()) return;
  std::ifstream in(ctx.path);
  std::string line;
  size_t texcoords = 0;
  while (std::getline(in, line))
    if (line.size() > 2 && line[0] == 'v' && line[1] == 't' && std::isspace(static_cast<unsigned char>(line[2])))
      ++texcoords;
  if (!texcoords) return;
  for (const host::Object* o : bare)
    ctx.out->warnings.push_back(ctx.path.string() + ": \"" + o->name +
                                "\" has no UV coordinates although the file holds " + std::to_string(texcoords) +
                                " (vt): its faces name none, or one that does not exist");
}

}  // namespace pryn::render::import
