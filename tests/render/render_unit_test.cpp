// Unit tests of pryn-render's pieces: texture lookup, margins, facing weights, polygon splitting,
// option parsing, the pinhole, the UV locator and colour decoding.

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "camera.h"
#include "colour.h"
#include "margin.h"
#include "options.h"
#include "output.h"
#include "passes.h"
#include "scene_import.h"
#include "texture.h"
#include "tracer.h"
#include "udim.h"
#include "uv_locator.h"
#include "uv_tiles.h"

namespace pryn::render {
namespace {

// A 2 × 2 image: red, green / blue, white, all opaque.
Image quad() {
  Image im;
  im.width = im.height = 2;
  im.rgba = {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1};
  return im;
}

TEST(SampleBilinear, Cases) {
  const Image im = quad();
  struct Case {
    double x, y;
    Wrap wrap;
    Rgba want;
  };
  const Case cases[] = {
      {0.5, 0.5, Wrap::Clamp, {1, 0, 0, 1}},        // a texel's centre is that texel exactly
      {1.5, 1.5, Wrap::Clamp, {1, 1, 1, 1}},
      {1.0, 0.5, Wrap::Clamp, {0.5, 0.5, 0, 1}},    // half-way between red and green
      {1.0, 1.0, Wrap::Clamp, {0.5, 0.5, 0.5, 1}},  // the mean of all four
      {0.0, 0.5, Wrap::Clamp, {1, 0, 0, 1}},        // clamped at the edge
      {0.0, 0.5, Wrap::Repeat, {0.5, 0.5, 0, 1}},   // wraps to the last column
      {2.5, 0.5, Wrap::Repeat, {1, 0, 0, 1}},       // one period on
      {-1.5, 1.5, Wrap::Repeat, {0, 0, 1, 1}},
      {2.5, 0.5, Wrap::Mirror, {0, 1, 0, 1}},       // mirrored back onto the last column
      {-0.5, 0.5, Wrap::Mirror, {1, 0, 0, 1}},
      {NAN, 0.5, Wrap::Repeat, {1, 0, 0, 1}},       // not a number: a defined texel, no fault
      {1e300, 0.5, Wrap::Clamp, {0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    const Rgba got = sampleBilinear(im, c.x, c.y, c.wrap, c.wrap);
    for (size_t k = 0; k < 4; ++k)
      EXPECT_NEAR(got[k], c.want[k], 1e-6) << "x " << c.x << " y " << c.y << " wrap " << static_cast<int>(c.wrap)
                                           << " channel " << k;
  }
  EXPECT_EQ(sampleBilinear(Image{}, 0.5, 0.5, Wrap::Clamp, Wrap::Clamp), (Rgba{0, 0, 0, 0}));
}

TEST(ReadImage, ChannelLayoutsBecomePremultipliedRgba) {
  // One pixel per layout: grey, grey + alpha, RGB, RGBA, stored in 16-bit PNG files, which hold
  // straight colour: it is premultiplied on reading. The files say they are linear (gAMA 1), so that
  // the numbers pass as they are.
  const struct {
    int channels;
    std::vector<float> pixel;
    Rgba want;
  } cases[] = {
      {1, {0.5f}, {0.5f, 0.5f, 0.5f, 1}},
      {2, {0.5f, 0.5f}, {0.25f, 0.25f, 0.25f, 0.5f}},
      {3, {0.25f, 0.5f, 1}, {0.25f, 0.5f, 1, 1}},
      {4, {1, 0.5f, 0.25f, 0.5f}, {0.5f, 0.25f, 0.125f, 0.5f}},
  };
  const std::string dir = ::testing::TempDir();
  for (const auto& c : cases) {
    const std::string path = dir + "/layout" + std::to_string(c.channels) + ".png";
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    OIIO::ImageSpec layout(1, 1, c.channels, OIIO::TypeDesc::UINT16);
    if (c.channels == 2) {
      layout.alpha_channel = 1;
      layout.channelnames = {"Y", "A"};
    }
    layout.attribute("oiio:UnassociatedAlpha", 1);  // the values given are straight
    layout.attribute("oiio:ColorSpace", "linear");
    ASSERT_TRUE(out->open(path, layout) && out->write_image(OIIO::TypeDesc::FLOAT, c.pixel.data()) && out->close()) << path;
    Image im;
    std::string error;
    ASSERT_TRUE(readImage(path, im, error)) << error;
    ASSERT_EQ(im.rgba.size(), 4u) << path;
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(im.rgba[k], c.want[k], 1e-4) << c.channels << " channels, channel " << k;
  }
  Image im;
  std::string error;
  EXPECT_FALSE(readImage(dir + "/missing.png", im, error));
  EXPECT_NE(error.find("missing.png"), std::string::npos) << error;
}

// The nearest covered texel by brute force: every covered texel tried, the nearest kept, ties to
// the leftmost column, then the topmost row.
std::vector<uint32_t> bruteNearest(int32_t w, int32_t h, const std::vector<float>& coverage, int32_t margin) {
  std::vector<uint32_t> nearest(static_cast<size_t>(w * h), kNoSource);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      int64_t best = INT64_MAX;
      int32_t bx = 0, by = 0;
      for (int32_t sx = 0; sx < w; ++sx)
        for (int32_t sy = 0; sy < h; ++sy) {
          if (!(coverage[static_cast<size_t>(sy * w + sx)] > 0)) continue;
          const int64_t d2 = int64_t{x - sx} * (x - sx) + int64_t{y - sy} * (y - sy);
          if (d2 < best) best = d2, bx = sx, by = sy;  // columns, then rows, ascending: the first wins ties
        }
      if (best <= int64_t{margin} * margin) nearest[static_cast<size_t>(y * w + x)] = static_cast<uint32_t>(by * w + bx);
    }
  return nearest;
}

struct CoverageShape {
  const char* name;
  int32_t w, h;
  std::vector<std::pair<int, int>> covered;  // texels with coverage 1
  uint32_t randomSeed = 0;                   // when not 0: also a random scatter of partial coverage
};

std::vector<float> coverageOf(const CoverageShape& s) {
  std::vector<float> c(static_cast<size_t>(s.w * s.h), 0.0f);
  for (auto [x, y] : s.covered) c[static_cast<size_t>(y * s.w + x)] = 1;
  if (s.randomSeed) {
    uint32_t state = s.randomSeed;
    for (float& t : c) {
      state = state * 1664525u + 1013904223u;
      if ((state >> 24) < 20) t = static_cast<float>((state >> 8) & 0xff) / 255.0f + 1e-3f;
    }
  }
  return c;
}

const std::vector<CoverageShape>& coverageShapes() {
  static const std::vector<CoverageShape> shapes = {
      {"nothing covered", 9, 7, {}},
      {"everything covered", 4, 3, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {0, 2}, {1, 2}, {2, 2}, {3, 2}}},
      {"one texel in the middle", 11, 9, {{5, 4}}},
      {"one texel in a corner", 10, 8, {{9, 7}}},
      {"two texels with ties between them", 12, 12, {{2, 3}, {8, 3}, {5, 9}}},
      {"hollow square", 13, 13, {{3, 3}, {4, 3}, {5, 3}, {6, 3}, {7, 3}, {7, 4}, {7, 5}, {7, 6}, {7, 7}, {6, 7}, {5, 7}, {4, 7}, {3, 7}, {3, 6}, {3, 5}, {3, 4}}},
      {"diagonal", 10, 10, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}},
      {"one row", 17, 1, {{4, 0}, {12, 0}}},
      {"one column", 1, 15, {{0, 3}, {0, 10}}},
      {"random partial coverage", 31, 23, {}, 12345},
      {"sparse random coverage on a wide image", 64, 9, {}, 777},
  };
  return shapes;
}

TEST(NearestCovered, SameAsBruteForce) {
  for (const CoverageShape& s : coverageShapes())
    for (int32_t margin : {0, 1, 2, 3, 5, 8, 100, 4096}) {
      const std::vector<float> cov = coverageOf(s);
      const std::vector<uint32_t> want = bruteNearest(s.w, s.h, cov, margin);
      const std::vector<uint32_t> got = nearestCovered(s.w, s.h, cov, margin);
      ASSERT_EQ(got.size(), want.size()) << s.name;
      int mismatches = 0;
      for (size_t i = 0; i < want.size(); ++i)
        if (got[i] != want[i] && mismatches++ < 3)
          ADD_FAILURE() << s.name << ", margin " << margin << ": texel " << i % s.w << "," << i / s.w << " takes "
                        << static_cast<int64_t>(got[i] == kNoSource ? -1 : got[i]) << ", brute force "
                        << static_cast<int64_t>(want[i] == kNoSource ? -1 : want[i]);
      EXPECT_EQ(mismatches, 0) << s.name << ", margin " << margin;
    }
}

TEST(GrowMargin, ColourAndPassesFromTheNearestCoveredTexel) {
  for (const CoverageShape& s : coverageShapes())
    for (int32_t margin : {0, 1, 3, 50}) {
      Frame f;
      f.width = s.w;
      f.height = s.h;
      f.coverage = coverageOf(s);
      const size_t n = f.coverage.size();
      // Distinct values per texel and channel; covered texels of alpha 0 (occluded) included.
      for (size_t i = 0; i < n * 4; ++i) f.rgba.push_back(i % 4 == 3 ? static_cast<float>(i % 3) / 2 : static_cast<float>(i));
      for (size_t i = 0; i < n; ++i) f.visibility.push_back(static_cast<float>(i) + 0.5f);
      for (size_t i = 0; i < n * 3; ++i) f.position.push_back(-static_cast<float>(i));
      const Frame before = f;
      growMargin(f, margin);
      const std::vector<uint32_t> source = bruteNearest(s.w, s.h, before.coverage, margin);
      EXPECT_EQ(f.coverage, before.coverage) << s.name << ": the coverage keeps the islands as rendered";
      for (size_t i = 0; i < n; ++i) {
        const size_t from = source[i] == kNoSource ? i : source[i];
        const auto where = [&] { return std::string(s.name) + ", margin " + std::to_string(margin) + ", texel " + std::to_string(i % static_cast<size_t>(s.w)) + "," + std::to_string(i / static_cast<size_t>(s.w)); };
        for (size_t k = 0; k < 4; ++k) ASSERT_EQ(f.rgba[i * 4 + k], before.rgba[from * 4 + k]) << where() << " channel " << k;
        ASSERT_EQ(f.visibility[i], before.visibility[from]) << where();
        for (size_t k = 0; k < 3; ++k) ASSERT_EQ(f.position[i * 3 + k], before.position[from * 3 + k]) << where() << " position " << k;
      }
    }
}

TEST(FacingWeight, BackFacingAndFalloff) {
  const auto cosOf = [](double degrees) { return std::cos(degrees * 3.14159265358979323846 / 180); };
  const struct {
    double degrees;
    Falloff falloff;
    float want;
  } cases[] = {
      {0, {}, 1},          {89, {}, 1},          {91, {}, 0},         {180, {}, 0},
      {30, {true, 60, 80}, 1}, {60, {true, 60, 80}, 1}, {70, {true, 60, 80}, 0.5f}, {75, {true, 60, 80}, 0.25f},
      {80, {true, 60, 80}, 0}, {85, {true, 60, 80}, 0}, {100, {true, 60, 80}, 0},
      {44.9, {true, 45, 45}, 1}, {45.1, {true, 45, 45}, 0},  // a hard cut
  };
  for (const auto& c : cases)
    EXPECT_NEAR(facingWeight(cosOf(c.degrees), c.falloff), c.want, 1e-5)
        << c.degrees << " degrees, falloff " << c.falloff.on << " " << c.falloff.start << "," << c.falloff.end;
  EXPECT_EQ(facingWeight(NAN, {}), 0.0f) << "no normal, no weight";
}

TEST(ParseFalloff, Cases) {
  const struct {
    const char* text;
    bool ok;
    double start, end;
  } cases[] = {{"60,85", true, 60, 85}, {"0,90", true, 0, 90},   {"45,45", true, 45, 45}, {"70.5,80", true, 70.5, 80},
               {"85,60", false, 0, 0},  {"-1,80", false, 0, 0},  {"60,91", false, 0, 0}, {"60", false, 0, 0},
               {"60,", false, 0, 0},    {"a,b", false, 0, 0},    {"60,80,90", false, 0, 0}, {"nan,80", false, 0, 0}};
  for (const auto& c : cases) {
    Falloff f;
    std::string error;
    EXPECT_EQ(parseFalloff(c.text, f, error), c.ok) << c.text << ": " << error;
    if (c.ok) {
      EXPECT_TRUE(f.on) << c.text;
      EXPECT_EQ(std::make_pair(f.start, f.end), std::make_pair(c.start, c.end)) << c.text;
    } else {
      EXPECT_NE(error.find(c.text), std::string::npos) << "the message names the value: " << error;
    }
  }
}

TEST(FanSplit, Cases) {
  using Pieces = std::vector<std::array<uint32_t, 4>>;
  const std::pair<uint32_t, Pieces> cases[] = {
      {3, {{0, 1, 2, 2}}},
      {4, {{0, 1, 2, 3}}},
      {5, {{0, 1, 2, 3}, {0, 3, 4, 4}}},
      {6, {{0, 1, 2, 3}, {0, 3, 4, 5}}},
      {7, {{0, 1, 2, 3}, {0, 3, 4, 5}, {0, 5, 6, 6}}},
  };
  Pieces got;
  for (const auto& [n, want] : cases) {
    fanSplit(n, got);
    EXPECT_EQ(got, want) << "corners " << n;
  }
}

TEST(ParseSize, Cases) {
  const struct {
    const char* text;
    bool ok;
    int32_t w, h;
  } cases[] = {{"2048x1024", true, 2048, 1024}, {"1X1", true, 1, 1},  {"0x10", false, 0, 0},
               {"10x", false, 0, 0},           {"x10", false, 0, 0}, {"-5x10", false, 0, 0},
               {"10x10x", false, 0, 0},        {"abc", false, 0, 0}, {"70000x1", false, 0, 0},
               {"20000x20000", false, 0, 0},   {"16384x16384", true, 16384, 16384}};
  for (const auto& c : cases) {
    int32_t w = 0, h = 0;
    std::string error;
    EXPECT_EQ(parseSize(c.text, w, h, error), c.ok) << c.text << ": " << error;
    if (c.ok) {
      EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.w, c.h)) << c.text;
    } else {
      EXPECT_NE(error.find(c.text), std::string::npos) << "the message names the value: " << error;
    }
  }
}

