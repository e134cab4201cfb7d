/*
 * Weighs how squarely a surface faces a view: full weight up to the falloff's start angle, then
 * linearly down to zero at its end.
 */
#include "facing.h"

#include <algorithm>
#include <cmath>

namespace pryn::render {

float facingWeight(double cosine, const Falloff& falloff) {
  // Back-facing, grazing or NaN cosines weigh nothing.
  if (!(cosine > 0)) return 0;
  if (!falloff.on) return 1;
  constexpr double kDegrees = 180 / 3.14159265358979323846;
  // Clamping keeps acos defined for cosines rounded just above 1.
  const double angle = std::acos(std::min(cosine, 1.0)) * kDegrees;
  if (angle <= falloff.start) return 1;
  if (angle >= falloff.end) return 0;
  // Start 60, end 80, angle 70 gives 0.5.
  return static_cast<float>((falloff.end - angle) / (falloff.end - falloff.start));
}

}  // namespace pryn::render
