#pragma once

// Finds the surface point that carries a UV coordinate on one traced mesh, as the lens does (the
// first triangle in polygon order whose UV triangle holds the point), so that the visibility pass
// can tell whether a ray's first hit is the point the lens aimed at. A uniform grid over the UV
// bounds lists the triangles per cell.

#include <cstdint>
#include <vector>

#include "tracer.h"

namespace pryn::render {

class UvLocator {
 public:
  // A traced triangle's corners in UV (NaN where the tag has none).
  struct UvTriangle {
    double u[3], v[3];
  };

  explicit UvLocator(const TraceMesh& mesh);

  // The traced triangle that holds UV (u, v) and the point's weights on its three corners; false
  // when no triangle holds it.
  bool find(double u, double v, uint32_t& triangle, double (&weights)[3]) const;
  // The world-space point with UV (u, v); false when no triangle holds it.
  bool locate(double u, double v, Vector64& world) const;

 private:
  const TraceMesh& mesh_;
  double u0_ = 0, v0_ = 0, cellU_ = 1, cellV_ = 1;
  int32_t cols_ = 0, rows_ = 0;
  std::vector<uint32_t> start_;  // per cell: first entry in items_ (one more than cells)
  std::vector<uint32_t> items_;  // traced triangle indices, ascending within a cell
  // Per traced triangle, read once rather than per query through the polygon and its UVW record.
  std::vector<UvTriangle> uv_;
};

}  // namespace pryn::render
