#pragma once

// The render loop: tiles in parallel (oneTBB), samples per pixel, one traced ray per sample, the
// hit shaded unlit (the material's base colour, or a projected photo), and the passes accumulated.
// A bake takes its rays from the lens through the render session; the plain view takes them from
// the camera's pinhole.

#include <cstdint>
#include <vector>

#include "camera.h"
#include "passes.h"
#include "progress.h"
#include "render_driver.h"
#include "tracer.h"
#include "uv_locator.h"

namespace pryn::render {

struct Frame {
  int32_t width = 0, height = 0;
  int32_t x = 0, y = 0;                    // where its first pixel is in the full image
  int32_t fullWidth = 0, fullHeight = 0;   // the full image's size
  // Premultiplied. Alpha is the mean over the samples of the shading's alpha, times the sample's
  // weight in a bake that masks occlusion.
  std::vector<float> rgba;
  std::vector<float> coverage;  // always kept: the margin needs it
  // Always kept in a bake (what blending several views needs), else when asked for.
  std::vector<float> visibility, facing, weight;
  std::vector<float> position, normal, direction;  // when asked for
  std::vector<float> view;                         // several views blended: the best view's index

  // The buffer of a pass (coverage included), or null when it is empty.
  const std::vector<float>* pass(Pass p) const;
  std::vector<float>& buffer(Pass p);
};

// How the direction to the camera weighs a bake's texel: 0 where its own surface faces away and,
// when `on`, a linear fade from 1 at `start` to 0 at `end` degrees from the surface normal.
struct Falloff {
  bool on = false;
  double start = 0, end = 90;
};

// The weight of a surface whose normal has this cosine with the direction to the camera.
float facingWeight(double cosine, const Falloff& falloff);

struct RenderJob {
  const ImportedScene* scene = nullptr;
  const Tracer* tracer = nullptr;
  int32_t width = 0, height = 0, samples = 1;
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;     // the window of pixels to render (x1, y1 exclusive); empty: all
  const host::RenderSession* lens = nullptr;  // the bake's rays; null for the plain view
  Pinhole camera;                             // the plain view's camera
  const Image* photo = nullptr;               // shade with this image projected through `projector`
  Pinhole projector;
  int32_t unwrapped = -1;                     // the bake's mesh (tracer index)
  const UvLocator* locator = nullptr;         // the bake's aim points: the texels' own surface
  bool maskOcclusion = true;                  // a bake's colour and alpha times each sample's weight
  Falloff falloff;
  std::vector<Pass> passes;
};

struct RenderStats {
  uint64_t samples = 0;
  uint64_t covered = 0;  // samples that got a lens ray (bake) or that hit the scene (plain view)
  uint64_t traced = 0;   // rays handed to Embree
  uint64_t hits = 0;
};

RenderStats renderFrame(const RenderJob& job, Frame& frame, ProgressBar* progress);

// The distance within which a first hit counts as the aimed-at point: relative to the ray's
// length, plus the rounding of single-precision world coordinates.
double aimTolerance(const Vector64& origin, const Vector64& aim);

}  // namespace pryn::render
