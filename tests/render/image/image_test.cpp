// Unit tests of the image layer: texture lookup, reading images into linear premultiplied RGBA, the
// colour rules, on files built byte by byte here; pixels that are not finite; the memory a cluster
// job's control groups leave it, on a fake tree of their files.

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "colour.h"
#include "input_check.h"
#include "hand_png.h"
#include "texture.h"

namespace pryn::render {
namespace {

using namespace pryn::render::testing;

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

TEST(Colour, SrgbAndLinearAgreeWithThePublishedCurve) {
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
// NaN and infinity in a float file: each such pixel reads as transparent black and is counted, in
// every space it is decoded from; the finite pixels stay as they are.
TEST(ReadImage, PixelsThatAreNotFiniteReadAsTransparent) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    const char* file;
    OIIO::TypeDesc type;
    std::vector<float> pixels;  // 4 RGBA pixels
    std::string space;
    int64_t masked;
  } cases[] = {
      {"finite", "finite.exr", OIIO::TypeDesc::FLOAT, {0.5f, 0.5f, 0.5f, 1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1}, "", 0},
      {"NaN colour, infinite alpha", "nan.exr", OIIO::TypeDesc::FLOAT,
       {nan, 0.5f, 0.5f, 1, 1, 0, 0, inf, 0, 1, 0, 1, 0, 0, 1, 1}, "", 2},
      {"infinity in half", "inf.exr", OIIO::TypeDesc::HALF, {0.5f, 0.5f, 0.5f, 1, 1, 0, 0, 1, -inf, 1, 0, 1, 0, 0, 1, 1}, "", 1},
      {"NaN in a float TIFF told sRGB", "nan.tif", OIIO::TypeDesc::FLOAT,
       {0.5f, 0.5f, 0.5f, 1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0, nan, 1}, "sRGB", 1},
  };
  const std::string dir = ::testing::TempDir();
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.file;
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << c.name;
    OIIO::ImageSpec layout(2, 2, 4, c.type);
    ASSERT_TRUE(out->open(path, layout) && out->write_image(OIIO::TypeDesc::FLOAT, c.pixels.data()) && out->close())
        << c.name << ": " << out->geterror();
    Image im;
    std::string error;
    ASSERT_TRUE(readImage(path, im, error, c.space)) << c.name << ": " << error;
    EXPECT_EQ(im.nonFinite, c.masked) << c.name;
    for (size_t p = 0; p < 4; ++p) {
      const bool bad = !std::all_of(c.pixels.begin() + static_cast<std::ptrdiff_t>(p * 4),
                                    c.pixels.begin() + static_cast<std::ptrdiff_t>(p * 4 + 4), [](float v) { return std::isfinite(v); });
      for (size_t k = 0; k < 4; ++k) {
        EXPECT_TRUE(std::isfinite(im.rgba[p * 4 + k])) << c.name << ", pixel " << p << ", channel " << k;
        if (bad) {
          EXPECT_EQ(im.rgba[p * 4 + k], 0.0f) << c.name << ", pixel " << p << ", channel " << k;
        }
      }
      if (!bad) {
        EXPECT_EQ(im.rgba[p * 4 + 3], c.pixels[p * 4 + 3]) << c.name << ", pixel " << p << ": alpha kept";
      }
    }
  }
}

// ---- Control groups