TEST(ParsePasses, OrderRepeatsAndUnknown) {
  std::vector<Pass> passes;
  std::string error;
  ASSERT_TRUE(parsePasses("visibility, coverage,visibility", passes, error)) << error;
  EXPECT_EQ(passes, (std::vector<Pass>{Pass::Coverage, Pass::Visibility}));
  EXPECT_FALSE(parsePasses("coverage,visibilty", passes, error));
  EXPECT_NE(error.find("\"visibilty\""), std::string::npos) << error;
  EXPECT_NE(error.find("visibility"), std::string::npos) << "the known passes are listed: " << error;
}

TEST(Pinhole, AxesAndRoundTrip) {
  // A camera at (1, 2, 3) looking along -z, y up, x to the right (as glTF cameras do).
  Matrix64 m;
  m.off = {1, 2, 3};
  m.v1 = {2, 0, 0};  // scale is removed
  m.v2 = {0, 1, 0};
  m.v3 = {0, 0, -1};
  CameraLens lens;
  lens.verticalFov = 0.8;
  const Pinhole p = Pinhole::of(m, lens, 1.5);
  EXPECT_NEAR(std::atan(p.tanY) * 2, 0.8, 1e-12);
  EXPECT_NEAR(p.tanX / p.tanY, 1.5, 1e-12);
  const struct {
    Vector64 world;
    double sx, sy;
  } cases[] = {
      {{1, 2, -7}, 0.5, 0.5},                             // straight ahead: the centre
      {{1, 2 + 10 * p.tanY, -7}, 0.5, 0.0},               // up: the top row
      {{1 + 10 * p.tanX, 2, -7}, 1.0, 0.5},               // right: the last column
      {{1 - 5 * p.tanX, 2 - 5 * p.tanY, -7}, 0.25, 0.75},
  };
  for (const auto& c : cases) {
    double sx = 0, sy = 0;
    ASSERT_TRUE(p.project(c.world, sx, sy)) << c.world.x << " " << c.world.y << " " << c.world.z;
    EXPECT_NEAR(sx, c.sx, 1e-12) << c.world.x << " " << c.world.y << " " << c.world.z;
    EXPECT_NEAR(sy, c.sy, 1e-12) << c.world.x << " " << c.world.y << " " << c.world.z;
    const Vector64 d = p.direction(sx, sy);
    Vector64 want = c.world - m.off;
    want.Normalize();
    EXPECT_NEAR(Dot(d, want), 1.0, 1e-12) << "direction through (" << sx << ", " << sy << ")";
  }
  double sx, sy;
  EXPECT_FALSE(p.project({1, 2, 4}, sx, sy)) << "a point behind the camera";
  EXPECT_FALSE(p.project({1, 2, 3}, sx, sy)) << "the camera's own position";
}

