#pragma once

// The render loop: render tiles of 32 pixels in parallel (oneTBB), samples per pixel, one traced ray
// per sample, the hit shaded unlit (the material's base colour, or a projected photo), and the
// passes accumulated. A bake takes its rays from the view's open lens; the plain view takes them
// from the camera's pinhole.

#include <cstdint>
#include <vector>

#include "camera.h"
#include "facing.h"
#include "image_buffers.h"
#include "lens_session.h"
#include "passes.h"
#include "region.h"
#include "tracer.h"
#include "uv_locator.h"

namespace pryn::render {

// One view rendered over one window of the image.
struct RenderRequest {
  const ImportedScene* scene = nullptr;
  const Tracer* tracer = nullptr;
  int32_t width = 0, height = 0, samples = 1;
  Region window;                              // the pixels to render; whole: all
  const LensSession* lens = nullptr;          // the bake's rays; null for the plain view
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

  RenderStats& operator+=(const RenderStats& o) {
    samples += o.samples, covered += o.covered, traced += o.traced, hits += o.hits;
    return *this;
  }
};

// Told the pixels done as render tiles finish, from the render's threads.
class RenderProgress {
 public:
  virtual ~RenderProgress() = default;
  virtual void add(int64_t pixels) = 0;
};

RenderStats renderView(const RenderRequest& request, ImageBuffers& image, RenderProgress* progress);

// The distance within which a first hit counts as the aimed-at point: relative to the ray's
// length, plus the rounding of single-precision world coordinates.
double aimTolerance(const Vector64& origin, const Vector64& aim);

}  // namespace pryn::render
