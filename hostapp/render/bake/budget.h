#pragma once

// What an image costs: its size when the user leaves it to the camera, and the memory the render
// will take (the image's buffers, its passes, the margin and the writer), weighed against the memory
// available before any of it is taken.

#include <cstdint>
#include <vector>

#include "passes.h"

namespace pryn::render {

struct ChosenSize {
  int32_t width = 0, height = 0;
  double derivedHeight = 0;  // the height the camera's aspect asked for
  bool fits = true;          // false: that height lies beyond the largest image (input_check.h)
};

// The size of the image: the given one when width > 0, else 1024 wide and the height from the
// camera's aspect (width / height; a bake, or an unknown aspect, is square).
ChosenSize chooseSize(double aspect, bool bake, int32_t width, int32_t height);

// What a render holds per pixel.
struct PixelCost {
  bool bake = false;
  std::vector<Pass> passes;  // requested
  size_t views = 1;
  int32_t margin = 0;
};

// Bytes per pixel the render holds at its peak, at most.
int64_t bytesPerPixel(const PixelCost& cost);

// The rows of the image rendered at once: `asked` when > 0, else all of them when they fit the band
// budget (256 MB of image buffers, or a quarter of `maxMemoryGb`), else as many as fit, at least 64.
// `whole` (a fill or a model that needs the whole image at once): all rows.
int32_t bandRows(const PixelCost& cost, bool whole, int32_t asked, double maxMemoryGb, int32_t width, int32_t rows);

struct MemoryEstimate {
  enum class Limit { None, Available, MaxMemory };
  Limit exceeds = Limit::None;  // the limit the render would pass, if any
  double needed = 0;            // bytes for the pixels held at once, with the overhead
  double held = 0;              // bytes the process holds already (the scene and its structures)
  double limit = 0;             // bytes of the limit passed
  int64_t bytesPerPixel = 0;
};

// Weighs the pixels a render holds at once against the memory available and `maxMemoryGb` (0: none).
MemoryEstimate estimateMemory(const PixelCost& cost, int64_t pixelsHeld, double maxMemoryGb);

}  // namespace pryn::render
