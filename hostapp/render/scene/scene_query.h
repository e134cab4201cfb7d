#pragma once

// Finding objects of an imported scene by name or path, and what the listing says of them.
// A path is the names from the file's root object down, joined by "/" ("ROOT/Base/Ring"); a query
// with a "/" matches any path that ends with it, so "Base/Ring" finds that object in any format.

#include <string>
#include <vector>

#include "scene_import.h"

namespace pryn::render {

std::string objectPath(const host::Object& object);

// A camera's field of view: as its file defines it, else the host camera's.
FieldOfView fieldOfView(const ImportedScene& scene, const host::Object& camera);

// What kind of object this is, in the user's words ("a polygon object", "a camera", "a light" ...).
std::string describe(const ImportedScene& scene, const host::Object& object);

// The one object of that type that the query names; null with a message that says what the scene
// has instead, or, for a name that several objects share, lists their paths.
host::Object* findObject(const ImportedScene& scene, const std::string& query, int32_t type, const std::string& files,
                         std::string& error);

// The index of a polygon object's UV map given by name or index; -1 with a message listing its maps.
int32_t findUvMap(const ImportedScene& scene, const host::Object& object, const std::string& query, std::string& error);

// A name or a path in double quotes, as messages and listings show it.
std::string quoted(const std::string& s);

}  // namespace pryn::render
