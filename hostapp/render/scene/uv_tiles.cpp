/*
 * Measures how a UV map's area falls into UDIM tiles. uvTileAreas splits each polygon into the
 * triangles polygon_split.h gives and hands each to addTriangle. A triangle inside one tile is
 * credited directly, one spanning kMaxTileSpan or more tiles is set aside, and any other is
 * clipped per tile and measured.
 */
#include "uv_tiles.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "polygon_split.h"

namespace pryn::render {

namespace {

struct Point {
  double u, v;
};

// Sutherland–Hodgman against one axis-aligned half plane: keeps points with sign·(coord − limit) ≤ 0.
void clip(std::vector<Point>& poly, bool alongU, double limit, double sign, std::vector<Point>& scratch) {
  scratch.clear();
  const auto side = [&](const Point& p) { return sign * ((alongU ? p.u : p.v) - limit); };
  for (size_t i = 0; i < poly.size(); ++i) {
    const Point& a = poly[i];
    const Point& b = poly[(i + 1) % poly.size()];
    const double da = side(a), db = side(b);
    // A point exactly on the limit is kept and adds no crossing point; a crossing is added only
    // for an edge going strictly from one side to the other.
    if (da <= 0) scratch.push_back(a);
    if ((da < 0 && db > 0) || (da > 0 && db < 0)) {
      const double t = da / (da - db);
      scratch.push_back({a.u + (b.u - a.u) * t, a.v + (b.v - a.v) * t});
    }
  }
  poly.swap(scratch);
}

double area(const Point* poly, size_t n) {
  double twice = 0;
  for (size_t i = 0; i < n; ++i) {
    const Point& a = poly[i];
    const Point& b = poly[(i + 1) % n];
    twice += a.u * b.v - b.u * a.v;
  }
  return std::abs(twice) / 2;
}

void addTriangle(const std::array<Point, 3>& t, UvTileAreas& out, std::vector<Point>& poly, std::vector<Point>& scratch) {
  const double whole = area(t.data(), t.size());
  // Degenerate or non-finite triangles count nowhere, not even in total.
  if (!std::isfinite(whole) || whole == 0) return;
  out.total += whole;
  double u0 = INFINITY, u1 = -INFINITY, r0 = INFINITY, r1 = -INFINITY;
  for (const Point& p : t) {
    u0 = std::min(u0, p.u);
    u1 = std::max(u1, p.u);
    r0 = std::min(r0, -p.v);  // rows count upwards: row r holds -v_host in [r - 1, r]
    r1 = std::max(r1, -p.v);
  }
  const double c0 = std::max(0.0, std::floor(u0)), c1 = std::min(9.0, std::floor(u1));
  // Columns are clamped to 0…9 and rows to at least 0. A triangle wholly left of u = 0, right of u
  // = 10 or below the unit square gets c1 < c0 or row1 < row0, so no tile is clipped and all its
  // area goes to outsideUdim.
  const double row0 = std::max(0.0, std::floor(r0 + 1)), row1 = std::floor(r1 + 1);
  // Most triangles lie inside one tile, where clipping would give them back unchanged.
  if (c0 == std::floor(u0) && c1 == std::floor(u1) && c0 == c1 && row0 == std::floor(r0 + 1) && row0 == row1) {
    // Example: u in [1.2, 1.5] and v_host in [-0.7, -0.2] give r in [0.2, 0.7], column 1 and row
    // 1, so the area goes to tile 1012.
    out.tiles[1001 + static_cast<int32_t>(c0) + 10 * static_cast<int32_t>(row0)] += whole;
    return;
  }
  // This area counts only in total and spanning, never per tile or in outsideUdim.
  if (c1 - c0 >= kMaxTileSpan || row1 - row0 >= kMaxTileSpan) {
    out.spanning += whole;
    ++out.spanningTriangles;
    return;
  }
  double inside = 0;
  for (double row = row0; row <= row1; ++row)
    for (double col = c0; col <= c1; ++col) {
      poly.assign(t.begin(), t.end());
      clip(poly, true, col, -1, scratch);
      clip(poly, true, col + 1, 1, scratch);
      // The v clips keep v_host between -row and 1 - row, that row's band in the host convention.
      clip(poly, false, -row, -1, scratch);
      clip(poly, false, 1 - row, 1, scratch);
      if (poly.size() < 3) continue;
      const double a = area(poly.data(), poly.size());
      if (a <= 0) continue;
      out.tiles[1001 + static_cast<int32_t>(col) + 10 * static_cast<int32_t>(row)] += a;
      inside += a;
    }
  // Clamped at zero in case rounding makes the pieces sum to slightly more than whole.
  out.outsideUdim += std::max(0.0, whole - inside);
}

}  // namespace

UvTileAreas uvTileAreas(const std::vector<CPolygon>& polygons, const std::vector<UVWStruct>& uvw) {
  UvTileAreas out;
  std::vector<Point> poly, scratch;
  const size_t n = std::min(polygons.size(), uvw.size());
  for (size_t i = 0; i < n; ++i) {
    const UVWStruct& t = uvw[i];
    const Point corner[4] = {{t.a.x, t.a.y}, {t.b.x, t.b.y}, {t.c.x, t.c.y}, {t.d.x, t.d.y}};
    for (int half = 0; half < triangleCount(polygons[i]); ++half) {
      int k[3];
      halfCorners(half == 1, k);
      addTriangle({corner[k[0]], corner[k[1]], corner[k[2]]}, out, poly, scratch);
    }
  }
  return out;
}

}  // namespace pryn::render
