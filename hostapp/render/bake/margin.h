#pragma once

// Bake margins: grows the baked UV islands outward into texels that no sample covered, as bakers'
// "extend" does, so that filtering across an island's edge does not pull in the background. Each
// texel outside every island, within the margin, takes the value of the nearest covered texel
// (coverage > 0): the same source for the colour and for every pass but coverage, which keeps the
// islands as they were rendered. The nearest texels come from an exact Euclidean distance transform
// (Felzenszwalb and Huttenlocher's two passes of lower envelopes), in time independent of the margin.

#include <cstdint>
#include <vector>

#include "image_buffers.h"

namespace pryn::render {

constexpr uint32_t kNoSource = UINT32_MAX;

// For every texel, the index (y × width + x) of the nearest covered texel by the distance between
// texel centres, if it is at most `margin` pixels away, else kNoSource; a covered texel is its own.
// Among equally near texels the one in the leftmost column wins, then the one in the topmost row.
std::vector<uint32_t> nearestCovered(int32_t width, int32_t height, const std::vector<float>& coverage, int32_t margin);

// Copies each source's `channels` values into the uncovered texels that have one.
void fillFromNearest(const std::vector<uint32_t>& nearest, size_t channels, std::vector<float>& buffer);

// Grows the image's colour and its passes (all but coverage) by `margin` pixels.
void growMargin(ImageBuffers& image, int32_t margin);

}  // namespace pryn::render
