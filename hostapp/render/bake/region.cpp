/*
 * Maps a region to the window that is rendered for it, and cuts the buffers back to the region
 * once the margin has grown.
 */
#include "region.h"

#include <algorithm>

#include "image_buffers.h"
#include "passes.h"

namespace pryn::render {

// Only the exclusive ends are checked against the image size.
bool regionInside(const Region& r, int32_t width, int32_t height) { return r.whole() || (r.x1 <= width && r.y1 <= height); }

Region renderWindow(const Region& r, int32_t margin, int32_t width, int32_t height) {
  // For example, a region x 100..200 with a margin of 8 in a 256-wide image renders x 92..208; a
  // margin that reaches past an edge is clipped at 0 or at the size.
  if (r.whole()) return {0, 0, width, height};
  // A margin texel takes its colour from the nearest covered texel at most `margin` texels away.
  return {std::max(0, r.x0 - margin), std::max(0, r.y0 - margin), std::min(width, r.x1 + margin),
          std::min(height, r.y1 + margin)};
}

void cropToRegion(ImageBuffers& f, const Region& r) {
  if (r.whole() || (r.x0 == f.x && r.y0 == f.y && r.x1 - r.x0 == f.width && r.y1 - r.y0 == f.height)) return;
  const int32_t w = r.x1 - r.x0, h = r.y1 - r.y0;
  std::vector<std::vector<float>*> buffers = {&f.rgba};
  for (const PassInfo& p : passTable()) buffers.push_back(&f.buffer(p.pass));
  for (std::vector<float>* b : buffers) {
    if (b->empty()) continue;
    // Each buffer's channel count follows from its size over the window's pixels: 4 for colour,
    // and the pass's own count for each pass.
    const size_t n = b->size() / (static_cast<size_t>(f.width) * static_cast<size_t>(f.height));  // channels
    std::vector<float> kept(static_cast<size_t>(w) * static_cast<size_t>(h) * n);
    for (int32_t y = 0; y < h; ++y) {
      // Region coordinates are in full-image pixels, so they are shifted by the window's origin:
      // with the window at x 92 and the region at 100, each row starts 8 texels in.
      const size_t from = (static_cast<size_t>(y + r.y0 - f.y) * static_cast<size_t>(f.width) + static_cast<size_t>(r.x0 - f.x)) * n;
      std::copy_n(b->begin() + static_cast<std::ptrdiff_t>(from), static_cast<size_t>(w) * n,
                  kept.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(y) * static_cast<size_t>(w) * n));
    }
    *b = std::move(kept);
  }
  // The origin and size change only after every buffer is cut, because the loop reads the old
  // window.
  f.x = r.x0;
  f.y = r.y0;
  f.width = w;
  f.height = h;
}

}  // namespace pryn::render
