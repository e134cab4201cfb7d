// Unit tests of pryn-render's pieces: texture lookup, margins, polygon splitting, option parsing,
// the pinhole and the UV locator.

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <cmath>
#include <map>

#include "camera.h"
#include "colour.h"
#include "margin.h"
#include "options.h"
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
  // straight colour: it is premultiplied on reading.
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

struct MarginCase {
  const char* name;
  int32_t steps;
  std::vector<std::pair<int, int>> coloured;  // opaque red texels (covered)
  std::vector<std::pair<int, int>> coveredClear;  // covered but transparent (outside a projected photo)
  int32_t wantOpaque;                          // texels with alpha after growing
};

TEST(GrowMargin, Cases) {
  const MarginCase cases[] = {
      {"one step grows a ring", 1, {{4, 4}}, {}, 9},
      {"two steps grow two rings", 2, {{4, 4}}, {}, 25},
      {"zero steps change nothing", 0, {{4, 4}}, {}, 1},
      {"a corner texel stops at the border", 1, {{0, 0}}, {}, 4},
      {"covered transparent texels stay transparent", 1, {{4, 4}}, {{5, 4}, {3, 4}}, 7},
      {"nothing coloured, nothing grows", 3, {}, {}, 0},
  };
  for (const MarginCase& c : cases) {
    const int32_t w = 9, h = 9;
    std::vector<float> rgba(w * h * 4, 0.0f), coverage(w * h, 0.0f);
    for (auto [x, y] : c.coloured) {
      rgba[(y * w + x) * 4 + 0] = 1;
      rgba[(y * w + x) * 4 + 3] = 1;
      coverage[y * w + x] = 1;
    }
    for (auto [x, y] : c.coveredClear) coverage[y * w + x] = 1;
    growMargin(w, h, rgba, coverage, c.steps);
    int32_t opaque = 0;
    for (int32_t i = 0; i < w * h; ++i) {
      if (rgba[i * 4 + 3] == 0) continue;
      ++opaque;
      EXPECT_EQ(rgba[i * 4 + 0], 1.0f) << c.name << ": texel " << i << " is not the source colour";
      EXPECT_EQ(rgba[i * 4 + 3], 1.0f) << c.name << ": texel " << i;
    }
    EXPECT_EQ(opaque, c.wantOpaque) << c.name;
  }
}

TEST(GrowMargin, MeanOfNeighboursWeightedByAlpha) {
  // Two sources beside one empty texel: red at full alpha, blue (premultiplied) at half alpha.
  std::vector<float> rgba = {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0.5f, 0.5f};
  const std::vector<float> coverage = {1, 0, 1};
  growMargin(3, 1, rgba, coverage, 1);
  EXPECT_NEAR(rgba[4], 1 / 1.5, 1e-6);
  EXPECT_NEAR(rgba[5], 0, 1e-6);
  EXPECT_NEAR(rgba[6], 0.5 / 1.5, 1e-6);
  EXPECT_EQ(rgba[7], 1.0f);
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

}  // namespace
}  // namespace pryn::render
