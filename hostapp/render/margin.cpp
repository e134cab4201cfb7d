/*
 * Grows coloured texels outward into uncovered, transparent ones, one ring of 8-neighbours per
 * step, each new texel taking the alpha-weighted mean colour of its coloured neighbours, fully
 * opaque.
 */
#include "margin.h"

#include <array>
#include <cstddef>

namespace pryn::render {

void growMargin(int32_t width, int32_t height, std::vector<float>& rgba, const std::vector<float>& coverage,
                int32_t steps) {
  const auto at = [&](int32_t x, int32_t y) { return static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x); };
  std::vector<std::pair<size_t, std::array<float, 4>>> ring;
  for (int32_t step = 0; step < steps; ++step) {
    // The ring is gathered first and written after, so that it reads only earlier rings.
    ring.clear();
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x) {
        const size_t i = at(x, y);
        // Covered texels and texels that already have colour are never rewritten.
        if (coverage[i] > 0 || rgba[i * 4 + 3] > 0) continue;
        float sum[4] = {0, 0, 0, 0};
        for (int32_t dy = -1; dy <= 1; ++dy)
          for (int32_t dx = -1; dx <= 1; ++dx) {
            const int32_t nx = x + dx, ny = y + dy;
            if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
            const float* p = &rgba[at(nx, ny) * 4];
            if (p[3] <= 0) continue;
            for (int k = 0; k < 4; ++k) sum[k] += p[k];
          }
        // On premultiplied data, dividing by the alpha sum weights each colour by its alpha:
        // (0.5,0,0,0.5) and (1,0,0,1) sum to (1.5,0,0,1.5), which gives (1,0,0,1).
        if (sum[3] > 0) ring.push_back({i, {sum[0] / sum[3], sum[1] / sum[3], sum[2] / sum[3], 1.0f}});
      }
    // An empty ring changes nothing, so later steps would find none either.
    if (ring.empty()) break;
    for (const auto& [i, c] : ring)
      for (int k = 0; k < 4; ++k) rgba[i * 4 + static_cast<size_t>(k)] = c[static_cast<size_t>(k)];
  }
}

}  // namespace pryn::render
