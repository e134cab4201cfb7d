#pragma once

// How the direction to the camera weighs a bake's texel: 0 where its own surface faces away and,
// when the falloff is on, a linear fade from 1 at `start` to 0 at `end` degrees from the surface normal.

namespace pryn::render {

struct Falloff {
  bool on = false;
  double start = 0, end = 90;
};

// The weight of a surface whose normal has this cosine with the direction to the camera.
float facingWeight(double cosine, const Falloff& falloff);

}  // namespace pryn::render
