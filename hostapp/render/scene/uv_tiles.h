#pragma once

// Where a UV map lies in UDIM tiles: the UV area of its triangles clipped to each tile. Tile
// 1001 + column + 10 × row covers u in [column, column + 1) and, counting rows up as UDIM does,
// v in [row, row + 1) with v measured upwards; in the host's convention (v = 0 the image's first
// row) row r holds v_host in [-r, 1 - r]. Tile 1001 is the unit square the lens bakes.

#include <cstdint>
#include <map>
#include <vector>

#include "c4d_types.h"

namespace pryn::render {

struct UvTileAreas {
  std::map<int32_t, double> tiles;  // UDIM number -> UV area
  double outsideUdim = 0;           // area left of u = 0, right of u = 10 or below the unit square
  // Triangles spread over more tile rows than are clipped (kMaxTileSpan): broken UVs, not measured
  // per tile, so their tiles are known only where other triangles touch them.
  double spanning = 0;
  int32_t spanningTriangles = 0;
  double total = 0;                 // all finite area

  double inUnitSquare() const {
    const auto it = tiles.find(1001);
    return it == tiles.end() ? 0 : it->second;
  }
};

// A triangle spread over more tiles than this in u or v is not clipped tile by tile; no real map
// spans thousands of tiles, and a broken one must not cost millions of clips.
constexpr double kMaxTileSpan = 64;

// The map's triangles as the lens uses them (polygon_split.h).
UvTileAreas uvTileAreas(const std::vector<CPolygon>& polygons, const std::vector<UVWStruct>& uvw);

}  // namespace pryn::render
