#pragma once

// Several views of one bake: each view is one render of the lens from its camera (with its photo);
// their image buffers are blended per texel. A view's blend weight is its occlusion weight (visibility, and
// facing away or faded by the falloff) times max(0, facing) to a power, so that a camera that sees a
// texel head-on counts most. Colour: the weighted mean of the views' premultiplied colours,
// normalised over the views that see the texel, or the best view's. The other passes come from the
// best view; `weight` is the sum of the views' occlusion weights, `view` the best view's index.
// Texels no view sees take the first view's result: transparent when occlusion is masked.

#include <cstdint>
#include <vector>

#include "image_buffers.h"

namespace pryn::render {

// How several views make one texel: the mean weighted by each view's weight, or the best view's.
enum class Blend { Weighted, Best };

struct BlendSettings {
  Blend mode = Blend::Weighted;
  double power = 2;
};

// A texel's blend weight in one view's image.
float blendWeight(const ImageBuffers& image, size_t texel, double power);

class ViewBlender {
 public:
  explicit ViewBlender(const BlendSettings& settings) : settings_(settings) {}

  // Folds in the next view's image (views in order; all of one window).
  void add(ImageBuffers&& image);
  // The blended image; `seen` receives each texel's summed blend weight (0: no view sees it).
  ImageBuffers finish(std::vector<float>& seen);

 private:
  BlendSettings settings_;
  int32_t views_ = 0;
  ImageBuffers out_;  // the best view's values so far
  std::vector<float> sumRgba_, sumBlend_, bestBlend_;
};

// Fills the covered texels that no view sees (seen = 0) with the values of the nearest seen texel:
// colour and every pass but coverage, weight and view.
void fillUnseen(ImageBuffers& image, const std::vector<float>& seen);

}  // namespace pryn::render
