#pragma once

// The lens's barycentric weights, split into the part that depends on the triangle alone and the part
// that depends on the point, so that a triangle's part can be computed once. Both halves round exactly
// where the whole computation does: differences and dot products in double, each dot product narrowed
// to float, the solve in float, the first weight back in double.

#include "c4d_types.h"

struct TriangleWeights {
  Vector64 a, e0, e1;
  float d00, d01, d11, den;
};

inline TriangleWeights prepareWeights(const Vector64& a, const Vector64& b, const Vector64& c) {
  TriangleWeights t;
  t.a = a;
  t.e0 = b - a;
  t.e1 = c - a;
  t.d00 = static_cast<float>(Dot(t.e0, t.e0));
  t.d01 = static_cast<float>(Dot(t.e0, t.e1));
  t.d11 = static_cast<float>(Dot(t.e1, t.e1));
  t.den = t.d00 * t.d11 - t.d01 * t.d01;
  return t;
}

// The weights from the point's two dot products (e2·e0, e2·e1 in double, e2 = p − a).
inline void weightsFromDots(const TriangleWeights& t, double dot20, double dot21, double& wa, double& wb,
                            double& wc) {
  const auto d20 = static_cast<float>(dot20);
  const auto d21 = static_cast<float>(dot21);
  wb = static_cast<double>((t.d11 * d20 - t.d01 * d21) / t.den);
  wc = static_cast<double>((t.d00 * d21 - t.d01 * d20) / t.den);
  wa = (1.0 - wb) - wc;
}

inline void weightsAt(const TriangleWeights& t, const Vector64& p, double& wa, double& wb, double& wc) {
  const Vector64 e2 = p - t.a;
  weightsFromDots(t, Dot(e2, t.e0), Dot(e2, t.e1), wa, wb, wc);
}

// The inside test on the weights: all bounds inclusive, in this order; any NaN fails.
inline bool weightsInside(double wa, double wb) { return wa >= 0 && wa <= 1 && wb >= 0 && wb <= 1 && wa + wb <= 1; }
