/*
 * Lists the UDIM tiles an object's UVs cover with positive area, moves UVs so one tile lies on the
 * unit square, and builds each tile's file name.
 */
#include "udim.h"

#include "uv_tiles.h"

namespace pryn::render {

std::vector<int32_t> udimTiles(const std::vector<CPolygon>& polygons, const std::vector<UVWStruct>& uvw) {
  std::vector<int32_t> tiles;
  for (const auto& [tile, area] : uvTileAreas(polygons, uvw).tiles)
    if (area > 0) tiles.push_back(tile);
  return tiles;
}

void shiftToTile(std::vector<UVWStruct>& uvw, int32_t tile) {
  // Tile 1012 gives 11, so column 1 and row 1: u moves by −1 and v by +1.
  const double column = (tile - 1001) % 10, row = (tile - 1001) / 10;
  for (UVWStruct& t : uvw)
    for (Vector64* c : {&t.a, &t.b, &t.c, &t.d}) {
      c->x -= column;
      c->y += row;
    }
}

std::string tilePath(const std::string& pattern, int32_t tile) {
  std::string path = pattern;
  const std::string token = kUdimToken;
  for (size_t at = path.find(token); at != std::string::npos; at = path.find(token, at))
    path.replace(at, token.size(), std::to_string(tile));
  return path;
}

}  // namespace pryn::render
