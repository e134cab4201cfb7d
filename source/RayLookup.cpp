#include "RayLookup.h"

#include <algorithm>
#include <cmath>

#include "Pryn.h"

// Why the bounds hold. The inside test weighs p's orthogonal projection onto the triangle's plane, so
// in exact arithmetic it passes on the triangle's image under the projection along the normal onto
// w = 0, where the weights are the affine barycentric coordinates l0, l1, l2 of that image. The test
// rounds: the dot products are narrowed to float (relative error 2^-24) and the solve is done in float.
// For a triangle with longest edge L and area A, the denominator is 4A² and loses at most about
// 2^-23·k² of itself, k = L²/2A being its aspect; the numerators lose a like share of their size. So
// every computed weight is within about 2^-23·k²·max(1, |l|) of the exact one, provided nothing
// overflows or underflows in float (L² within 2^±48 and k at most 256 keep every product normal for
// points in the unit square) and p lies within a few L of the plane (bounded for tilted triangles
// below). Hence the test can only pass where every l ≥ −2^-22·k², and it surely passes where every
// l ≥ 2^-22·k². The margin used here, 2^-18·k² and never below 1/64, is sixteen times wider.

namespace {

constexpr double kMaxAspect = 256;
constexpr double kMinEdge2 = 0x1p-48, kMaxEdge2 = 0x1p48;
// Tilted triangles: the plane at least this steep against the UV plane, corners at most this many
// longest edges away from w = 0.
constexpr double kMinNormalZ = 0.125;
constexpr double kMaxTiltedDistance = 4;
// Coordinates beyond this many edge lengths from the origin make the double-precision coordinates
// below, and the differences the test forms, lose too much.
constexpr double kMaxMagnitude = 0x1p30;
// The margin on the coordinates: a candidate can pass only where every coordinate is at least −margin,
// and surely passes where every coordinate is at least margin.
constexpr double kMinMargin = 1.0 / 64;
constexpr double kMarginPerAspect2 = 0x1p-18;
// A candidate whose region covers more cells than this is listed once in its leaf's wide list instead.
constexpr int64_t kMaxCover = 64;
// Larger ones may still be listed in every cell they cover while the entries stay within this many
// per candidate in all: thin fans and large triangles then cost no scan, and memory stays linear.
constexpr int64_t kEntryBudget = 8;
constexpr int32_t kMaxSide = 2048;

Vector64 cross(const Vector64& a, const Vector64& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

bool finite(const Vector64& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The barycentric coordinates of the triangle's image on w = 0 as affine functions of (u, v),
// l[k] = c[k]·u + c[3 + k]·v + c[6 + k], and the box of the region where every coordinate is at least
// −margin; false when the triangle is not one whose test these bound.
bool imageCoordinates(const UVWStruct& uvw, double c[9], double* box, double& margin) {
  const Vector64 a = uvw.a, b = uvw.b, cc = uvw.c;
  if (!finite(a) || !finite(b) || !finite(cc)) return false;
  const Vector64 e0 = b - a, e1 = cc - a, e2 = cc - b;
  const Vector64 n = cross(e0, e1);
  // Compared in squares: |n| is twice the area.
  const double area4 = Dot(n, n);
  const double longest2 = std::max({Dot(e0, e0), Dot(e1, e1), Dot(e2, e2)});
  if (!(longest2 >= kMinEdge2 && longest2 <= kMaxEdge2 && longest2 * longest2 <= kMaxAspect * kMaxAspect * area4))
    return false;
  const double aspect2Area4 = longest2 * longest2;  // the squared aspect times area4
  margin = aspect2Area4 <= kMinMargin / kMarginPerAspect2 * area4 ? kMinMargin
                                                                  : kMarginPerAspect2 * (aspect2Area4 / area4);
  const bool tilted = e0.z != 0 || e1.z != 0;
  if (tilted) {
    if (!(n.z * n.z >= kMinNormalZ * kMinNormalZ * area4)) return false;
    const double reach2 = kMaxTiltedDistance * kMaxTiltedDistance * longest2;
    if (!(a.z * a.z <= reach2 && b.z * b.z <= reach2 && cc.z * cc.z <= reach2)) return false;
  }
  // Corners moved along the normal onto w = 0 (unchanged for a triangle in a plane of constant w).
  const double kx = tilted ? n.x / n.z : 0, ky = tilted ? n.y / n.z : 0;
  const double xs[3] = {a.x - a.z * kx, b.x - b.z * kx, cc.x - cc.z * kx};
  const double ys[3] = {a.y - a.z * ky, b.y - b.z * ky, cc.y - cc.z * ky};
  double magnitude = 1;
  for (int k = 0; k < 3; ++k) magnitude = std::max({magnitude, std::fabs(xs[k]), std::fabs(ys[k])});
  if (!(magnitude * magnitude <= kMaxMagnitude * kMaxMagnitude * longest2)) return false;
  const double det = (xs[1] - xs[0]) * (ys[2] - ys[0]) - (ys[1] - ys[0]) * (xs[2] - xs[0]);
  if (!(det != 0) || !std::isfinite(det)) return false;
  // l1 = cross(p − a, c − a) / det, l2 = cross(b − a, p − a) / det, l0 = 1 − l1 − l2; the margins
  // leave room for the rounding of a reciprocal here.
  const double inv = 1 / det;
  c[1] = (ys[2] - ys[0]) * inv, c[4] = -(xs[2] - xs[0]) * inv;
  c[2] = -(ys[1] - ys[0]) * inv, c[5] = (xs[1] - xs[0]) * inv;
  c[7] = -(xs[0] * c[1] + ys[0] * c[4]);
  c[8] = -(xs[0] * c[2] + ys[0] * c[5]);
  c[0] = -c[1] - c[2], c[3] = -c[4] - c[5], c[6] = 1 - c[7] - c[8];
  for (int k = 0; k < 9; ++k)
    if (!std::isfinite(c[k])) return false;
  // The region's corner k has coordinate 1 + 2·margin there and −margin at the other two.
  box[0] = box[1] = INFINITY;
  box[2] = box[3] = -INFINITY;
  for (int k = 0; k < 3; ++k) {
    const int j = (k + 1) % 3, m = (k + 2) % 3;
    const double x = (1 + 2 * margin) * xs[k] - margin * xs[j] - margin * xs[m];
    const double y = (1 + 2 * margin) * ys[k] - margin * ys[j] - margin * ys[m];
    box[0] = std::min(box[0], x), box[1] = std::min(box[1], y);
    box[2] = std::max(box[2], x), box[3] = std::max(box[3], y);
  }
  // Slack for the rounding of those corners.
  const double slack = 0x1p-40 * magnitude;
  box[0] -= slack, box[1] -= slack, box[2] += slack, box[3] += slack;
  return true;
}

// The smallest coordinate over a rectangle: coordinates are affine, so it is at a corner.
double lowestOver(const double c[9], double u0, double v0, double u1, double v1) {
  double lowest = INFINITY;
  for (int k = 0; k < 3; ++k) {
    const double u = c[k] >= 0 ? u0 : u1, v = c[3 + k] >= 0 ? v0 : v1;
    lowest = std::min(lowest, c[k] * u + c[3 + k] * v + c[6 + k]);
  }
  return lowest;
}

// The cell column and row of a point: a point on a vertical line belongs right of it, on a horizontal
// line below it, as the tree routes it. Scaling by a power of two is exact.
int32_t cellX(double u, double s, int32_t side) {
  const double f = u * s;
  if (!(f >= 0)) return 0;
  if (f >= side) return side - 1;
  return static_cast<int32_t>(f);  // floor, for f ≥ 0
}
int32_t cellY(double v, double s, int32_t side) {
  const double f = v * s;
  if (!(f > 0)) return 0;
  if (f >= side) return side - 1;
  const auto i = static_cast<int32_t>(f);
  return i == f ? i - 1 : i;  // ceil − 1, for f > 0
}

// The inside test of one candidate as the literal scan makes it.
bool insideTriangle(const UVWStruct& uvw, Vector64 p, double& wa, double& wb, double& wc) {
  barycentric(p, uvw.a, uvw.b, uvw.c, wa, wb, wc);
  return weightsInside(wa, wb);
}

}  // namespace

void RayLookup::reset() {
  // Capacity is kept for the next build; candidates_ keeps its elements too, since every one of them
  // is written again before it is read, and zeroing them would cost as much as building them.
  nodes_.clear();
  leaves_.clear();
  wide_.clear();
  side_ = 0;
  entries_.clear();
}

bool RayLookup::usable(const QuadtreeElement& e) const {
  return e.polygonIndex >= 0 && static_cast<size_t>(e.polygonIndex) < usable_.size() &&
         usable_[static_cast<size_t>(e.polygonIndex)];
}

void RayLookup::build(const Quadtree& tree, std::vector<uint8_t> usable) {
  reset();
  usable_ = std::move(usable);
  nodes_.emplace_back();
  flatten(tree, 0, 0);
  if (!chooseGrid(tree)) return;  // points walk the tree and scan their leaf

  size_t total = 0;
  for (Leaf& leaf : leaves_) {
    leaf.firstCandidate = static_cast<uint32_t>(total);
    total += leaf.count;
  }
  candidates_.resize(total);
  closed_.assign(cells_.size(), 0);
  std::vector<uint8_t>& closed = closed_;
  int64_t budget = kEntryBudget * static_cast<int64_t>(total);
  std::vector<std::pair<uint32_t, uint32_t>>& placed = placed_;  // (cell, candidate) of one leaf, in list order
  for (Leaf& leaf : leaves_) {
    leaf.wideBegin = static_cast<uint32_t>(wide_.size());
    placed.clear();
    for (uint32_t i = 0; i < leaf.count; ++i) {
      const uint32_t k = leaf.firstCandidate + i;
      const QuadtreeElement& e = leaf.objects[i];
      Candidate& c = candidates_[k];
      c.polygonIndex = e.polygonIndex;
      c.usable = this->usable(e);
      if (!c.usable) continue;  // never answered: listed nowhere
      c.weights = prepareWeights(e.uvw.a, e.uvw.b, e.uvw.c);
      double coordinates[9], margin = 0;
      Box box;
      const bool boxed = c.weights.den > 0 && imageCoordinates(e.uvw, coordinates, &box.u0, margin) &&
                         forEachCellOf(leaf, coordinates, box, margin, closed, budget, [&](size_t cell) {
                           placed.emplace_back(static_cast<uint32_t>(cell), k);
                         });
      c.reject = -margin * static_cast<double>(c.weights.den);
      if (!boxed) wide_.push_back(k);
    }
    leaf.wideEnd = static_cast<uint32_t>(wide_.size());
    placeEntries(leaf, placed);
  }
}

bool RayLookup::chooseGrid(const Quadtree& tree) {
  // Cells must line up with leaves exactly: over the unit square every dividing value is a power-of-two
  // fraction, so a grid of 2^k cells with k at least the tree's depth does.
  if (!(tree.getMinX() == 0 && tree.getMinY() == 0 && tree.getMaxX() == 1 && tree.getMaxY() == 1)) return false;
  int32_t depth = 0;
  size_t total = 0;
  for (const Leaf& leaf : leaves_) depth = std::max(depth, leaf.depth), total += leaf.count;
  if (depth > 30 || (1 << depth) > kMaxSide) return false;
  int32_t side = 1 << depth;
  while (side < kMaxSide && static_cast<double>(side) * side < static_cast<double>(total)) side *= 2;
  for (const Leaf& leaf : leaves_)
    for (float t : {leaf.x0, leaf.y0, leaf.x1, leaf.y1}) {
      const double scaled = static_cast<double>(t) * side;
      if (!(t >= 0 && t <= 1) || scaled != std::floor(scaled)) return false;
    }
  side_ = side;
  const size_t cells = static_cast<size_t>(side) * static_cast<size_t>(side);
  cells_.assign(cells, Cell{0, 0});
  cellLeaf_.resize(cells);  // written for every cell as its leaf's entries are placed
  return true;
}

void RayLookup::flatten(const Quadtree& node, size_t slot, int32_t depth) {
  nodes_[slot].midX = node.midX();
  nodes_[slot].midY = node.midY();
  const auto& children = node.getChildren();
  if (children.empty()) {
    // Only leaves hold elements, so a leaf's list is exactly what retrieve returns for its points.
    const auto& objects = node.getObjects();
    Leaf leaf{};
    leaf.objects = objects.data();
    leaf.count = static_cast<uint32_t>(objects.size());
    leaf.depth = depth;
    leaf.x0 = node.getMinX(), leaf.y0 = node.getMinY(), leaf.x1 = node.getMaxX(), leaf.y1 = node.getMaxY();
    nodes_[slot].firstChild = -1;
    nodes_[slot].leaf = static_cast<int32_t>(leaves_.size());
    leaves_.push_back(leaf);
    return;
  }
  const size_t first = nodes_.size();
  nodes_[slot].firstChild = static_cast<int32_t>(first);
  nodes_[slot].leaf = -1;
  nodes_.resize(first + 4);
  for (size_t k = 0; k < 4; ++k) flatten(*children[k], first + k, depth + 1);
}

// Calls visit(cell) for each cell of the leaf where the candidate can pass, skipping cells already
// closed by an earlier candidate that passes everywhere in them, and closing those it passes in.
// False, having visited nothing, when the box spans more cells than the budget allows.
template <typename Visit>
bool RayLookup::forEachCellOf(const Leaf& leaf, const double coordinates[9], const Box& box, double margin,
                              std::vector<uint8_t>& closed, int64_t& budget, Visit visit) const {
  const double s = side_;
  // Every cell of this leaf (its points lie in no other) that a point of the box can be assigned to:
  // the assignment is monotone in each axis.
  const int32_t ca = cellX(box.u0, s, side_), cb = cellX(box.u1, s, side_);
  const int32_t ra = cellY(box.v0, s, side_), rb = cellY(box.v1, s, side_);
  const int32_t i0 = std::max(ca, static_cast<int32_t>(leaf.x0 * s));
  const int32_t i1 = std::min(cb, static_cast<int32_t>(leaf.x1 * s) - 1);
  const int32_t j0 = std::max(ra, static_cast<int32_t>(leaf.y0 * s));
  const int32_t j1 = std::min(rb, static_cast<int32_t>(leaf.y1 * s) - 1);
  const int64_t span = i1 < i0 || j1 < j0 ? 0 : int64_t{i1 - i0 + 1} * (j1 - j0 + 1);
  if (span > kMaxCover) {
    if (span > budget) return false;
    budget -= span;
  }
  for (int32_t j = j0; j <= j1; ++j)
    for (int32_t i = i0; i <= i1; ++i) {
      const size_t k = static_cast<size_t>(j) * static_cast<size_t>(side_) + static_cast<size_t>(i);
      if (closed[k]) continue;
      visit(k);
      // A cell on the box's rim reaches beyond the region, so only inner cells can close.
      const bool inner = i > ca && i < cb && j > ra && j < rb;
      if (inner && lowestOver(coordinates, i / s, j / s, (i + 1) / s, (j + 1) / s) >= margin) closed[k] = 1;
    }
  return true;
}

// Sorts one leaf's (cell, candidate) pairs into its cells' lists, keeping list order in each.
void RayLookup::placeEntries(const Leaf& leaf, const std::vector<std::pair<uint32_t, uint32_t>>& placed) {
  for (const auto& [cell, k] : placed) ++cells_[cell].end;  // counts first
  auto at = static_cast<uint32_t>(entries_.size());
  const auto i0 = static_cast<int32_t>(leaf.x0 * side_), i1 = static_cast<int32_t>(leaf.x1 * side_);
  const auto j0 = static_cast<int32_t>(leaf.y0 * side_), j1 = static_cast<int32_t>(leaf.y1 * side_);
  for (int32_t j = j0; j < j1; ++j)
    for (int32_t i = i0; i < i1; ++i) {
      const size_t cell = static_cast<size_t>(j) * static_cast<size_t>(side_) + static_cast<size_t>(i);
      cellLeaf_[cell] = static_cast<int32_t>(&leaf - leaves_.data());
      const uint32_t count = cells_[cell].end;
      cells_[cell] = Cell{at, at};  // end is the cursor until placed
      at += count;
    }
  entries_.resize(at);
  for (const auto& [cell, k] : placed) entries_[cells_[cell].end++] = k;
}

bool RayLookup::scan(const Leaf& leaf, Vector64 p, LensHit& hit) const {
  for (uint32_t i = 0; i < leaf.count; ++i) {
    const QuadtreeElement& e = leaf.objects[i];
    if (usable(e) && insideTriangle(e.uvw, p, hit.wa, hit.wb, hit.wc)) {
      hit.polygonIndex = e.polygonIndex;
      return true;
    }
  }
  return false;
}

bool RayLookup::find(Vector64 p, LensHit& hit) const {
  if (nodes_.empty()) return false;
  if (side_ == 0 || !(p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1)) {
    // The same path retrieve takes: the vertical line goes high, the horizontal line low, NaN x high.
    const Node* node = &nodes_[0];
    while (node->firstChild >= 0) {
      const int32_t k = (p.y > node->midY ? 2 : 0) + (p.x < node->midX ? 0 : 1);
      node = &nodes_[static_cast<size_t>(node->firstChild + k)];
    }
    return scan(leaves_[static_cast<size_t>(node->leaf)], p, hit);
  }

  const double s = side_;
  const int32_t i = cellX(p.x, s, side_), j = cellY(p.y, s, side_);
  const size_t cellIndex = static_cast<size_t>(j) * static_cast<size_t>(side_) + static_cast<size_t>(i);
  const Cell cell = cells_[cellIndex];

  // The first candidate of the cell that passes. Most that cannot are told by the numerators of
  // their weights alone, in double, before the single-precision solve.
  uint32_t found = UINT32_MAX;
  for (uint32_t e = cell.begin; e != cell.end; ++e) {
    const Candidate& c = candidates_[entries_[e]];
    const TriangleWeights& t = c.weights;
    const Vector64 e2 = p - t.a;
    const double dot20 = Dot(e2, t.e0), dot21 = Dot(e2, t.e1);
    const double nb = t.d11 * dot20 - t.d01 * dot21;
    const double nc = t.d00 * dot21 - t.d01 * dot20;
    if (nb < c.reject || nc < c.reject || t.den - nb - nc < c.reject) continue;
    weightsFromDots(t, dot20, dot21, hit.wa, hit.wb, hit.wc);
    if (weightsInside(hit.wa, hit.wb)) {
      found = entries_[e];
      break;
    }
  }
  // Then any earlier one of the leaf's wide list.
  if (!wide_.empty()) {
    const Leaf& leaf = leaves_[static_cast<size_t>(cellLeaf_[cellIndex])];
    for (uint32_t w = leaf.wideBegin; w != leaf.wideEnd && wide_[w] < found; ++w) {
      double wa, wb, wc;
      weightsAt(candidates_[wide_[w]].weights, p, wa, wb, wc);
      if (weightsInside(wa, wb)) {
        found = wide_[w];
        hit.wa = wa, hit.wb = wb, hit.wc = wc;
        break;
      }
    }
  }
  if (found == UINT32_MAX) return false;
  hit.polygonIndex = candidates_[found].polygonIndex;
  return true;
}
