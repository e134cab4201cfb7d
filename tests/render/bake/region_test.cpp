// Regions: the window rendered for a region (grown by the margin, inside the image) and the crop of
// every buffer back to the region.

#include <gtest/gtest.h>

#include <vector>

#include "image_buffers.h"
#include "region.h"

namespace pryn::render {
namespace {

TEST(Region, WindowGrowsByTheMarginWithinTheImage) {
  struct Case {
    Region region;
    int32_t margin;
    Region window;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 16, {0, 0, 100, 50}},          // whole image
      {{10, 10, 20, 20}, 4, {6, 6, 24, 24}},        // inside
      {{0, 5, 100, 50}, 8, {0, 0, 100, 50}},        // clamped to the image
      {{90, 40, 100, 50}, 0, {90, 40, 100, 50}},    // no margin
  };
  for (const Case& c : cases) {
    const Region w = renderWindow(c.region, c.margin, 100, 50);
    EXPECT_TRUE(w.x0 == c.window.x0 && w.y0 == c.window.y0 && w.x1 == c.window.x1 && w.y1 == c.window.y1)
        << "region " << c.region.x0 << "," << c.region.y0 << "," << c.region.x1 << "," << c.region.y1 << " margin " << c.margin
        << " gave " << w.x0 << "," << w.y0 << "," << w.x1 << "," << w.y1;
  }
  EXPECT_TRUE(regionInside({0, 0, 100, 50}, 100, 50));
  EXPECT_TRUE(regionInside({}, 1, 1));
  EXPECT_FALSE(regionInside({0, 0, 101, 50}, 100, 50));
  EXPECT_FALSE(regionInside({0, 0, 10, 51}, 100, 50));
}

TEST(Region, CropCutsEveryBufferWithItsChannels) {
  // A 6x4 window at (10, 20) of a 64x64 image; each value encodes its pixel and channel.
  ImageBuffers b;
  b.width = 6, b.height = 4, b.x = 10, b.y = 20, b.fullWidth = 64, b.fullHeight = 64;
  const auto fill = [&](std::vector<float>& v, size_t channels) {
    v.resize(b.pixels() * channels);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(1000 * channels + i);
  };
  fill(b.rgba, 4);
  fill(b.coverage, 1);
  fill(b.position, 3);
  const ImageBuffers before = b;
  cropToRegion(b, {12, 21, 15, 23});  // columns 2..4, rows 1..2 of the window
  ASSERT_EQ(b.width, 3);
  ASSERT_EQ(b.height, 2);
  EXPECT_EQ(b.x, 12);
  EXPECT_EQ(b.y, 21);
  EXPECT_EQ(b.fullWidth, 64);
  EXPECT_TRUE(b.visibility.empty());  // a buffer not computed stays empty
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 3; ++x) {
      const size_t from = static_cast<size_t>((y + 1) * 6 + x + 2), to = static_cast<size_t>(y * 3 + x);
      EXPECT_EQ(b.coverage[to], before.coverage[from]) << x << "," << y;
      for (size_t k = 0; k < 4; ++k) EXPECT_EQ(b.rgba[to * 4 + k], before.rgba[from * 4 + k]) << x << "," << y << " channel " << k;
      for (size_t k = 0; k < 3; ++k) EXPECT_EQ(b.position[to * 3 + k], before.position[from * 3 + k]) << x << "," << y;
    }
  // Cropping to what it already is changes nothing.
  const ImageBuffers cropped = b;
  cropToRegion(b, {12, 21, 15, 23});
  EXPECT_EQ(b.rgba, cropped.rgba);
}

}  // namespace
}  // namespace pryn::render