// Square pixels at any image shape: the angle the file fixes stays, the other follows the image,
// whatever aspect the camera itself was made for.
TEST(Pinhole, FixedAngleStaysAndPixelsStaySquare) {
  const struct {
    const char* name;
    CameraLens lens;
    double image;  // width / height
    double hfov, vfov;
  } cases[] = {
      {"horizontal fixed, camera 4:3, image 1:2", {0.9, 0, 4.0 / 3}, 0.5, 0.9, 2 * std::atan(std::tan(0.45) / 0.5)},
      {"horizontal fixed, image as the camera", {0.9, 0, 4.0 / 3}, 4.0 / 3, 0.9, 2 * std::atan(std::tan(0.45) * 0.75)},
      {"vertical fixed, camera 3:4, image 2:1", {0, 0.7, 0.75}, 2.0, 2 * std::atan(std::tan(0.35) * 2), 0.7},
      {"vertical fixed, aspect left open", {0, 0.7, 0}, 1.0, 0.7, 0.7},
  };
  for (const auto& c : cases) {
    const Pinhole p = Pinhole::of(Matrix64{}, c.lens, c.image);
    EXPECT_NEAR(2 * std::atan(p.tanX), c.hfov, 1e-12) << c.name;
    EXPECT_NEAR(2 * std::atan(p.tanY), c.vfov, 1e-12) << c.name;
    EXPECT_NEAR(p.tanX / p.tanY, c.image, 1e-12) << c.name << ": pixels are square";
  }
}

