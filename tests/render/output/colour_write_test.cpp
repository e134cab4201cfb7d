// The colour an image layer decodes, written by the image writer: the round trip of a half-transparent
// edge through linear premultiplied light back to an 8-bit sRGB file, and colour beyond what a half
// float holds.

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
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

// A 16-bit OpenEXR holds at most ±65504: colour beyond is clamped to it and counted, not stored as
// infinity; float files keep every value and integer ones have no half channel to count.
TEST(HalfRange, ColourBeyondTheLargestHalfIsClampedAndCounted) {
  const std::string dir = ::testing::TempDir() + "/half_range";
  std::filesystem::create_directories(dir);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Red holds these, green their negatives; blue 0.5 and alpha 1.
  const std::vector<float> values = {1e5f, 7e4f, 65504, 65519, inf, nan, 0.5f, -1e5f};
  ImageBuffers frame;
  frame.width = frame.fullWidth = 4;
  frame.height = frame.fullHeight = 2;
  for (float v : values) {
    frame.rgba.insert(frame.rgba.end(), {v, -v, 0.5f, 1});
    frame.coverage.push_back(1);
  }
  const struct {
    const char* file;
    int32_t bits;
    size_t clamped;    // in the image file
    size_t infinities;  // read back: a float file keeps the infinities it was given
    float largest;      // the largest finite magnitude read back
  } cases[] = {
      {"half.exr", 16, 10, 0, 65504},
      {"float.exr", 32, 0, 2, 1e5f},
      {"short.tif", 16, 0, 0, 1},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.file;
    FileSet set;
    ImageWriter writer;
    std::string error;
    const ImageShape shape{0, 0, frame.width, frame.height, frame.width, frame.height};
    ASSERT_TRUE(writer.open(set, path, c.bits, "", {Pass::Coverage}, frame, shape, error) &&
                writer.write(frame, error) && writer.finish(error) && set.commit(error))
        << c.file << ": " << error;
    ASSERT_FALSE(writer.clamped().empty()) << c.file;
    EXPECT_EQ(writer.clamped()[0], c.clamped) << c.file << " at " << c.bits << " bits";
    auto in = OIIO::ImageInput::open(path);
    ASSERT_TRUE(in) << OIIO::geterror();
    std::vector<float> stored(static_cast<size_t>(frame.width * frame.height * in->spec().nchannels));
    ASSERT_TRUE(in->read_image(0, 0, 0, in->spec().nchannels, OIIO::TypeDesc::FLOAT, stored.data())) << in->geterror();
    float largest = 0;
    size_t infinities = 0;
    for (float v : stored)
      if (std::isinf(v)) ++infinities;
      else if (!std::isnan(v)) largest = std::max(largest, std::abs(v));
    EXPECT_EQ(infinities, c.infinities) << c.file;
    EXPECT_EQ(largest, c.largest) << c.file;
  }
}

}  // namespace
}  // namespace pryn::render
