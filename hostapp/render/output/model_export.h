#pragma once

// The baked model: the bake's object as a glTF 2.0 binary (.glb) that any viewer opens, its mesh in
// world space with normals and the baked UV map as TEXCOORD_0, and the bake embedded as the PNG of
// its base-colour texture. The host's image row 0 is v = 0, as glTF defines texture coordinates, so
// UVs go out unchanged.

#include <cstddef>
#include <string>

#include "file_set.h"
#include "image_buffers.h"
#include "tracer.h"

namespace pryn::render {

// Checks before any work that path names a .glb file in a directory that takes a new file; false
// with the reason, which starts with the path.
bool checkModelPath(const std::string& path, std::string& error);

// Writes the mesh with the image's colour as its texture into `set`, whose commit puts it in place
// with the job's other files. Polygons with a point or a UV that is not finite cannot be stored;
// `skipped` counts them.
bool writeModelGlb(FileSet& set, const std::string& path, const TraceMesh& mesh, const ImageBuffers& image,
                   size_t& skipped, std::string& error);

}  // namespace pryn::render
