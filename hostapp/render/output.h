#pragma once

// Writing the rendered frame through OpenImageIO, the format chosen by the file's extension: PNG
// (8 or 16 bit), TIFF (8, 16 or 32-bit float) or OpenEXR (half or float). Colour is RGBA with alpha
// from coverage. Passes go beside the image (NAME.PASS.EXT; a pass that needs floats goes beside a
// PNG as NAME.PASS.exr) or, in an OpenEXR file, into channels of the same file.

#include <string>
#include <vector>

#include "passes.h"
#include "renderer.h"

namespace pryn::render {

// Checks before any work that path can be written with these bits (0: the format's default): a
// known extension, bits the format holds, and a directory that takes a new file.
bool checkOutput(const std::string& path, int32_t bits, std::string& error);

// The files writeFrame writes for these passes, the image first; empty for an unknown format.
std::vector<std::string> outputFiles(const std::string& path, const std::vector<Pass>& passes);

// Writes every file to a temporary name in its directory, then renames them all; on failure no
// new file is left behind. `written` receives the final paths.
bool writeFrame(const std::string& path, int32_t bits, const Frame& frame, const std::vector<Pass>& passes,
                std::vector<std::string>& written, std::string& error);

}  // namespace pryn::render
