/*
 * Sorts UV polygons into a region quadtree. insert appends to a leaf and, once it holds more than
 * maxObjects and lies above maxLevel, splits it into four children and hands every stored element
 * down, leaving the node empty. A polygon that straddles a dividing line goes to two or four
 * children, so one element can be stored in several leaves. retrieve follows a single point's path
 * to its leaf.
 */
#include "Quadtree.h"

Quadtree::Quadtree(int32_t level, float minX, float minY, float maxX, float maxY)
    : level(level), minX(minX), minY(minY), maxX(maxX), maxY(maxY), width(maxX - minX), height(maxY - minY) {}

Quadtree::~Quadtree() = default;

void Quadtree::insert(QuadtreeElement element) {
  if (!children.empty()) {
    handDown(element);
    return;
  }
  objects.push_back(element);
  // With maxObjects 4 the fifth insert splits; a leaf at maxLevel grows without limit.
  if (static_cast<int64_t>(objects.size()) > maxObjects && level < maxLevel) {
    split();
    for (const QuadtreeElement& stored : objects) handDown(stored);
    objects.clear();
  }
}

void Quadtree::handDown(const QuadtreeElement& element) {
  for (int32_t k : getMultyIndex(element.uvw)) children[static_cast<size_t>(k)]->insert(element);
}

// Children are 0 low x low y, 1 high x low y, 2 low x high y, 3 high x high y; each inherits
// maxLevel.
void Quadtree::split() {
  const float midX = this->midX();
  const float midY = this->midY();
  children.push_back(std::make_unique<Quadtree>(level + 1, minX, minY, midX, midY));
  children.push_back(std::make_unique<Quadtree>(level + 1, midX, minY, maxX, midY));
  children.push_back(std::make_unique<Quadtree>(level + 1, minX, midY, midX, maxY));
  children.push_back(std::make_unique<Quadtree>(level + 1, midX, midY, maxX, maxY));
  for (int32_t k = 0; k < 4; ++k) {
    Quadtree& child = *children[static_cast<size_t>(k)];
    child.childNumber = k;
    child.parent = this;
    child.maxLevel = maxLevel;
  }
}

// Only corners a, b and c are tested. A triangle below the horizontal line that straddles the
// vertical one yields {0, 1}.
std::vector<int32_t> Quadtree::getMultyIndex(UVWStruct uvw) const {
  const double mx = midX();
  const double my = midY();
  const Vector64* corners[3] = {&uvw.a, &uvw.b, &uvw.c};
  // Corners on the vertical line count as low x, on the horizontal line as high y; NaN as neither.
  bool lowX = true, highX = true, lowY = true, highY = true;
  for (const Vector64* c : corners) {
    lowX = lowX && c->x <= mx;
    highX = highX && c->x > mx;
    lowY = lowY && c->y < my;
    highY = highY && c->y >= my;
  }
  const bool anyX = lowX || highX;
  const bool anyY = lowY || highY;
  // A NaN corner clears all four flags and so reaches every child.
  if (!anyX && !anyY) return {0, 1, 2, 3};
  if (lowY && !anyX) return {0, 1};
  if (highY && !anyX) return {2, 3};
  if (lowX && !anyY) return {2, 0};
  if (highX && !anyY) return {3, 1};
  if (highY && lowX) return {2};
  if (highY && highX) return {3};
  if (lowY && lowX) return {0};
  return {1};
}

int32_t Quadtree::getIndexForInput(Vector64 p) const {
  // Opposite ties to the polygons': the vertical line goes high, the horizontal line low.
  const bool lowX = p.x < static_cast<double>(midX());
  const bool highY = p.y > static_cast<double>(midY());
  return (highY ? 2 : 0) + (lowX ? 0 : 1);
}

// A child's elements come before this node's own.
void Quadtree::retrieve(std::vector<QuadtreeElement>* out, Vector64 p) const {
  const int32_t k = getIndexForInput(p);
  if (!children.empty()) children[static_cast<size_t>(k)]->retrieve(out, p);
  out->insert(out->end(), objects.begin(), objects.end());
}

void Quadtree::retrieveAll(std::vector<QuadtreeElement>* out) const {
  out->insert(out->end(), objects.begin(), objects.end());
  for (const auto& child : children) child->retrieveAll(out);
}

// Afterwards the tree is one empty leaf with its bounds and maxLevel kept.
void Quadtree::clear() {
  objects.clear();
  for (auto& child : children) {
    child->clear();
    child.reset();
  }
  children.clear();
}
