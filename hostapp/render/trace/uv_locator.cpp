/*
 * Answers, for one traced mesh, which triangle carries a UV point and where that point lies in
 * world space. The constructor reads each triangle's UV corners once into uv_, sizes a square grid
 * over their finite bounds, and lists each triangle in every cell its UV box touches, in two
 * passes over start_ and items_. find scans one cell's list in ascending triangle order, and
 * locate applies find's weights to the world points of the same corners. The locator keeps a
 * reference to the mesh, so the mesh must outlive it.
 */
#include "uv_locator.h"

#include <algorithm>
#include <cmath>

namespace pryn::render {

namespace {

using UvTriangle = UvLocator::UvTriangle;

// The low bit of the packed entry picks the half and the rest the polygon; halfCorners names the
// three of the four corners that half uses, so these UV corners match the world corners locate
// weighs.
UvTriangle uvTriangle(const TraceMesh& m, uint32_t triangle) {
  const uint32_t tri = m.triangles[triangle];
  const UVWStruct& t = (*m.uvw)[tri >> 1];
  const Vector64 c[4] = {t.a, t.b, t.c, t.d};
  int k[3];
  halfCorners(tri & 1u, k);
  return {{c[k[0]].x, c[k[1]].x, c[k[2]].x}, {c[k[0]].y, c[k[1]].y, c[k[2]].y}};
}

}  // namespace

UvLocator::UvLocator(const TraceMesh& mesh) : mesh_(mesh) {
  // Without a UVW tag cols_ stays 0, so every find returns false.
  if (!mesh.uvw) return;
  const auto count = static_cast<uint32_t>(mesh.triangles.size());
  std::vector<UvTriangle>& tris = uv_;
  tris.reserve(count);
  double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t poly = mesh.triangles[i] >> 1;
    // Polygons past the end of the tag get NaN corners, which the bounds skip and range rejects,
    // so such triangles are listed in no cell.
    tris.push_back(poly < mesh.uvw->size() ? uvTriangle(mesh, i) : UvTriangle{{NAN, NAN, NAN}, {NAN, NAN, NAN}});
    for (int k = 0; k < 3; ++k) {
      if (!std::isfinite(tris.back().u[k]) || !std::isfinite(tris.back().v[k])) continue;
      lo[0] = std::min(lo[0], tris.back().u[k]);
      hi[0] = std::max(hi[0], tris.back().u[k]);
      lo[1] = std::min(lo[1], tris.back().v[k]);
      hi[1] = std::max(hi[1], tris.back().v[k]);
    }
  }
  // With no finite corner at all the bounds stay inverted and the grid stays empty.
  if (!(lo[0] <= hi[0] && lo[1] <= hi[1])) return;
  // About one triangle per cell.
  const int32_t side = std::clamp(static_cast<int32_t>(std::sqrt(static_cast<double>(count))), 1, 2048);
  // For example, 10,000 triangles give a side of 100, so 10,000 cells; any count under 4 gives one
  // cell.
  cols_ = rows_ = side;
  u0_ = lo[0];
  v0_ = lo[1];
  // The floor keeps a cell size above zero when every corner shares one u or one v, so the
  // divisions in range and find stay finite.
  cellU_ = std::max((hi[0] - lo[0]) / side, 1e-12);
  cellV_ = std::max((hi[1] - lo[1]) / side, 1e-12);
  const auto range = [&](const UvTriangle& t, int32_t& c0, int32_t& c1, int32_t& r0, int32_t& r1) {
    for (int k = 0; k < 3; ++k)
      if (!std::isfinite(t.u[k]) || !std::isfinite(t.v[k])) return false;
    const auto cell = [](double x, double x0, double size, int32_t n) {
      return std::clamp(static_cast<int32_t>(std::floor((x - x0) / size)), 0, n - 1);
    };
    c0 = cell(std::min({t.u[0], t.u[1], t.u[2]}), u0_, cellU_, cols_);
    c1 = cell(std::max({t.u[0], t.u[1], t.u[2]}), u0_, cellU_, cols_);
    r0 = cell(std::min({t.v[0], t.v[1], t.v[2]}), v0_, cellV_, rows_);
    r1 = cell(std::max({t.v[0], t.v[1], t.v[2]}), v0_, cellV_, rows_);
    return true;
  };
  // Two passes: count per cell, then fill, keeping each cell's triangles in ascending order.
  start_.assign(static_cast<size_t>(cols_) * static_cast<size_t>(rows_) + 1, 0);
  int32_t c0, c1, r0, r1;
  for (const UvTriangle& t : tris)
    if (range(t, c0, c1, r0, r1))
      for (int32_t r = r0; r <= r1; ++r)
        for (int32_t c = c0; c <= c1; ++c) ++start_[static_cast<size_t>(r * cols_ + c) + 1];
  // Counts become starts, so cell c's entries run from start_[c] to start_[c + 1]; counts 2, 0, 3
  // become 0, 2, 2, 5.
  for (size_t i = 1; i < start_.size(); ++i) start_[i] += start_[i - 1];
  items_.resize(start_.back());
  // Each cell's start serves as its write cursor; since i ascends, every list stays ascending.
  std::vector<uint32_t> fill(start_.begin(), start_.end() - 1);
  for (uint32_t i = 0; i < count; ++i)
    if (range(tris[i], c0, c1, r0, r1))
      for (int32_t r = r0; r <= r1; ++r)
        for (int32_t c = c0; c <= c1; ++c) items_[fill[static_cast<size_t>(r * cols_ + c)]++] = i;
}

