#pragma once

// The baked model: the bake's object as a glTF 2.0 binary (.glb) that any viewer opens, its mesh in
// world space with normals and the baked UV map as TEXCOORD_0, and the bake embedded as the PNG of
// its base-colour texture. The host's image row 0 is v = 0, as glTF defines texture coordinates, so
// UVs go out unchanged.

#include <cstddef>
#include <string>

#include "renderer.h"
#include "tracer.h"

namespace pryn::render {

// Checks before any work that path names a .glb file in a directory that takes a new file.
bool checkModelPath(const std::string& path, std::string& error);

// Writes the mesh with the frame's colour as its texture (to a temporary name, then renamed).
// Polygons with a point or a UV that is not finite cannot be stored; `skipped` counts them.
bool writeModelGlb(const std::string& path, const TraceMesh& mesh, const Frame& frame, size_t& skipped, std::string& error);

}  // namespace pryn::render