// A fake tree of control group files under a scratch folder; "{root}" in a file's text is the folder.
class FakeCgroups {
 public:
  explicit FakeCgroups(const std::string& name) : root_(::testing::TempDir() + "/cgroups-" + name) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~FakeCgroups() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void write(const std::string& file, std::string text) const {
    for (size_t p = text.find("{root}"); p != std::string::npos; p = text.find("{root}")) text.replace(p, 6, root_);
    const std::filesystem::path path = root_ + "/" + file;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  CgroupFiles files() const { return {root_ + "/proc/cgroup", root_ + "/proc/mountinfo"}; }

 private:
  std::string root_;
};

TEST(Cgroups, TheTightestLimitOfTheGroupAndTheGroupsAboveIt) {
  const std::string v2mount = "30 23 0:26 / {root}/unified rw - cgroup2 cgroup2 rw\n";
  const std::string v1mount = "36 32 0:33 / {root}/mem rw,relatime - cgroup cgroup rw,memory\n";
  const int64_t G = int64_t{1} << 30;
  const std::string none = "9223372036854771712";  // v1's "no limit"
  const struct {
    const char* name;
    std::string groups, mounts;
    std::vector<std::pair<std::string, std::string>> files;
    int64_t want;
  } cases[] = {
      {"v2: the job's own limit", "0::/slurm/job1\n", v2mount,
       {{"unified/slurm/job1/memory.max", std::to_string(4 * G)}, {"unified/slurm/job1/memory.current", std::to_string(G)}},
       3 * G},
      {"v2: a step without a limit under a job with one", "0::/slurm/job1/step0\n", v2mount,
       {{"unified/slurm/job1/step0/memory.max", "max"}, {"unified/slurm/job1/step0/memory.current", std::to_string(G)},
        {"unified/slurm/job1/memory.max", std::to_string(4 * G)}, {"unified/slurm/job1/memory.current", std::to_string(2 * G)}},
       2 * G},
      {"v2: a parent tighter than the group", "0::/a/b\n", v2mount,
       {{"unified/a/b/memory.max", std::to_string(8 * G)}, {"unified/a/b/memory.current", "0"},
        {"unified/a/memory.max", std::to_string(5 * G)}, {"unified/a/memory.current", std::to_string(4 * G)}},
       G},
      {"v2: usage above the limit leaves nothing", "0::/a\n", v2mount,
       {{"unified/a/memory.max", std::to_string(G)}, {"unified/a/memory.current", std::to_string(2 * G)}}, 0},
      {"v2: no limit anywhere", "0::/a/b\n", v2mount,
       {{"unified/a/b/memory.max", "max"}, {"unified/a/b/memory.current", "5"}, {"unified/a/memory.max", "max"}}, -1},
      {"v2: a container that sees only its own group (mounted at its root)", "0::/docker/abc\n",
       "30 23 0:26 /docker/abc {root}/unified rw - cgroup2 cgroup2 rw\n",
       {{"unified/memory.max", std::to_string(2 * G)}, {"unified/memory.current", std::to_string(G)}}, G},
      {"v2: mounted where a blank is escaped", "0::/j\n", "30 23 0:26 / {root}/my\\040groups rw - cgroup2 cgroup2 rw\n",
       {{"my groups/j/memory.max", std::to_string(2 * G)}, {"my groups/j/memory.current", "0"}}, 2 * G},
      {"v1: the memory controller's group and its parents", "4:memory:/batch/job7\n3:cpu:/other\n", v1mount,
       {{"mem/batch/job7/memory.limit_in_bytes", std::to_string(2 * G)}, {"mem/batch/job7/memory.usage_in_bytes", std::to_string(G / 2)},
        {"mem/batch/memory.limit_in_bytes", none}, {"mem/batch/memory.usage_in_bytes", std::to_string(3 * G)},
        {"mem/memory.limit_in_bytes", none}, {"mem/memory.usage_in_bytes", std::to_string(9 * G)}},
       3 * G / 2},
      {"v1: controllers listed together", "4:cpu,memory:/j\n", "36 32 0:33 / {root}/mem rw - cgroup cgroup rw,cpu,memory\n",
       {{"mem/j/memory.limit_in_bytes", std::to_string(G)}, {"mem/j/memory.usage_in_bytes", "0"}}, G},
      {"v1: no limit", "4:memory:/j\n", v1mount,
       {{"mem/j/memory.limit_in_bytes", none}, {"mem/j/memory.usage_in_bytes", "0"}}, -1},
      {"hybrid: the tighter of v1 and v2", "4:memory:/j\n0::/j\n", v1mount + v2mount,
       {{"mem/j/memory.limit_in_bytes", std::to_string(3 * G)}, {"mem/j/memory.usage_in_bytes", "0"},
        {"unified/j/memory.max", std::to_string(2 * G)}, {"unified/j/memory.current", "0"}},
       2 * G},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const FakeCgroups tree(std::to_string(i));
    tree.write("proc/cgroup", c.groups);
    tree.write("proc/mountinfo", c.mounts);
    for (const auto& [file, text] : c.files) tree.write(file, text + "\n");
    EXPECT_EQ(cgroupHeadroom(tree.files()), c.want) << c.name << "\n/proc/self/cgroup:\n" << c.groups << "mountinfo:\n" << c.mounts;
  }
}

}  // namespace
}  // namespace pryn::render
