#include "RayLookup.h"

#include <algorithm>
#include <cmath>

#include "Pryn.h"

namespace {

// A triangle whose aspect L²/(2A) is at most this keeps its single-precision weights within a relative
// error of about 2^-10 (the solve loses at most the square of the aspect times 2^-23); one beyond goes
// to the wide list.
constexpr double kMaxAspect = 64;
// A plane tilted further than this from the UV plane projects points too far to bound them well.
constexpr double kMinNormalZ = 0.125;
// A tilted triangle's corners lie at most this many times its longest edge away from w = 0.
constexpr double kMaxTiltedDistance = 4;
// The passing region lies within the triangle scaled about its centroid by 1 + 6·2^-10; a box
// widened by 1/16 of its extent holds it with a wide safety factor.
constexpr double kRelativeMargin = 1.0 / 16;
// Covers the rounding of the differences the test forms, relative to the coordinates' magnitude.
constexpr double kAbsoluteMargin = 0x1p-30;
// A candidate whose box covers more cells than this is listed once in the wide list instead.
constexpr int64_t kMaxCover = 64;
// Leaves this small are scanned.
constexpr uint32_t kMinGridCount = 8;

Vector64 cross(const Vector64& a, const Vector64& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

bool finite(const Vector64& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The UV box outside which the candidate's inside test cannot pass; false when there is no tight one.
bool passingBox(const UVWStruct& uvw, double& x0, double& y0, double& x1, double& y1) {
  const Vector64 a = uvw.a, b = uvw.b, c = uvw.c;
  if (!finite(a) || !finite(b) || !finite(c)) return false;
  const Vector64 e0 = b - a, e1 = c - a, e2 = c - b;
  const Vector64 n = cross(e0, e1);
  const double twiceArea = std::sqrt(Dot(n, n));
  const double longest2 = std::max({Dot(e0, e0), Dot(e1, e1), Dot(e2, e2)});
  if (!(twiceArea > 0) || !std::isfinite(longest2) || longest2 > kMaxAspect * twiceArea) return false;
  // A tilted triangle: w enters the dot products, so a point far from its plane carries large terms
  // whose rounding the weights would feel. Bounded tilt and distance keep the error bound above.
  if (e0.z != 0 || e1.z != 0) {
    if (!(std::fabs(n.z) >= kMinNormalZ * twiceArea)) return false;
    const double reach = kMaxTiltedDistance * std::sqrt(longest2);
    if (!(std::fabs(a.z) <= reach && std::fabs(b.z) <= reach && std::fabs(c.z) <= reach)) return false;
  }
  // The test weighs p's orthogonal projection onto the plane: the points that pass are the triangle
  // moved along the normal onto w = 0.
  const double kx = n.x / n.z, ky = n.y / n.z;
  const Vector64* corners[3] = {&a, &b, &c};
  x0 = y0 = INFINITY;
  x1 = y1 = -INFINITY;
  double magnitude = 1;
  for (const Vector64* q : corners) {
    const double u = q->x - q->z * kx, v = q->y - q->z * ky;
    x0 = std::min(x0, u), x1 = std::max(x1, u);
    y0 = std::min(y0, v), y1 = std::max(y1, v);
    magnitude = std::max({magnitude, std::fabs(q->x), std::fabs(q->y), std::fabs(q->z), std::fabs(u), std::fabs(v)});
  }
  const double margin = kRelativeMargin * std::max(x1 - x0, y1 - y0) + kAbsoluteMargin * magnitude;
  x0 -= margin, y0 -= margin, x1 += margin, y1 += margin;
  return std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1);
}

// Cell of coordinate t on an axis of g cells starting at t0, s cells per unit; monotone in t.
int32_t cellOf(double t, double t0, double s, int32_t g) {
  const double f = (t - t0) * s;
  if (!(f >= 0)) return 0;
  if (f >= g) return g - 1;
  return static_cast<int32_t>(f);
}

}  // namespace

bool insideTriangle(const UVWStruct& uvw, Vector64 p, double& wa, double& wb, double& wc) {
  barycentric(p, uvw.a, uvw.b, uvw.c, wa, wb, wc);
  return wa >= 0 && wa <= 1 && wb >= 0 && wb <= 1 && wa + wb <= 1;
}

void RayLookup::clear() {
  nodes_.clear();
  leaves_.clear();
  boxes_.clear();
  cellStart_.clear();
  entries_.clear();
  usable_.clear();
}

void RayLookup::build(const Quadtree& tree, std::vector<uint8_t> usable) {
  clear();
  usable_ = std::move(usable);
  nodes_.emplace_back();
  flatten(tree, 0);
  for (Leaf& leaf : leaves_) buildLeaf(leaf);
}

void RayLookup::flatten(const Quadtree& node, size_t slot) {
  nodes_[slot].midX = node.midX();
  nodes_[slot].midY = node.midY();
  const auto& children = node.getChildren();
  if (children.empty()) {
    // Only leaves hold elements, so a leaf's list is exactly what retrieve returns for its points.
    const auto& objects = node.getObjects();
    Leaf leaf{};
    leaf.objects = objects.data();
    leaf.count = static_cast<uint32_t>(objects.size());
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
  for (size_t k = 0; k < 4; ++k) flatten(*children[k], first + k);
}

bool RayLookup::usable(const QuadtreeElement& e) const {
  return e.polygonIndex >= 0 && static_cast<size_t>(e.polygonIndex) < usable_.size() && usable_[static_cast<size_t>(e.polygonIndex)];
}

void RayLookup::buildLeaf(Leaf& leaf) {
  leaf.firstBox = static_cast<uint32_t>(boxes_.size());
  leaf.gx = leaf.gy = 0;
  leaf.wideBegin = leaf.wideEnd = static_cast<uint32_t>(entries_.size());
  if (leaf.count < kMinGridCount) {
    boxes_.resize(boxes_.size() + leaf.count);
    return;
  }

  // Boxes first; the grid has about two cells per boxed candidate.
  std::vector<uint8_t> boxed(leaf.count);
  uint32_t boxedCount = 0;
  for (uint32_t i = 0; i < leaf.count; ++i) {
    Box box{};
    const QuadtreeElement& e = leaf.objects[i];
    boxed[i] = usable(e) && passingBox(e.uvw, box.x0, box.y0, box.x1, box.y1);
    boxedCount += boxed[i];
    boxes_.push_back(box);
  }
  const auto g = static_cast<int32_t>(std::ceil(std::sqrt(2.0 * boxedCount)));
  leaf.gx = leaf.gy = std::max(g, 1);
  leaf.sx = leaf.gx / (leaf.x1 - leaf.x0);
  leaf.sy = leaf.gy / (leaf.y1 - leaf.y0);
  if (!(leaf.sx > 0 && leaf.sy > 0 && std::isfinite(leaf.sx) && std::isfinite(leaf.sy))) leaf.gx = leaf.gy = 1;

  // Candidates' cell ranges, then a counting sort into per-cell lists that keep list order.
  const size_t cells = static_cast<size_t>(leaf.gx) * static_cast<size_t>(leaf.gy);
  std::vector<uint32_t> count(cells + 1, 0);
  std::vector<int32_t> range(4 * static_cast<size_t>(leaf.count));
  for (uint32_t i = 0; i < leaf.count; ++i) {
    if (!usable(leaf.objects[i])) continue;
    if (boxed[i]) {
      const Box& b = boxes_[leaf.firstBox + i];
      int32_t* r = &range[4 * i];
      r[0] = cellOf(b.x0, leaf.x0, leaf.sx, leaf.gx), r[1] = cellOf(b.x1, leaf.x0, leaf.sx, leaf.gx);
      r[2] = cellOf(b.y0, leaf.y0, leaf.sy, leaf.gy), r[3] = cellOf(b.y1, leaf.y0, leaf.sy, leaf.gy);
      if (int64_t{r[1] - r[0] + 1} * (r[3] - r[2] + 1) <= kMaxCover) {
        for (int32_t y = r[2]; y <= r[3]; ++y)
          for (int32_t x = r[0]; x <= r[1]; ++x) ++count[static_cast<size_t>(y) * leaf.gx + x];
        continue;
      }
      boxed[i] = 0;
    }
    entries_.push_back(i);
  }
  leaf.wideEnd = static_cast<uint32_t>(entries_.size());

  leaf.firstCell = static_cast<uint32_t>(cellStart_.size());
  uint32_t at = static_cast<uint32_t>(entries_.size());
  for (size_t c = 0; c < cells; ++c) {
    cellStart_.push_back(at);
    at += count[c];
    count[c] = cellStart_.back();
  }
  cellStart_.push_back(at);  // the end of the last cell
  entries_.resize(at);
  for (uint32_t i = 0; i < leaf.count; ++i) {
    if (!boxed[i]) continue;
    const int32_t* r = &range[4 * i];
    for (int32_t y = r[2]; y <= r[3]; ++y)
      for (int32_t x = r[0]; x <= r[1]; ++x) entries_[count[static_cast<size_t>(y) * leaf.gx + x]++] = i;
  }
}

bool RayLookup::scan(const Leaf& leaf, Vector64 p, LensHit& hit) const {
  for (uint32_t i = 0; i < leaf.count; ++i) {
    const QuadtreeElement& e = leaf.objects[i];
    if (usable(e) && insideTriangle(e.uvw, p, hit.wa, hit.wb, hit.wc)) {
      hit.element = &e;
      return true;
    }
  }
  return false;
}

bool RayLookup::find(Vector64 p, LensHit& hit) const {
  if (nodes_.empty()) return false;
  // The same path retrieve takes: the vertical line goes high, the horizontal line low, NaN x high.
  const Node* node = &nodes_[0];
  while (node->firstChild >= 0) {
    const int32_t k = (p.y > node->midY ? 2 : 0) + (p.x < node->midX ? 0 : 1);
    node = &nodes_[static_cast<size_t>(node->firstChild + k)];
  }
  const Leaf& leaf = leaves_[static_cast<size_t>(node->leaf)];
  if (leaf.gx == 0 || !(p.x >= leaf.x0 && p.x <= leaf.x1 && p.y >= leaf.y0 && p.y <= leaf.y1))
    return scan(leaf, p, hit);

  // The first passing candidate of p's cell, then any earlier one in the wide list.
  const size_t cell = static_cast<size_t>(cellOf(p.y, leaf.y0, leaf.sy, leaf.gy)) * leaf.gx +
                      static_cast<size_t>(cellOf(p.x, leaf.x0, leaf.sx, leaf.gx));
  const uint32_t* it = entries_.data() + cellStart_[leaf.firstCell + cell];
  const uint32_t* end = entries_.data() + cellStart_[leaf.firstCell + cell + 1];
  const Box* boxes = boxes_.data() + leaf.firstBox;
  uint32_t found = leaf.count;
  for (; it != end; ++it) {
    const Box& b = boxes[*it];
    if (p.x < b.x0 || p.x > b.x1 || p.y < b.y0 || p.y > b.y1) continue;
    if (insideTriangle(leaf.objects[*it].uvw, p, hit.wa, hit.wb, hit.wc)) {
      found = *it;
      break;
    }
  }
  for (const uint32_t* w = entries_.data() + leaf.wideBegin; w != entries_.data() + leaf.wideEnd && *w < found; ++w) {
    double wa, wb, wc;
    if (insideTriangle(leaf.objects[*w].uvw, p, wa, wb, wc)) {
      found = *w;
      hit.wa = wa, hit.wb = wb, hit.wc = wc;
      break;
    }
  }
  if (found == leaf.count) return false;
  hit.element = &leaf.objects[found];
  return true;
}