bool UvLocator::find(double u, double v, uint32_t& triangle, double (&weights)[3]) const {
  if (cols_ == 0) return false;
  const double cu = std::floor((u - u0_) / cellU_), cv = std::floor((v - v0_) / cellV_);
  // NaN coordinates fail here too, since comparisons with NaN are false.
  if (!(cu >= 0 && cu < cols_ && cv >= 0 && cv < rows_)) return false;
  const size_t cell = static_cast<size_t>(cv) * static_cast<size_t>(cols_) + static_cast<size_t>(cu);
  // The first triangle that holds the point, or else the one it lies closest outside of: the lens's
  // single-precision test accepts points a rounding error outside an edge.
  constexpr double kInside = -1e-9, kNear = -1e-5;
  double bestMin = kNear;
  double best[3] = {0, 0, 0};
  int64_t bestTri = -1;
  // Lists are ascending, so the first triangle found inside is the lowest-numbered one that holds
  // the point.
  for (uint32_t i = start_[cell]; i < start_[cell + 1]; ++i) {
    const UvTriangle& t = uv_[items_[i]];
    const double e0u = t.u[1] - t.u[0], e0v = t.v[1] - t.v[0], e1u = t.u[2] - t.u[0], e1v = t.v[2] - t.v[0];
    const double den = e0u * e1v - e1u * e0v;
    if (den == 0) continue;
    const double pu = u - t.u[0], pv = v - t.v[0];
    // Cramer's rule in double: w1 and w2 weigh the second and third corner.
    const double w1 = (pu * e1v - e1u * pv) / den, w2 = (e0u * pv - pu * e0v) / den, w0 = 1 - w1 - w2;
    const double m = std::min({w0, w1, w2});
    // Only triangles whose smallest weight beats kNear count; a closer miss replaces the best, and
    // a point inside stops the scan. For example, m = −3e-6 is kept until m = −1e-10 is found and
    // ends the search.
    if (m > bestMin || m >= kInside) {
      bestMin = m;
      best[0] = w0;
      best[1] = w1;
      best[2] = w2;
      bestTri = items_[i];
      if (m >= kInside) break;
    }
  }
  if (bestTri < 0) return false;
  triangle = static_cast<uint32_t>(bestTri);
  for (int k = 0; k < 3; ++k) weights[k] = best[k];
  return true;
}

bool UvLocator::locate(double u, double v, Vector64& world) const {
  uint32_t triangle = 0;
  double best[3];
  if (!find(u, v, triangle, best)) return false;
  const uint32_t tri = mesh_.triangles[triangle];
  const CPolygon& p = (*mesh_.polygons)[tri >> 1];
  const int32_t idx[4] = {p.a, p.b, p.c, p.d};
  int k[3];
  halfCorners(tri & 1u, k);
  // The weights apply to corners k[0..2] of the same half that find's UV triangle used.
  world = mesh_.world[static_cast<size_t>(idx[k[0]])] * best[0] + mesh_.world[static_cast<size_t>(idx[k[1]])] * best[1] +
          mesh_.world[static_cast<size_t>(idx[k[2]])] * best[2];
  return true;
}

}  // namespace pryn::render
