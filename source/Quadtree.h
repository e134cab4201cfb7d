#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "QuadtreeElement.h"
#include "c4d_types.h"

// Region quadtree over UV space. Rectangles are single precision; coordinates are compared as
// doubles against the widened dividing values, with fixed tie rules on the dividing lines.
class Quadtree {
 public:
  Quadtree(int32_t level, float minX, float minY, float maxX, float maxY);
  ~Quadtree();
  Quadtree(const Quadtree&) = delete;
  Quadtree& operator=(const Quadtree&) = delete;

  void insert(QuadtreeElement element);
  void split();
  // Children a polygon belongs to, in the order insert visits them: one, two or four entries.
  std::vector<int32_t> getMultyIndex(UVWStruct uvw) const;
  // The one child a point falls into.
  int32_t getIndexForInput(Vector64 p) const;

  // Appends the candidates for p: the elements of the leaf p falls into, in stored order.
  void retrieve(std::vector<QuadtreeElement>* out, Vector64 p) const;
  // Appends every stored copy, depth first, a node before its children.
  void retrieveAll(std::vector<QuadtreeElement>* out) const;
  void clear();

  int32_t getMaxObjects() const { return maxObjects; }
  void setMaxObjects(int32_t value) { maxObjects = value; }
  int32_t getMaxLevel() const { return maxLevel; }
  void setMaxLevel(int32_t value) { maxLevel = value; }

  // Read-only views of the shape, for lookups that walk the tree without copying.
  int32_t getLevel() const { return level; }
  const std::vector<QuadtreeElement>& getObjects() const { return objects; }
  const std::vector<std::unique_ptr<Quadtree>>& getChildren() const { return children; }
  const Quadtree* getParent() const { return parent; }
  int32_t getChildNumber() const { return childNumber; }
  float getMinX() const { return minX; }
  float getMinY() const { return minY; }
  float getMaxX() const { return maxX; }
  float getMaxY() const { return maxY; }
  float getWidth() const { return width; }
  float getHeight() const { return height; }

  // The dividing values, formed exactly as split forms the corner the children share.
  float midX() const { return static_cast<float>(static_cast<double>(minX) + static_cast<double>(width / 2)); }
  float midY() const { return static_cast<float>(static_cast<double>(minY) + static_cast<double>(height / 2)); }

 private:
  void handDown(const QuadtreeElement& element);

  int32_t maxObjects = 4;
  int32_t maxLevel = 7;
  int32_t level;
  std::vector<QuadtreeElement> objects;
  std::vector<std::unique_ptr<Quadtree>> children;
  float minX, minY;
  float maxX, maxY;
  float width, height;
  Quadtree* parent = nullptr;
  int32_t childNumber = 0;
};
