#pragma once

// --list: what a scene holds, one line per object (type, name, path, triangles, UV maps and the UDIM
// tiles they touch) and per camera (angles, aspect, world position).

#include <cstdio>

#include "scene_import.h"

namespace pryn::render {

void listScene(const ImportedScene& scene, std::FILE* out);

}  // namespace pryn::render
