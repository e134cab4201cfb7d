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

Pinhole Pinhole::of(const Matrix64& global, const FieldOfView& fov, double imageAspect) {
  Pinhole p;
  // Gram-Schmidt from the viewing axis keeps the basis's handedness; a degenerate basis keeps the identity.
  const Vector64 f = unit(global.v3);
  const Vector64 r = unit(global.v1 - f * Dot(f, global.v1));
  const Vector64 u = unit(global.v2 - f * Dot(f, global.v2) - r * Dot(r, global.v2));
  p.basis.off = global.off;
  if (Dot(f, f) > 0.5 && Dot(r, r) > 0.5 && Dot(u, u) > 0.5) {
    p.basis.v1 = r;
    p.basis.v2 = u;
    p.basis.v3 = f;
  }
  // Square pixels: the angle on the axis the file fixes stays, the other follows the image.
  const double aspect = imageAspect > 0 ? imageAspect : (fov.aspect > 0 ? fov.aspect : 1.0);
  if (fov.horizontalFov > 0 || !(fov.verticalFov > 0)) {
    // A field of view with neither angle gets the host's default camera.
    const double angle = fov.horizontalFov > 0 ? fov.horizontalFov : host::CameraParameters{}.horizontalFov;
    p.tanX = std::tan(angle / 2);
    p.tanY = p.tanX / aspect;
  } else {
    p.tanY = std::tan(fov.verticalFov / 2);
    p.tanX = p.tanY * aspect;
  }
  return p;
}

Vector64 Pinhole::direction(double sx, double sy) const {
  return unit(basis.v3 + basis.v1 * ((2 * sx - 1) * tanX) + basis.v2 * ((1 - 2 * sy) * tanY));
}

bool Pinhole::project(const Vector64& world, double& sx, double& sy) const {
  const Vector64 d = world - basis.off;
  const double z = Dot(d, basis.v3);
  if (!(z > 0)) return false;
  sx = 0.5 + Dot(d, basis.v1) / (2 * z * tanX);
  sy = 0.5 - Dot(d, basis.v2) / (2 * z * tanY);
  return std::isfinite(sx) && std::isfinite(sy);
}

}  // namespace pryn::render