// sRGB's published transfer function: 128/255 is 0.2158605 in linear light, 0.9 linear is 0.9546611.
TEST(Colour, SrgbAndLinearAgreeWithThePublishedCurve) {
  const auto srgbToLinear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  std::vector<float> px;
  for (int v = 0; v < 256; ++v) px.insert(px.end(), {v / 255.0f, v / 255.0f, v / 255.0f, 0.5f});
  std::string error;
  ASSERT_TRUE(convertColour(px.data(), 256, 4, "sRGB", "linear", error)) << error;
  for (int v = 0; v < 256; ++v) {
    EXPECT_NEAR(px[static_cast<size_t>(v) * 4], srgbToLinear(v / 255.0), 2e-4) << "sRGB " << v;
    EXPECT_EQ(px[static_cast<size_t>(v) * 4 + 3], 0.5f) << "alpha is not a colour";
  }
  EXPECT_NEAR(px[128 * 4], 0.2158605, 1e-4);
  ASSERT_TRUE(convertColour(px.data(), 256, 4, "linear", "sRGB", error)) << error;
  for (int v = 0; v < 256; ++v) EXPECT_EQ(std::lround(px[static_cast<size_t>(v) * 4] * 255), v) << "8-bit round trip of " << v;

  float orange[3] = {0.9f, 0.5f, 0.1f};
  ASSERT_TRUE(convertColour(orange, 1, 3, "linear", "sRGB", error)) << error;
  EXPECT_NEAR(orange[0], 0.9546611, 1e-4);
  EXPECT_FALSE(knownColourSpace("AdobeRGB-ish", error));
  EXPECT_NE(error.find("sRGB"), std::string::npos) << error;
  EXPECT_TRUE(knownColourSpace("srgb", error)) << "names are matched without regard to case";
  EXPECT_EQ(decodeSpace("", "", true), "sRGB");
  EXPECT_EQ(decodeSpace("", "", false), "linear");
  EXPECT_EQ(decodeSpace("Rec709", "sRGB", true), "Rec709");
}

