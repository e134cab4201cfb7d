#pragma once

// Bake margins: grows the baked UV islands outward into texels that no sample covered, as bakers
// do, so that filtering across an island's edge does not pull in the background.

#include <cstdint>
#include <vector>

namespace pryn::render {

// One ring per step: every texel that no sample covered (coverage 0) and that is still transparent
// takes the alpha-weighted mean colour of its coloured 8-neighbours, fully opaque. rgba is
// premultiplied, width × height × 4; coverage is width × height.
void growMargin(int32_t width, int32_t height, std::vector<float>& rgba, const std::vector<float>& coverage,
                int32_t steps);

}  // namespace pryn::render
