#pragma once

// UDIM tile sets: which tiles an object's UVs touch, the object's UVs moved so that one tile lies
// on the unit square the lens bakes, and the file name of each tile's image.

#include <cstdint>
#include <string>
#include <vector>

#include "c4d_types.h"

namespace pryn::render {

inline constexpr const char* kUdimToken = "<UDIM>";

// The tiles with UV area, ascending (UDIM numbers 1001 ...).
std::vector<int32_t> udimTiles(const std::vector<CPolygon>& polygons, const std::vector<UVWStruct>& uvw);

// Moves every UV so that the tile lies on the unit square: u − column, and v (host convention, the
// image's first row at v = 0) + row. Exact for coordinates that came from single precision.
void shiftToTile(std::vector<UVWStruct>& uvw, int32_t tile);

// The output path of one tile: the pattern with its UDIM token replaced by the tile number.
std::string tilePath(const std::string& pattern, int32_t tile);

}  // namespace pryn::render
