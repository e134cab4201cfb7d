// The colour an image layer decodes, written by the image writer: the round trip of a half-transparent
// edge through linear premultiplied light back to an 8-bit sRGB file.

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "hand_png.h"
#include "image_writer.h"
#include "texture.h"

namespace pryn::render {
namespace {

using namespace pryn::render::testing;

TEST(DecodeSpace, HalfTransparentEdgeBlendsInLinearLightPremultiplied) {
  const std::string dir = ::testing::TempDir() + "/edge";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(writeBytes(dir + "/edge.png", handPng(2, 8, 6, {128, 128, 128, 255, 255, 255, 255, 100}, {})));
  Image tex;
  std::string error;
  ASSERT_TRUE(readImage(dir + "/edge.png", tex, error)) << error;
  const Rgba got = sampleBilinear(tex, 0.75, 0.5, Wrap::Clamp, Wrap::Clamp);
  const double a = 100 / 255.0, colour = 0.75 * srgbToLinear(128 / 255.0) + 0.25 * a, alpha = 0.75 + 0.25 * a;
  for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(got[k], colour, 2e-4) << "channel " << k;
  EXPECT_NEAR(got[3], alpha, 1e-6);

  ImageBuffers frame;
  frame.width = frame.height = frame.fullWidth = frame.fullHeight = 1;
  frame.rgba = {got[0], got[1], got[2], got[3]};
  frame.coverage = {1};
  std::vector<std::string> written;
  ASSERT_TRUE(writeImage(dir + "/out.png", 8, "", frame, {}, written, error)) << error;
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(dir + "/out.png", &config);
  ASSERT_TRUE(in) << OIIO::geterror();
  unsigned char bytes[4] = {};
  ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, bytes)) << in->geterror();
  const long wantColour = std::lround(255 * linearToSrgb(colour / alpha)), wantAlpha = std::lround(255 * alpha);
  EXPECT_EQ(wantColour, 150);
  EXPECT_EQ(wantAlpha, 216);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(bytes[k], wantColour) << "channel " << k;
  EXPECT_EQ(bytes[3], wantAlpha);
}

}  // namespace
}  // namespace pryn::render
