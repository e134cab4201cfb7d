// Several views of one bake: a sphere photographed from its front and its back, each photo a flat
// colour, blended into one texture; and the one-view forms giving the same bytes.

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cmath>

#include "e2e_support.h"
#include "shapes.h"

namespace pryn::e2e {
namespace {

// kRings and kSegments shape the sphere built in sphereScene and must match what normalZ hands to
// sphereBandPoint, and kSize must equal the --size of the 128x128 bake, or the texels judged would
// not be the ones rendered.
constexpr int kRings = 48, kSegments = 96, kSize = 128;

std::string at(const std::string& dir, const std::string& file) { return dir + "/" + file; }

// Writes a 16x16 RGB image of one 8-bit colour; a failed ASSERT here returns only from flatPng,
// not from the calling test.
void flatPng(const std::string& path, unsigned char r, unsigned char g, unsigned char b) {
  std::vector<unsigned char> px(16 * 16 * 3);
  // Each step of 3 fills one pixel's red, green and blue bytes through the comma expression.
  for (size_t i = 0; i < px.size(); i += 3) px[i] = r, px[i + 1] = g, px[i + 2] = b;
  auto out = OIIO::ImageOutput::create(path);
  // The null check on out comes first, since create yields no writer when it cannot make one for
  // the path.
  ASSERT_TRUE(out && out->open(path, OIIO::ImageSpec(16, 16, 3, OIIO::TypeDesc::UINT8)));
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, px.data()) && out->close());
}

// A unit sphere with cameras on +z ("Front") and -z ("Back"), both looking at its centre.
std::string sphereScene(const std::string& dir) {
  scenegen::Scene s;
  s.meshes = {scenegen::makeBumpySphere(kRings, kSegments, 0)};
  // Far away and narrow: each camera sees all but the sphere's rim (|normal z| < 1/40).
  s.cameras = {{0.06, 1.0}, {0.06, 1.0}};
  s.addNode({"Sphere", Matrix64{}, 0, -1, {}});
  s.addNode({"Front", scenegen::lookAt({0, 0, 40}, {0, 0, 0}, {0, 1, 0}), -1, 0, {}});
  s.addNode({"Back", scenegen::lookAt({0, 0, -40}, {0, 0, 0}, {0, 1, 0}), -1, 1, {}});
  std::string error;
  // EXPECT rather than ASSERT, because the function must still return the path.
  EXPECT_TRUE(scenegen::writeGltf(at(dir, "sphere.gltf"), s, error)) << error;
  return at(dir, "sphere.gltf");
}

// The z of the sphere's normal at a band texel; false off the bands and their seams.
bool normalZ(int x, int y, double& z) {
  Vector64 p;
  if (!sphereBandPoint(x, y, kSize, kRings, kSegments, p)) return false;
  // The sphere is unit and centred on the origin, so a surface point's z is also its normal's z.
  z = p.z;
  return true;
}

struct Channels {
  int w = 0, h = 0, n = 0;
  std::vector<float> px;
  std::vector<std::string> names;
  // px is interleaved, n floats per texel in the order of names; with w 128 and n 5, channel 3 of
  // texel (2,1) sits at (1*128+2)*5+3 = 653, and an absent channel gives NaN so every check on it
  // fails.
  float at(int x, int y, const std::string& c) const {
    const size_t k = std::find(names.begin(), names.end(), c) - names.begin();
    return k < names.size() ? px[(static_cast<size_t>(y) * w + x) * n + k] : NAN;
  }
};

Channels read(const std::string& path) {
  Channels c;
  // loadChannels fills w, h and n, and at relies on channels listing the names in that same order.
  c.px = loadChannels(path, c.w, c.h, c.n);
  c.names = channels(path);
  return c;
}

TEST(Views, FrontAndBackPhotosCoverTheSphere) {
  const std::string dir = freshDir("views");
  const std::string scene = sphereScene(dir);
  flatPng(at(dir, "red.png"), 255, 0, 0);
  flatPng(at(dir, "blue.png"), 0, 0, 255);
  // Away from the rim each texel faces only one camera, so weighted and best blending must give
  // the same flat colours.
  for (const char* blend : {"weighted", "best"}) {
    const std::string out = at(dir, std::string(blend) + ".exr");
    const RunResult r = render({scene, "-o", out, "--object", "Sphere", "--view", "Front=" + at(dir, "red.png"), "--view",
                                "Back=" + at(dir, "blue.png"), "--blend", blend, "--size", "128x128", "--margin", "0",
                                "--passes", "coverage,weight,view", "--quiet"});
    ASSERT_EQ(r.code, 0) << r.command << "\n" << r.err;
    const Channels b = read(out);
    int front = 0, back = 0, seen = 0, covered = 0;
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) {
        double z = 0;
        // Coverage is tallied before the rim is skipped, and seen against covered is only printed,
        // never asserted.
        if (b.at(x, y, "coverage") > 0) {
          ++covered;
          seen += b.at(x, y, "view") >= 0;
        }
        // The rim, where the flat facets (up to 0.033 rad off the sphere) graze both cameras' rays, is not judged.
        if (!normalZ(x, y, z) || std::abs(z) < 0.1) continue;
        const bool isFront = z > 0;
        (isFront ? front : back)++;
        const std::string where = std::string(blend) + " texel " + std::to_string(x) + "," + std::to_string(y) + " z " + std::to_string(z);
        // Front is the first --view and Back the second, so the view pass holds 0 on the front
        // half and 1 on the back; the exact comparison works because the index is whole.
        EXPECT_EQ(b.at(x, y, "view"), isFront ? 0.0f : 1.0f) << where;
        EXPECT_NEAR(b.at(x, y, "A"), 1.0f, 1e-6) << where;
        // The photos are flat red and flat blue, so any sample from the right view gives exactly
        // these values.
        EXPECT_NEAR(b.at(x, y, "R"), isFront ? 1.0f : 0.0f, 1e-6) << where;
        EXPECT_NEAR(b.at(x, y, "B"), isFront ? 0.0f : 1.0f, 1e-6) << where;
        EXPECT_GT(b.at(x, y, "weight"), 0.0f) << where;
      }
    // Out of 16384 texels, each half must contribute more than 3000 judged texels, so neither
    // camera can go untested.
    EXPECT_GT(front, 3000) << blend;
    EXPECT_GT(back, 3000) << blend;
    std::printf("[views] %s: %d of %d covered texels seen by a view\n", blend, seen, covered);
  }
}

