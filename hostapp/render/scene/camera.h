#pragma once

// The pinhole of a camera object. Host convention: a camera looks along its third axis (v3), v2 is
// up and v1 points to the image's right; image row 0 is the top of the view.

#include "c4d_types.h"

namespace pryn::render {

// The field of view as the scene file defines it: a horizontal angle, or, when a file fixes only
// the vertical one (glTF without an aspect ratio), a vertical angle; full angles in radians.
struct FieldOfView {
  double horizontalFov = 0;  // used when > 0
  double verticalFov = 0;    // used when horizontalFov is 0
  double aspect = 0;         // width / height; 0 follows the image
};

struct Pinhole {
  Matrix64 basis;  // orthonormal: off the position, v1 right, v2 up, v3 forward
  double tanX = 1, tanY = 1;  // tangents of the half angles

  // From a camera's global matrix (scale and shear removed) and its field of view, for an image of that
  // aspect (width / height) with square pixels: the fixed angle stays, the other follows.
  static Pinhole of(const Matrix64& global, const FieldOfView& fov, double imageAspect);

  // Unit direction through the image point (sx, sy), both in [0, 1], sy = 0 at the top.
  Vector64 direction(double sx, double sy) const;
  // The image point of a world point; false when the point is not in front of the camera.
  bool project(const Vector64& world, double& sx, double& sy) const;
};

}  // namespace pryn::render
