#pragma once

// Finds, for a UV point, the first candidate in the tree's list order whose inside test passes,
// without scanning the whole leaf: the answer the literal scan over retrieve's list gives, bit for bit.
//
// At build time the tree is flattened into an array, and a uniform grid of 2^k × 2^k cells is laid over
// the unit square, fine enough that every cell lies in one leaf. A cell lists, in list order, the
// candidates of its leaf that can pass somewhere in the cell, and stops after the first one that passes
// everywhere in it. Candidates whose passing region cannot be bounded tightly (very thin, steeply
// tilted, huge or tiny triangles, and large ones once a budget of entries is spent) go to their leaf's
// "wide" list, scanned for every point of the leaf. Points outside the unit square walk the tree and scan.

#include <cstdint>
#include <utility>
#include <vector>

#include "Barycentric.h"
#include "Quadtree.h"
#include "c4d_types.h"

struct LensHit {
  int32_t polygonIndex;
  double wa, wb, wc;
};

class RayLookup {
 public:
  // usable[i] is 1 when polygon i may take rays; elements of other indices are never answered.
  void build(const Quadtree& tree, std::vector<uint8_t> usable);
  // False when no usable candidate of p's leaf contains p.
  bool find(Vector64 p, LensHit& hit) const;

 private:
  struct Node {
    double midX, midY;
    int32_t firstChild;  // index of child 0 (children are consecutive), or -1 for a leaf
    int32_t leaf;        // index into leaves_ for a leaf
  };
  struct Leaf {
    const QuadtreeElement* objects;
    uint32_t count;
    uint32_t firstCandidate;      // candidates_[firstCandidate + position] for each list position
    uint32_t wideBegin, wideEnd;  // this leaf's wide list in wide_
    int32_t depth;
    float x0, y0, x1, y1;
  };
  // One list entry of a leaf, with its triangle's half of the weights.
  struct Candidate {
    TriangleWeights weights;
    double reject;  // −margin·den: a numerator below it means the test cannot pass
    int32_t polygonIndex;
    bool usable;
  };
  struct Cell {
    uint32_t begin, end;  // the cell's list in entries_
  };
  struct Box {
    double u0, v0, u1, v1;
  };

  void reset();
  void flatten(const Quadtree& node, size_t slot, int32_t depth);
  bool chooseGrid(const Quadtree& tree);
  template <typename Visit>
  bool forEachCellOf(const Leaf& leaf, const double coordinates[9], const Box& box, double margin,
                     std::vector<uint8_t>& closed, int64_t& budget, Visit visit) const;
  void placeEntries(const Leaf& leaf, const std::vector<std::pair<uint32_t, uint32_t>>& placed);
  bool usable(const QuadtreeElement& e) const;
  bool scan(const Leaf& leaf, Vector64 p, LensHit& hit) const;

  std::vector<Node> nodes_;
  std::vector<Leaf> leaves_;
  std::vector<Candidate> candidates_;  // every leaf's list, leaf after leaf, in list order
  std::vector<uint32_t> wide_;         // candidate indices, ascending per leaf
  int32_t side_ = 0;                   // cells per axis; 0 when points walk the tree instead
  std::vector<Cell> cells_;
  std::vector<int32_t> cellLeaf_;
  std::vector<uint32_t> entries_;  // candidate indices, ascending per cell
  std::vector<uint8_t> usable_;
  // Scratch of the build, kept for the next one.
  std::vector<uint8_t> closed_;
  std::vector<std::pair<uint32_t, uint32_t>> placed_;
};
