// The blend of several views' buffers and the fill of unseen texels, on hand-made buffers whose
// results are computed by hand.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "views.h"

namespace pryn::render {
namespace {

// A view's buffers of `texels` texels in one row: colour, coverage 1, and the bake's mask passes.
ImageBuffers viewOf(const std::vector<float>& weight, const std::vector<float>& facing, float grey, float position) {
  ImageBuffers b;
  b.width = static_cast<int32_t>(weight.size());
  b.height = 1;
  b.fullWidth = b.width;
  b.fullHeight = 1;
  const size_t n = weight.size();
  b.rgba.assign(n * 4, grey);
  for (size_t i = 0; i < n; ++i) b.rgba[i * 4 + 3] = weight[i];
  b.coverage.assign(n, 1.0f);
  b.weight = weight;
  b.visibility.assign(n, 1.0f);
  b.facing = facing;
  b.position.assign(n * 3, position);
  return b;
}

TEST(ViewBlender, WeightedMeanBestViewAndSums) {
  // Texel 0: both see it, view 1 head-on; texel 1: only view 0; texel 2: neither.
  const std::vector<float> w0 = {1.0f, 0.5f, 0.0f}, f0 = {0.5f, 1.0f, 1.0f};
  const std::vector<float> w1 = {1.0f, 0.0f, 0.0f}, f1 = {1.0f, 1.0f, -1.0f};
  struct Case {
    Blend mode;
    double power;
  };
  for (const Case c : {Case{Blend::Weighted, 2}, Case{Blend::Weighted, 1}, Case{Blend::Best, 2}}) {
    ViewBlender blender({c.mode, c.power});
    blender.add(viewOf(w0, f0, 0.2f, 10));
    blender.add(viewOf(w1, f1, 0.6f, 20));
    std::vector<float> seen;
    const ImageBuffers out = blender.finish(seen);
    const auto at = [&](size_t i, size_t k) { return out.rgba[i * 4 + k]; };
    const float b0 = static_cast<float>(std::pow(0.5, c.power)), b1 = 1.0f;  // texel 0's blend weights
    SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(c.mode) << " power " << c.power);
    EXPECT_FLOAT_EQ(seen[0], b0 + b1);
    EXPECT_FLOAT_EQ(seen[1], 0.5f);
    EXPECT_EQ(seen[2], 0.0f);
    if (c.mode == Blend::Weighted)
      EXPECT_FLOAT_EQ(at(0, 0), (b0 * 0.2f + b1 * 0.6f) / (b0 + b1));
    else
      EXPECT_FLOAT_EQ(at(0, 0), 0.6f);
    // Seen by one view: that view's colour, to the bit.
    EXPECT_EQ(at(1, 0), 0.2f);
    EXPECT_EQ(at(1, 3), 0.5f);
    // The best view's passes, the summed weight, the first view's coverage, the best view's index.
    EXPECT_EQ(out.position[0], 20.0f);
    EXPECT_EQ(out.position[3], 10.0f);
    EXPECT_EQ(out.weight[0], 2.0f);
    EXPECT_EQ(out.weight[1], 0.5f);
    EXPECT_EQ(out.coverage, std::vector<float>(3, 1.0f));
    EXPECT_EQ(out.view, (std::vector<float>{1, 0, -1}));
  }
}

TEST(ViewBlender, TiesKeepTheEarlierViewAndOneViewKeepsItsColour) {
  ViewBlender blender({Blend::Best, 2});
  blender.add(viewOf({0.7f}, {0.3f}, 0.123456f, 1));
  blender.add(viewOf({0.7f}, {0.3f}, 0.9f, 2));
  std::vector<float> seen;
  const ImageBuffers tie = blender.finish(seen);
  EXPECT_EQ(tie.view[0], 0.0f);
  EXPECT_EQ(tie.rgba[0], 0.123456f);

  ViewBlender single({Blend::Weighted, 2});
  single.add(viewOf({0.3f}, {0.7f}, 0.123456f, 1));
  const ImageBuffers one = single.finish(seen);
  EXPECT_EQ(one.rgba[0], 0.123456f);  // no division by its own weight
  EXPECT_EQ(one.rgba[3], 0.3f);
}

TEST(FillUnseen, CoveredUnseenTexelsTakeTheNearestSeenTexel) {
  // A row of five texels: 0 seen, 1 and 2 covered but unseen, 3 uncovered, 4 seen.
  ImageBuffers b = viewOf({1, 0, 0, 0, 1}, {1, 1, 1, 1, 1}, 0.0f, 0);
  for (size_t i = 0; i < 5; ++i) b.rgba[i * 4] = static_cast<float>(i), b.position[i * 3] = static_cast<float>(10 * i);
  b.coverage[3] = 0;
  b.view = {0, -1, -1, -1, 0};
  const std::vector<float> seen = {1, 0, 0, 0, 1};
  fillUnseen(b, seen);
  const std::vector<float> red = {b.rgba[0], b.rgba[4], b.rgba[8], b.rgba[12], b.rgba[16]};
  // Texel 2 lies as near to 4 as to 0: the left one wins. Texel 3 is outside the islands: left alone.
  EXPECT_EQ(red, (std::vector<float>{0, 0, 0, 3, 4}));
  EXPECT_EQ(b.position[3], 0.0f);
  EXPECT_EQ(b.position[6], 0.0f);
  EXPECT_EQ(b.weight, (std::vector<float>{1, 0, 0, 0, 1}));  // the weight stays: it says what the views saw
  EXPECT_EQ(b.view, (std::vector<float>{0, -1, -1, -1, 0}));
  EXPECT_EQ(b.coverage[3], 0.0f);
}

}  // namespace
}  // namespace pryn::render
