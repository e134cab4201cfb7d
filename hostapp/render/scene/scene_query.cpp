/*
 * Resolves user queries for objects and UV maps in an ImportedScene and words the messages when
 * they fail. findObject scans every document object once, matching a query by exact name or, when
 * it holds a '/', by the tail of objectPath. It returns the single match of the wanted type, and
 * otherwise the message lists paths, the mismatched kind (describe) or the type's names.
 */
#include "scene_query.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace pryn::render {

namespace {

const char* typeWord(int32_t type) { return type == C4D_OBJECT_CAMERA ? "camera" : "polygon object"; }

// Matches the whole path, or a tail starting right after a '/': for "ROOT/Base/Ring" the query
// "Base/Ring" matches, while "ase/Ring" does not, because the character before it is 'B'.
bool pathMatches(const std::string& path, const std::string& query) {
  return path == query || (path.size() > query.size() && path.compare(path.size() - query.size(), query.size(), query) == 0 &&
                           path[path.size() - query.size() - 1] == '/');
}

}  // namespace

// Built piece by piece: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string.
std::string quoted(const std::string& s) {
  std::string q(1, '"');
  q += s;
  q += '"';
  return q;
}

// Prepends each ancestor's name up to a root, so a root's path is its own name alone.
std::string objectPath(const host::Object& object) {
  std::string path = object.name;
  for (const host::Object* p = object.parent; p; p = p->parent) path = p->name + "/" + path;
  return path;
}

FieldOfView fieldOfView(const ImportedScene& scene, const host::Object& camera) {
  if (auto it = scene.fieldsOfView.find(&camera); it != scene.fieldsOfView.end()) return it->second;
  FieldOfView fov;
  fov.horizontalFov = camera.camera.horizontalFov;
  fov.aspect = camera.camera.aspect;
  return fov;
}

std::string describe(const ImportedScene& scene, const host::Object& object) {
  switch (object.type) {
    case C4D_OBJECT_POLYGON:
      return "a polygon object";
    case C4D_OBJECT_CAMERA:
      return "a camera";
    case C4D_OBJECT_NULL:
      return scene.lights.count(&object) ? "a light" : "a group (null object)";
    default:
      return "an object of another type";
  }
}

host::Object* findObject(const ImportedScene& scene, const std::string& query, int32_t type, const std::string& files,
                         std::string& error) {
  const std::string what = typeWord(type);
  if (query.empty()) {
    error = "an empty " + what + " name";
    return nullptr;
  }
  // A query without '/' is compared with names exactly; one with '/' is compared with each
  // object's path through pathMatches.
  const bool byPath = query.find('/') != std::string::npos;
  std::vector<host::Object*> named, ofType;
  std::string names;
  for (host::Object* o : scene.doc->allObjects()) {
    if (o->type == type) names += std::string(names.empty() ? "" : ", ") + quoted(o->name);
    if (byPath ? pathMatches(objectPath(*o), query) : o->name == query) {
      named.push_back(o);
      if (o->type == type) ofType.push_back(o);
    }
  }
  if (ofType.size() == 1) return ofType.front();
  if (ofType.size() > 1) {
    error = files + ": " + std::to_string(ofType.size()) + " " + what + "s match " + quoted(query) +
            "; give one by its path:";
    for (const host::Object* o : ofType) error += ' ' + quoted(objectPath(*o));
    return nullptr;
  }
  // Nothing of the wanted type matched; if an object of another type has the name, the first such
  // object is described ("is a camera, not a polygon object"), and the type's names follow either
  // way.
  if (!named.empty())
    error = files + ": " + quoted(query) + " is " + describe(scene, *named.front()) + ", not a " + what;
  else
    error = files + ": no " + what + (byPath ? " at path " : " named ") + quoted(query);
  if (names.empty()) {
    error += "; the scene has no ";
    error += what;
    error += "s";
  } else {
    error += "; its ";
    error += what;
    error += "s are: ";
    error += names;
  }
  return nullptr;
}

int32_t findUvMap(const ImportedScene& scene, const host::Object& object, const std::string& query, std::string& error) {
  const auto it = scene.polygons.find(&object);
  const std::vector<UvMap> none;
  // An object absent from scene.polygons counts as having no maps, so the message says so.
  const std::vector<UvMap>& maps = it == scene.polygons.end() ? none : it->second.uvMaps;
  const bool digits = !query.empty() && std::all_of(query.begin(), query.end(), [](unsigned char c) { return std::isdigit(c); });
  // A digits-only query shorter than six characters is also read as an index, which keeps stoul
  // from overflowing. Maps are tried in order for either kind of match, so if map 0 is named "1",
  // the query "1" returns 0.
  for (size_t i = 0; i < maps.size(); ++i)
    if ((digits && query.size() < 6 && std::stoul(query) == i) || (!maps[i].name.empty() && maps[i].name == query))
      return static_cast<int32_t>(i);
  error = "object " + quoted(object.name) + " has no UV map " + quoted(query);
  if (maps.empty()) return (error += "; it has no UV maps"), -1;
  error += "; its maps are:";
  for (size_t i = 0; i < maps.size(); ++i) {
    error += ' ';
    error += std::to_string(i);
    if (!maps[i].name.empty()) error += ' ' + quoted(maps[i].name);
    if (i + 1 < maps.size()) error += ',';
  }
  return -1;
}

}  // namespace pryn::render