// ---- Decoding rules, on PNG files built byte by byte here (not by the library that reads them)

double srgbToLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double linearToSrgb(double l) { return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055; }

std::string bigEndian32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

uint32_t crc32(const std::string& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Bytes in a zlib stream of one stored (uncompressed) deflate block.
std::string zlibStored(const std::string& data) {
  uint32_t a = 1, b = 0;
  for (unsigned char c : data) a = (a + c) % 65521, b = (b + a) % 65521;
  const auto n = static_cast<uint16_t>(data.size());
  std::string z = {'\x78', '\x01', '\x01', static_cast<char>(n & 0xFF), static_cast<char>(n >> 8),
                   static_cast<char>(~n & 0xFF), static_cast<char>((~n >> 8) & 0xFF)};
  return z + data + bigEndian32(b << 16 | a);
}

std::string chunk(const std::string& type, const std::string& data) {
  return bigEndian32(static_cast<uint32_t>(data.size())) + type + data + bigEndian32(crc32(type + data));
}

// A one-row PNG: `samples` per pixel of `depth` bits (16-bit samples big-endian), colour type 6
// (RGBA) or 2 (RGB), with `extra` chunks before the pixels.
std::string handPng(int width, int depth, int colourType, const std::vector<uint16_t>& samples,
                    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string ihdr = bigEndian32(static_cast<uint32_t>(width)) + bigEndian32(1);
  ihdr += {static_cast<char>(depth), static_cast<char>(colourType), 0, 0, 0};
  std::string row(1, '\0');  // filter: none
  for (uint16_t s : samples) {
    if (depth == 16) row += static_cast<char>(s >> 8);
    row += static_cast<char>(s & 0xFF);
  }
  std::string png = "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr);
  for (const auto& [type, data] : extra) png += chunk(type, data);
  return png + chunk("IDAT", zlibStored(row)) + chunk("IEND", "");
}

// The smallest ICC profile header libpng accepts: an RGB display profile with no tags.
std::string iccProfile() {
  std::string p(132, '\0');
  p[3] = static_cast<char>(132);
  p[8] = 2, p[9] = 0x10;
  p.replace(12, 4, "mntr");
  p.replace(16, 4, "RGB ");
  p.replace(20, 4, "XYZ ");
  p.replace(36, 4, "acsp");
  p[70] = static_cast<char>(0xF6), p[71] = static_cast<char>(0xD6), p[73] = 1, p[78] = static_cast<char>(0xD3), p[79] = 0x2D;
  return p;
}

bool writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

// A 1 × 1 RGBA file through OpenImageIO: the container of a format whose bytes are not the point.
bool writeOiio(const std::string& path, OIIO::TypeDesc type, const std::vector<float>& rgba) {
  auto out = OIIO::ImageOutput::create(path);
  OIIO::ImageSpec layout(1, 1, 4, type);
  layout.alpha_channel = 3;
  return out && out->open(path, layout) && out->write_image(OIIO::TypeDesc::FLOAT, rgba.data()) && out->close();
}

TEST(DecodeSpace, FileKindsAndOverrides) {
  const std::string dir = ::testing::TempDir() + "/decode";
  std::filesystem::create_directories(dir);
  const double srgb128 = srgbToLinear(128 / 255.0), lin128 = 128 / 255.0;
  const std::string rgba128 = handPng(1, 8, 6, {128, 128, 128, 255}, {});
  const std::string gamma1 = bigEndian32(100000), gamma22 = bigEndian32(45455);
  const struct {
    const char* name;
    std::string file;    // written by `write`, or handPng bytes when `bytes` is set
    std::string bytes;
    OIIO::TypeDesc type = OIIO::TypeDesc::UNKNOWN;  // else written through OpenImageIO with `value`
    std::vector<float> value;
    std::string space;  // --input-colorspace
    double rgb, alpha;  // wanted: linear premultiplied
  } cases[] = {
      {"PNG without colour chunks: sRGB", "plain.png", rgba128, {}, {}, "", srgb128, 1},
      {"PNG with an sRGB chunk", "srgb.png", handPng(1, 8, 6, {128, 128, 128, 255}, {{"sRGB", std::string(1, '\0')}}), {}, {}, "", srgb128, 1},
      {"PNG with sRGB and gAMA chunks", "both.png",
       handPng(1, 8, 6, {128, 128, 128, 255}, {{"gAMA", gamma22}, {"sRGB", std::string(1, '\0')}}), {}, {}, "", srgb128, 1},
      {"PNG with gAMA 1.0: linear", "gamma1.png", handPng(1, 8, 6, {128, 128, 128, 255}, {{"gAMA", gamma1}}), {}, {}, "", lin128, 1},
      {"PNG with gAMA 1/2.2: gamma 2.2", "gamma22.png", handPng(1, 8, 6, {128, 128, 128, 255}, {{"gAMA", gamma22}}), {}, {}, "",
       std::pow(lin128, 2.2), 1},
      {"PNG with an ICC profile: sRGB (profiles are not read)", "icc.png",
       handPng(1, 8, 6, {128, 128, 128, 255}, {{"iCCP", std::string("x\0\0", 3) + zlibStored(iccProfile())}}), {}, {}, "", srgb128, 1},
      {"16-bit PNG: sRGB", "deep.png", handPng(1, 16, 2, {32896, 32896, 32896}, {}), {}, {}, "", srgb128, 1},
      {"PNG, straight alpha: decoded, then premultiplied", "alpha.png", handPng(1, 8, 6, {128, 128, 128, 128}, {}), {}, {}, "",
       srgb128 * 128 / 255, 128 / 255.0},
      {"PNG with gAMA 1.0, told sRGB", "told.png", handPng(1, 8, 6, {128, 128, 128, 255}, {{"gAMA", gamma1}}), {}, {}, "sRGB",
       srgb128, 1},
      {"PNG told linear", "toldlin.png", rgba128, {}, {}, "linear", lin128, 1},
      {"8-bit TIFF: sRGB", "u8.tif", "", OIIO::TypeDesc::UINT8, {0.5f, 0.5f, 0.5f, 1}, "", srgbToLinear(128 / 255.0), 1},
      {"16-bit TIFF: sRGB", "u16.tif", "", OIIO::TypeDesc::UINT16, {0.5f, 0.5f, 0.5f, 1}, "", srgbToLinear(32768 / 65535.0), 1},
      // TIFF keeps colour times alpha: the curve applies to colour alone (64 / 128 = 0.5).
      {"8-bit TIFF, associated alpha", "assoc.tif", "", OIIO::TypeDesc::UINT8, {0.25f, 0.25f, 0.25f, 0.5f}, "",
       srgbToLinear(64 / 128.0) * 128 / 255, 128 / 255.0},
      {"float TIFF: linear", "f32.tif", "", OIIO::TypeDesc::FLOAT, {0.5f, 0.5f, 0.5f, 1}, "", 0.5, 1},
      {"half OpenEXR: linear", "half.exr", "", OIIO::TypeDesc::HALF, {0.5f, 0.5f, 0.5f, 1}, "", 0.5, 1},
      {"OpenEXR told sRGB", "told.exr", "", OIIO::TypeDesc::FLOAT, {0.5f, 0.5f, 0.5f, 1}, "srgb", srgbToLinear(0.5), 1},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.file;
    if (c.type == OIIO::TypeDesc::UNKNOWN)
      ASSERT_TRUE(writeBytes(path, c.bytes)) << c.name;
    else
      ASSERT_TRUE(writeOiio(path, c.type, c.value)) << c.name << ": " << OIIO::geterror();
    Image im;
    std::string error;
    ASSERT_TRUE(readImage(path, im, error, c.space)) << c.name << ": " << error;
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(im.rgba[k], c.rgb, 2e-4) << c.name << ", channel " << k;
    EXPECT_NEAR(im.rgba[3], c.alpha, 1e-6) << c.name;
    if (c.type != OIIO::TypeDesc::UNKNOWN) continue;
    // The same bytes embedded in a scene file read the same.
    Image embedded;
    ASSERT_TRUE(readImageMemory(c.bytes.data(), c.bytes.size(), "png", embedded, error, c.space)) << c.name << ": " << error;
    EXPECT_EQ(embedded.rgba, im.rgba) << c.name << ", embedded";
  }

  // Raw 8-bit texels (an embedded texture stored uncompressed): sRGB unless told.
  for (const auto& [space, want] : {std::pair<std::string, double>{"", srgb128}, {"linear", lin128}}) {
    Image texels;
    texels.width = texels.height = 1;
    texels.rgba = {128 / 255.0f, 128 / 255.0f, 128 / 255.0f, 0.5f};
    std::string error;
    ASSERT_TRUE(decodeTexels(texels, error, space)) << error;
    EXPECT_NEAR(texels.rgba[0], want * 0.5, 2e-4) << "raw texels told \"" << space << "\"";
    EXPECT_EQ(texels.rgba[3], 0.5f);
  }
}

// A half-transparent edge by hand: grey 128 opaque beside white at alpha 100, looked up a quarter
// of the way from the grey texel's centre. Premultiplied linear light gives colour
// 0.75 * 0.21586 + 0.25 * 0.39216 = 0.25993 and alpha 0.84804; written as 8-bit PNG that is colour
// 255 * srgb(0.25993 / 0.84804) = 150.3 and alpha 216.25. (A straight blend of the sRGB bytes
// would give colour 160, a premultiplied one in sRGB 143.)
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

  Frame frame;
  frame.width = frame.height = frame.fullWidth = frame.fullHeight = 1;
  frame.rgba = {got[0], got[1], got[2], got[3]};
  frame.coverage = {1};
  std::vector<std::string> written;
  ASSERT_TRUE(writeFrame(dir + "/out.png", 8, "", frame, {}, written, error)) << error;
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

// UV area per UDIM tile, by hand: a unit square of UVs placed in one tile, or across four.
TEST(UvTiles, AreaPerTileAndTheShiftIntoTheUnitSquare) {
  const auto square = [](double u0, double v0, double side) {
    return UVWStruct{{u0, v0, 0}, {u0, v0 + side, 0}, {u0 + side, v0 + side, 0}, {u0 + side, v0, 0}};
  };
  const std::vector<CPolygon> quad = {{0, 1, 2, 3}};
  const struct {
    const char* name;
    UVWStruct uv;
    std::map<int32_t, double> tiles;
    double outside;
  } cases[] = {
      {"the unit square", square(0, 0, 1), {{1001, 1.0}}, 0},
      {"u in [1, 2): tile 1002", square(1, 0, 1), {{1002, 1.0}}, 0},
      // v grows downwards in the host convention: the row above the unit square has v in [-1, 0].
      {"v in [-1, 0]: tile 1011", square(0, -1, 1), {{1011, 1.0}}, 0},
      {"a square across four tiles", square(0.5, -0.5, 1), {{1001, 0.25}, {1002, 0.25}, {1011, 0.25}, {1012, 0.25}}, 0},
      {"left of u = 0: no UDIM", square(-1, 0, 1), {}, 1.0},
      {"below the unit square: no UDIM", square(0, 1, 1), {}, 1.0},
  };
  for (const auto& c : cases) {
    const UvTileAreas a = uvTileAreas(quad, {c.uv});
    EXPECT_NEAR(a.total, 1.0, 1e-12) << c.name;
    EXPECT_NEAR(a.outsideUdim, c.outside, 1e-12) << c.name;
    ASSERT_EQ(a.tiles.size(), c.tiles.size()) << c.name;
    for (const auto& [tile, area] : c.tiles) EXPECT_NEAR(a.tiles.at(tile), area, 1e-12) << c.name << ": tile " << tile;
    std::vector<int32_t> want;
    for (const auto& [tile, area] : c.tiles) want.push_back(tile);
    EXPECT_EQ(udimTiles(quad, {c.uv}), want) << c.name;
  }
  // Each tile lands on the unit square, exactly.
  std::vector<UVWStruct> uv = {square(3.25f, -2.0f + 0.125f, 0.5)};
  shiftToTile(uv, 1024);
  EXPECT_EQ(uv[0].a.x, 0.25);
  EXPECT_EQ(uv[0].a.y, 0.125);
  EXPECT_EQ(tilePath("out/bake.<UDIM>.exr", 1024), "out/bake.1024.exr");
}

TEST(UvLocator, FindsTheFirstTriangleHoldingThePoint) {
  // Two quads: the second lies over the first's UV square (an overlapping island) and sits 1 higher in z.
  const std::vector<Vector64> points = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}, {0, 0, 1}, {2, 0, 1}, {2, 2, 1}, {0, 2, 1}};
  const std::vector<CPolygon> polys = {{0, 1, 2, 3}, {4, 5, 6, 7}};
  const UVWStruct square{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  const UVWStruct half{{0.5, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0.5, 1, 0}};
  const std::vector<UVWStruct> uvw = {half, square};
  ImportedScene scene;
  scene.doc = std::make_unique<host::Document>();
  auto obj = host::makePolygonObject("Q", points, polys, &uvw);
  obj->local.off = {10, 0, 0};
  scene.doc->addObject(std::move(obj));
  Tracer tracer;
  std::string error;
  ASSERT_TRUE(tracer.build(scene, error)) << error;
  const UvLocator locator(tracer.meshes()[0]);
  const struct {
    double u, v;
    bool found;
    Vector64 want;
  } cases[] = {
      {0.75, 0.25, true, {11.0, 0.5, 0}},  // both quads hold it: polygon 0 comes first
      {0.25, 0.25, true, {10.5, 0.5, 1}},  // only polygon 1
      {0.5, 0.5, true, {10.0, 1.0, 0}},    // on the shared edge of polygon 0's halves
      {1.5, 0.5, false, {}},
      {-0.1, 0.5, false, {}},
  };
  for (const auto& c : cases) {
    Vector64 got;
    ASSERT_EQ(locator.locate(c.u, c.v, got), c.found) << "uv " << c.u << " " << c.v;
    if (!c.found) continue;
    EXPECT_NEAR(got.x, c.want.x, 1e-12) << "uv " << c.u << " " << c.v;
    EXPECT_NEAR(got.y, c.want.y, 1e-12) << "uv " << c.u << " " << c.v;
    EXPECT_NEAR(got.z, c.want.z, 1e-12) << "uv " << c.u << " " << c.v;
  }
}


