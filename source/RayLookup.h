#pragma once

// Finds, for a UV point, the first candidate in the tree's list order whose inside test passes,
// without scanning the whole leaf: the answer the literal scan over retrieve's list gives, bit for bit.
//
// At build time the tree is flattened into an array, and every leaf gets a grid over its rectangle.
// A cell lists, in list order, the candidates that can pass somewhere in the cell; candidates whose
// passing region cannot be bounded tightly (thin, steeply tilted or non-finite triangles, or ones that
// would cover many cells) go to the leaf's "wide" list, scanned for every point of the leaf.

#include <cstdint>
#include <vector>

#include "Quadtree.h"
#include "c4d_types.h"

// The inside test of one candidate: weights of p, all bounds inclusive, NaN failing.
bool insideTriangle(const UVWStruct& uvw, Vector64 p, double& wa, double& wb, double& wc);

struct LensHit {
  const QuadtreeElement* element;
  double wa, wb, wc;
};

class RayLookup {
 public:
  // usable[i] is 1 when polygon i may take rays; elements of other indices are never answered.
  void build(const Quadtree& tree, std::vector<uint8_t> usable);
  void clear();
  // False when no usable candidate of p's leaf contains p.
  bool find(Vector64 p, LensHit& hit) const;

  // Counters for benchmarks: cells and list entries held.
  size_t cellCount() const { return cellStart_.size(); }
  size_t entryCount() const { return entries_.size(); }

 private:
  struct Node {
    double midX, midY;
    int32_t firstChild;  // index of child 0 (children are consecutive), or -1 for a leaf
    int32_t leaf;        // index into leaves_ for a leaf
  };
  struct Box {
    double x0, y0, x1, y1;
  };
  struct Leaf {
    const QuadtreeElement* objects;
    uint32_t count;
    uint32_t firstBox;  // this leaf's candidates' boxes: boxes_[firstBox + position]
    // The grid: gx × gy cells over [x0, x1] × [y0, y1]; gx == 0 when the leaf is scanned instead.
    double x0, y0, x1, y1, sx, sy;
    int32_t gx, gy;
    uint32_t firstCell;
    uint32_t wideBegin, wideEnd;  // the wide list in entries_
  };

  void flatten(const Quadtree& node, size_t slot);
  void buildLeaf(Leaf& leaf);
  bool usable(const QuadtreeElement& e) const;
  bool scan(const Leaf& leaf, Vector64 p, LensHit& hit) const;

  std::vector<Node> nodes_;
  std::vector<Leaf> leaves_;
  std::vector<Box> boxes_;
  std::vector<uint32_t> cellStart_;  // per cell: first entry; the cell ends where the next one starts
  std::vector<uint32_t> entries_;    // candidate positions within their leaf, ascending per list
  std::vector<uint8_t> usable_;
};
