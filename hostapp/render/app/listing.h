#pragma once

// --list: what a scene holds, one line per object (type, name, path, triangles, UV maps and the UDIM
// tiles they touch) and per camera (angles, aspect, world position; or why it cannot be used).

#include <cstdio>

#include <string>

#include "scene_import.h"
#include "scene_query.h"
#include "uv_tiles.h"

namespace pryn::render {

void listScene(const ImportedScene& scene, std::FILE* out);

// What makes a camera unusable, in the user's words ("field of view 0 deg").
std::string cameraFaultWords(const CameraFault& fault);
// What of a polygon object is not finite ("3 points and the UVs of 2 polygons").
std::string nonFiniteWords(const NonFinite& n);
// The triangles of a UV map spread over too many UDIM tiles to be measured ("2 triangles spread over
// more than 64 tiles").
std::string spreadTriangles(const UvTileAreas& a);

}  // namespace pryn::render
