#include "camera.h"

#include <cmath>

#include "scene.h"

namespace pryn::render {

namespace {

Vector64 unit(Vector64 v) {
  v.Normalize();
  return v;
}

}  // namespace

Pinhole Pinhole::of(const Matrix64& global, const CameraLens& lens, double imageAspect) {
  Pinhole p;
  // Gram-Schmidt from the viewing axis keeps the frame's handedness; a degenerate frame keeps the identity.
  const Vector64 f = unit(global.v3);
  const Vector64 r = unit(global.v1 - f * Dot(f, global.v1));
  const Vector64 u = unit(global.v2 - f * Dot(f, global.v2) - r * Dot(r, global.v2));
  p.frame.off = global.off;
  if (Dot(f, f) > 0.5 && Dot(r, r) > 0.5 && Dot(u, u) > 0.5) {
    p.frame.v1 = r;
    p.frame.v2 = u;
    p.frame.v3 = f;
  }
  // Square pixels: the angle on the axis the file fixes stays, the other follows the image.
  const double aspect = imageAspect > 0 ? imageAspect : (lens.aspect > 0 ? lens.aspect : 1.0);
  if (lens.horizontalFov > 0 || !(lens.verticalFov > 0)) {
    // A lens with neither angle gets the host's default camera.
    const double fov = lens.horizontalFov > 0 ? lens.horizontalFov : host::CameraParameters{}.horizontalFov;
    p.tanX = std::tan(fov / 2);
    p.tanY = p.tanX / aspect;
  } else {
    p.tanY = std::tan(lens.verticalFov / 2);
    p.tanX = p.tanY * aspect;
  }
  return p;
}

Vector64 Pinhole::direction(double sx, double sy) const {
  return unit(frame.v3 + frame.v1 * ((2 * sx - 1) * tanX) + frame.v2 * ((1 - 2 * sy) * tanY));
}

bool Pinhole::project(const Vector64& world, double& sx, double& sy) const {
  const Vector64 d = world - frame.off;
  const double z = Dot(d, frame.v3);
  if (!(z > 0)) return false;
  sx = 0.5 + Dot(d, frame.v1) / (2 * z * tanX);
  sy = 0.5 - Dot(d, frame.v2) / (2 * z * tanY);
  return std::isfinite(sx) && std::isfinite(sy);
}

}  // namespace pryn::render
