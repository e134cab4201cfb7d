#pragma once

// The buffers of a rendered image, or of a window of it: linear premultiplied colour and the passes
// (passes.h), one float vector each, row 0 first.

#include <cstdint>
#include <vector>

#include "passes.h"

namespace pryn::render {

struct ImageBuffers {
  int32_t width = 0, height = 0;
  int32_t x = 0, y = 0;                   // where its first pixel is in the full image
  int32_t fullWidth = 0, fullHeight = 0;  // the full image's size
  // Premultiplied. Alpha is the mean over the samples of the shading's alpha, times the sample's
  // weight in a bake that masks occlusion.
  std::vector<float> rgba;
  std::vector<float> coverage, visibility, facing, weight, position, normal, direction, view;  // empty when not computed

  size_t pixels() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }

  // The buffer of a pass (coverage included), or null when it is empty.
  const std::vector<float>* pass(Pass p) const {
    const std::vector<float>& b = const_cast<ImageBuffers*>(this)->buffer(p);
    return b.empty() ? nullptr : &b;
  }
  std::vector<float>& buffer(Pass p) {
    std::vector<float>* buffers[] = {&coverage, &visibility, &facing, &weight, &position, &normal, &direction, &view};
    return *buffers[static_cast<size_t>(p)];
  }
};

}  // namespace pryn::render
