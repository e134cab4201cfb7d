#pragma once

// How a polygon record is cut into the triangles the lens aims at, the tracer traces, the UV tiles
// measure and the model export writes: (a, b, c) and, for a quad (c != d), (a, c, d). One rule,
// because a texel baked on one triangle must be found again on the same one.

#include <cstdint>

#include "c4d_types.h"

namespace pryn::render {

inline bool isQuad(const CPolygon& p) { return p.c != p.d; }

// 1 for a triangle (c == d), 2 for a quad.
inline int32_t triangleCount(const CPolygon& p) { return isQuad(p) ? 2 : 1; }

// The corners (0 to 3) of the polygon's first half (a, b, c) or second half (a, c, d).
inline void halfCorners(bool second, int (&k)[3]) {
  k[0] = 0;
  k[1] = second ? 2 : 1;
  k[2] = second ? 3 : 2;
}

}  // namespace pryn::render