// The locator's answer for points inside the mesh's UV triangles, against the literal test over every
// traced triangle in order: the same triangle and bit for bit the same weights, on a jittered grid
// with overlapping islands, zero-area triangles and a polygon without finite UVs.
TEST(UvLocator, MatchesTheLiteralTestBitForBit) {
  std::mt19937 random(20240611);
  std::uniform_real_distribution<double> jitter(-0.3, 0.3), unit(-0.05, 1.05);
  constexpr int kSide = 12;
  std::vector<Vector64> points;
  std::vector<CPolygon> polys;
  std::vector<UVWStruct> uvw;
  const auto at = [&](int i, int j) {
    return Vector64{(i + (i % kSide ? jitter(random) : 0)) / kSide, (j + (j % kSide ? jitter(random) : 0)) / kSide, 0};
  };
  for (int j = 0; j < kSide; ++j)
    for (int i = 0; i < kSide; ++i) {
      const auto base = static_cast<int32_t>(points.size());
      for (const Vector64& p : {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)}) points.push_back({p.x, p.y, p.x * p.y});
      polys.push_back({base, base + 1, base + 2, base + 3});
      uvw.push_back({points[base], points[base + 1], points[base + 2], points[base + 3]});
    }
  // An island over the others, a polygon of zero UV area, one whose UVs are not finite, a triangle.
  const auto add = [&](UVWStruct uv, bool triangle) {
    const auto base = static_cast<int32_t>(points.size());
    for (const Vector64& p : {uv.a, uv.b, uv.c, uv.d}) points.push_back({p.x, p.y, 1});
    polys.push_back({base, base + 1, base + 2, triangle ? base + 2 : base + 3});
    uvw.push_back(uv);
  };
  add({{0.2, 0.2, 0}, {0.7, 0.3, 0}, {0.6, 0.8, 0}, {0.1, 0.6, 0}}, false);
  add({{0.3, 0.3, 0}, {0.3, 0.3, 0}, {0.5, 0.5, 0}, {0.7, 0.7, 0}}, false);
  add({{NAN, 0.1, 0}, {0.9, 0.1, 0}, {0.9, 0.9, 0}, {0.1, 0.9, 0}}, false);
  add({{0.05, 0.9, 0}, {0.95, 0.92, 0}, {0.5, 0.99, 0}, {0.5, 0.99, 0}}, true);
  ImportedScene scene;
  scene.doc = std::make_unique<host::Document>();
  scene.doc->addObject(host::makePolygonObject("M", points, polys, &uvw));
  Tracer tracer;
  std::string error;
  ASSERT_TRUE(tracer.build(scene, error)) << error;
  const TraceMesh& mesh = tracer.meshes()[0];
  const UvLocator locator(mesh);

  int compared = 0;
  for (int n = 0; n < 20000; ++n) {
    const double u = unit(random), v = unit(random);
    // The literal test: the first traced triangle whose weights are all at least -1e-9.
    int64_t want = -1;
    double wantWeights[3] = {0, 0, 0};
    for (uint32_t t = 0; t < mesh.triangles.size() && want < 0; ++t) {
      int k[3];
      Tracer::corners(mesh.triangles[t], k);
      const UVWStruct& q = (*mesh.uvw)[mesh.triangles[t] >> 1];
      const Vector64 c[4] = {q.a, q.b, q.c, q.d};
      const double e0u = c[k[1]].x - c[k[0]].x, e0v = c[k[1]].y - c[k[0]].y;
      const double e1u = c[k[2]].x - c[k[0]].x, e1v = c[k[2]].y - c[k[0]].y;
      const double den = e0u * e1v - e1u * e0v;
      if (den == 0 || !std::isfinite(den)) continue;
      const double pu = u - c[k[0]].x, pv = v - c[k[0]].y;
      const double w1 = (pu * e1v - e1u * pv) / den, w2 = (e0u * pv - pu * e0v) / den, w0 = 1 - w1 - w2;
      if (std::min({w0, w1, w2}) < -1e-9) continue;
      want = t;
      wantWeights[0] = w0, wantWeights[1] = w1, wantWeights[2] = w2;
    }
    if (want < 0) continue;  // outside every triangle: the nearest one within rounding may differ
    ++compared;
    uint32_t got = 0;
    double weights[3];
    ASSERT_TRUE(locator.find(u, v, got, weights)) << "uv " << u << " " << v << ": triangle " << want << " holds it";
    EXPECT_EQ(got, want) << "uv " << u << " " << v;
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(std::memcmp(&weights[k], &wantWeights[k], sizeof(double)), 0)
          << "uv " << u << " " << v << ": weight " << k << " " << weights[k] << " instead of " << wantWeights[k];
  }
  EXPECT_GT(compared, 12000);  // most points lie in the unit square
}

}  // namespace
}  // namespace pryn::render