TEST(Views, OneViewIsTheCameraAndProjectForm) {
  const std::string dir = freshDir("oneview");
  const std::string scene = sphereScene(dir);
  ASSERT_TRUE(writePng(at(dir, "photo.png"), 64, 64, scenegen::Pattern::Photo));
  const std::vector<std::string> common = {"--object", "Sphere", "--size", "64x64", "--passes", "coverage,visibility,facing,weight", "--quiet"};
  std::vector<std::string> a = {scene, "-o", at(dir, "a.exr"), "--camera", "Front", "--project", at(dir, "photo.png")};
  std::vector<std::string> b = {scene, "-o", at(dir, "b.exr"), "--view", "Front=" + at(dir, "photo.png")};
  a.insert(a.end(), common.begin(), common.end());
  b.insert(b.end(), common.begin(), common.end());
  ASSERT_EQ(render(a).code, 0);
  ASSERT_EQ(render(b).code, 0);
  const Channels x = read(at(dir, "a.exr")), y = read(at(dir, "b.exr"));
  // Both runs share every other argument, so their float channels must be equal element for
  // element.
  EXPECT_EQ(x.px, y.px) << "--view CAMERA=PHOTO is --camera CAMERA --project PHOTO";
}

TEST(Views, FillUnseenCompletesTheTexture) {
  const std::string dir = freshDir("fillunseen");
  const std::string scene = sphereScene(dir);
  flatPng(at(dir, "red.png"), 255, 0, 0);
  const std::string out = at(dir, "bake.exr");
  // Only the front photo is given, so the back half is covered but unseen.
  const RunResult r = render({scene, "-o", out, "--object", "Sphere", "--view", "Front=" + at(dir, "red.png"), "--fill-unseen",
                              "--size", "64x64", "--margin", "0", "--passes", "coverage", "--quiet"});
  ASSERT_EQ(r.code, 0) << r.command << "\n" << r.err;
  const Channels b = read(out);
  for (int y = 0; y < b.h; ++y)
    for (int x = 0; x < b.w; ++x)
      if (b.at(x, y, "coverage") >= 1) {
        EXPECT_NEAR(b.at(x, y, "A"), 1.0f, 1e-6) << "texel " << x << "," << y << ": filled from the nearest seen texel";
        EXPECT_NEAR(b.at(x, y, "R"), 1.0f, 1e-6) << "texel " << x << "," << y;
      }
}

TEST(Views, BadViewsAreRefused) {
  const std::string dir = freshDir("badviews");
  const std::string scene = sphereScene(dir);
  const std::string out = at(dir, "out.png");
  const struct {
    std::vector<std::string> args;
    int code;
    std::string said;
  } cases[] = {
      {{"--object", "Sphere", "--view", "Front="}, 2, "--view \"Front=\": expected CAMERA or CAMERA=PHOTO"},
      {{"--object", "Sphere", "--view", "Front", "--camera", "Back"}, 2, "--view replaces --camera and --project"},
      {{"--view", "Front", "--view", "Back"}, 2, "several views need --object"},
      {{"--object", "Sphere", "--view", "Front", "--view", "Side"}, 3, "no camera named \"Side\""},
      {{"--object", "Sphere", "--view", "Front=" + at(dir, "none.png")}, 3, "the photo of camera \"Front\": "},
      {{"--camera", "Front", "--blend", "best"}, 2, "--blend needs --object"},
  };
  // Exit code 2 marks a bad combination of arguments, 3 a camera or photo that cannot be found;
  // the message is matched as a substring of stderr.
  for (const auto& c : cases) {
    std::vector<std::string> args = {scene, "-o", out, "--size", "16x16", "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = render(args);
    EXPECT_EQ(r.code, c.code) << r.command << "\n" << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.command << "\nlacks: " << c.said << "\n" << r.err;
  }
}

}  // namespace
}  // namespace pryn::e2e
