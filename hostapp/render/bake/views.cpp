/*
 * Blends the views' images one by one into a single image. The first image added becomes the
 * output and seeds the per-texel sums. Each later image adds its weight, and its weighted colour
 * in Weighted mode. Where its weight beats the best so far, it also copies its colour, its Best
 * passes and its index. Sum passes are added elementwise. finish turns the sums into the result.
 * fillUnseen can then patch covered texels that no view saw.
 */
#include "views.h"

#include <algorithm>
#include <cmath>

#include "margin.h"

namespace pryn::render {

namespace {

// Copies one texel of the colour and of every pass the best view decides.
void copyTexel(const ImageBuffers& from, ImageBuffers& to, size_t i) {
  // Colour is copied in both modes; in Weighted mode with several views, finish later replaces it
  // with the normalised mean wherever the summed weight is positive.
  std::copy_n(&from.rgba[i * 4], 4, &to.rgba[i * 4]);
  for (const PassInfo& p : passTable()) {
    if (p.merge != ViewMerge::Best) continue;
    const std::vector<float>& src = const_cast<ImageBuffers&>(from).buffer(p.pass);
    std::vector<float>& dst = to.buffer(p.pass);
    // A pass missing from either image is left alone.
    if (src.empty() || dst.empty()) continue;
    const auto n = static_cast<size_t>(p.channels);
    std::copy_n(&src[i * n], n, &dst[i * n]);
  }
}

}  // namespace

float blendWeight(const ImageBuffers& image, size_t texel, double power) {
  const float occlusion = image.weight.empty() ? 1.0f : image.weight[texel];
  // Negative facing is clamped to 0, so a back-facing texel weighs nothing: occlusion 0.5, facing
  // 0.8, power 2 gives 0.5 × 0.64 = 0.32.
  const double facing = image.facing.empty() ? 1.0 : std::max(0.0f, image.facing[texel]);
  return static_cast<float>(occlusion * std::pow(facing, power));
}

void ViewBlender::add(ImageBuffers&& image) {
  const size_t texels = image.coverage.size();
  const int32_t index = views_++;
  if (index == 0) {
    out_ = std::move(image);
    sumBlend_.resize(texels);
    bestBlend_.resize(texels);
    // Every texel starts as view 0's, since the first view is the best so far.
    out_.view.assign(texels, 0.0f);
    if (settings_.mode == Blend::Weighted) sumRgba_.resize(texels * 4);
    for (size_t i = 0; i < texels; ++i) {
      const float w = blendWeight(out_, i, settings_.power);
      sumBlend_[i] = bestBlend_[i] = w;
      if (settings_.mode == Blend::Weighted)
        for (size_t k = 0; k < 4; ++k) sumRgba_[i * 4 + k] = w * out_.rgba[i * 4 + k];
    }
    return;
  }
  for (size_t i = 0; i < texels; ++i) {
    const float w = blendWeight(image, i, settings_.power);
    sumBlend_[i] += w;
    if (settings_.mode == Blend::Weighted)
      for (size_t k = 0; k < 4; ++k) sumRgba_[i * 4 + k] += w * image.rgba[i * 4 + k];
    if (w > bestBlend_[i]) {  // ties keep the earlier view
      bestBlend_[i] = w;
      out_.view[i] = static_cast<float>(index);
      copyTexel(image, out_, i);
    }
  }
  for (const PassInfo& p : passTable()) {
    if (p.merge != ViewMerge::Sum) continue;
    std::vector<float>& sum = out_.buffer(p.pass);
    const std::vector<float>& add = image.buffer(p.pass);
    if (!sum.empty() && !add.empty())
      for (size_t i = 0; i < sum.size(); ++i) sum[i] += add[i];
  }
}

ImageBuffers ViewBlender::finish(std::vector<float>& seen) {
  const size_t texels = out_.coverage.size();
  for (size_t i = 0; i < texels; ++i) {
    // Also catches a NaN sum, which then counts as unseen.
    if (!(sumBlend_[i] > 0)) {
      out_.view[i] = -1;
      continue;
    }
    // A single view keeps its own colour to the bit.
    if (settings_.mode == Blend::Weighted && views_ > 1)
      for (size_t k = 0; k < 4; ++k) out_.rgba[i * 4 + k] = sumRgba_[i * 4 + k] / sumBlend_[i];
  }
  seen = std::move(sumBlend_);
  return std::move(out_);
}

void fillUnseen(ImageBuffers& image, const std::vector<float>& seen) {
  std::vector<float> mask(seen.size());
  bool any = false;
  for (size_t i = 0; i < seen.size(); ++i) any |= (mask[i] = seen[i] > 0 ? 1.0f : 0.0f) > 0;
  if (!any) return;
  // The search reaches twice the larger side, so any seen texel in the image can be found.
  std::vector<uint32_t> nearest = nearestCovered(image.width, image.height, mask, std::max(image.width, image.height) * 2);
  // Only texels inside the islands: the margin grows the islands later.
  for (size_t i = 0; i < nearest.size(); ++i)
    if (!(image.coverage[i] > 0)) nearest[i] = static_cast<uint32_t>(i);
  // Texels outside the islands map to themselves, so the fill leaves them unchanged.
  fillFromNearest(nearest, 4, image.rgba);
  for (const PassInfo& p : passTable()) {
    if (p.merge != ViewMerge::Best) continue;
    std::vector<float>& b = image.buffer(p.pass);
    if (!b.empty()) fillFromNearest(nearest, static_cast<size_t>(p.channels), b);
  }
}

}  // namespace pryn::render
