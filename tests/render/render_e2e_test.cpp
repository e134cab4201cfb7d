// End-to-end tests of pryn-render through its command line, on scenes generated here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include "e2e_support.h"
#include "shapes.h"

namespace pryn::e2e {
namespace {

using scenegen::Pattern;

std::string at(const std::string& dir, const std::string& file) { return dir + "/" + file; }

// Writes a fixture (with its texture) as glTF into dir and returns the scene's path.
std::string writeFixture(const std::string& dir, const FixtureOptions& o, Pattern pattern, int textureSize,
                         const std::string& name = "scene.gltf") {
  writePng(at(dir, o.texture), textureSize, textureSize, pattern);
  std::string error;
  EXPECT_TRUE(scenegen::writeGltf(at(dir, name), fixture(o), error)) << error;
  return at(dir, name);
}

float px(const render::Image& im, int x, int y, int c) { return im.pixel(x, y)[c]; }

// ---- The demo, as scripts/demo.sh runs it

TEST(Demo, BakesTheDemoScene) {
  const std::string dir = freshDir("demo");
  ASSERT_EQ(shell("'" PRYN_SCENEGEN_EXE "' demo '" + dir + "' >/dev/null"), 0);
  const RunResult r = render({at(dir, "demo.gltf"), "-o", at(dir, "bake.png"), "--camera", "Camera", "--object", "Blob",
                        "--project", at(dir, "photo.png"), "--size", "512x512", "--samples", "4", "--margin", "4",
                        "--passes", "coverage,visibility"});
  ASSERT_EQ(r.code, 0) << r.command << "\n" << r.err;
  EXPECT_NE(r.err.find("PRYN Plugin"), std::string::npos) << "the module's banner is shown: " << r.err;
  for (const char* stage : {"load", "import", "prepare", "render", "write", "Mrays/s"})
    EXPECT_NE(r.out.find(stage), std::string::npos) << "summary line lacks \"" << stage << "\": " << r.out;
  const render::Image bake = load(at(dir, "bake.png"));
  const render::Image coverage = load(at(dir, "bake.coverage.png"));
  const render::Image visibility = load(at(dir, "bake.visibility.png"));
  ASSERT_EQ(bake.width, 512);
  int covered = 0, visible = 0, seen = 0, seenOpaque = 0, unseenOpaque = 0, grown = 0;
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 512; ++x) {
      const bool c = px(coverage, x, y, 0) > 0, v = px(visibility, x, y, 0) > 0;
      covered += c;
      visible += v;
      seen += px(visibility, x, y, 0) == 1;
      seenOpaque += px(visibility, x, y, 0) == 1 && px(bake, x, y, 3) == 1;
      unseenOpaque += c && !v && px(bake, x, y, 3) > 0;
      grown += !c && px(bake, x, y, 3) > 0;
    }
  // The blob's islands fill about 70% of its UV square; the camera sees under half of its surface.
  EXPECT_GT(covered, 512 * 512 / 2);
  EXPECT_GT(visible, 512 * 512 / 10);
  EXPECT_LT(visible, covered);
  // Texels the camera does not see are transparent; those it sees are opaque, but where their
  // surface turns away (the blob's outline).
  EXPECT_EQ(unseenOpaque, 0) << "texels the camera does not see are masked";
  EXPECT_GT(seenOpaque, seen * 95 / 100) << "of " << seen << " seen texels";
  EXPECT_GT(grown, 0) << "the margin grows the islands";

  const RunResult quiet = render({at(dir, "demo.gltf"), "-o", at(dir, "view.png"), "--camera", "Camera", "--quiet"});
  ASSERT_EQ(quiet.code, 0) << quiet.command << "\n" << quiet.err;
  EXPECT_EQ(quiet.err.find("PRYN Plugin"), std::string::npos) << "--quiet hides the banner: " << quiet.err;
}

// ---- Round trip: baking an object whose material shows its own texture gives back that texture

struct RoundTripCase {
  const char* name;
  FixtureOptions options;
  int minCompared;  // texels that must take part, so that the test cannot pass on nothing
};

TEST(RoundTrip, BakeGivesBackTheTextureOnVisibleTexels) {
  const int n = 128;
  const RoundTripCase cases[] = {
      {"box", {}, n * n / 8},
      {"box under a transformed parent", {.parent = true}, n * n / 8},
      {"bumpy blob with n-gon caps", {.blob = true}, n * n / 8},
  };
  for (const RoundTripCase& c : cases) {
    const std::string dir = freshDir(std::string("roundtrip_") + (c.options.blob ? "blob" : c.options.parent ? "parent" : "box"));
    const std::string scene = writeFixture(dir, c.options, Pattern::Checker, n);
    const RunResult r = render({scene, "-o", at(dir, "bake.png"), "--camera", "Camera", "--object", c.options.blob ? "Blob" : "Box",
                          "--size", std::to_string(n) + "x" + std::to_string(n), "--passes", "coverage,visibility,weight"});
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.command << "\n" << r.err;
    // The files' own numbers: the bake's 8-bit sRGB against the texture's.
    const render::Image tex = loadStored(at(dir, "tex.png")), bake = loadStored(at(dir, "bake.png"));
    const render::Image cov = load(at(dir, "bake.coverage.png")), vis = load(at(dir, "bake.visibility.png"));
    const render::Image weight = load(at(dir, "bake.weight.png"));
    int compared = 0, worstX = -1, worstY = -1;
    float worst = 0;
    for (int y = 1; y < n - 1; ++y)
      for (int x = 1; x < n - 1; ++x) {
        // Away from seams: the texel and its neighbours are all covered and seen, the texel facing the camera.
        bool inside = px(weight, x, y, 0) == 1;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) inside = inside && px(cov, x + dx, y + dy, 0) == 1 && px(vis, x + dx, y + dy, 0) == 1;
        // An opaque texture: alpha is the share of samples that reach the texel's own surface, facing it.
        if (px(cov, x, y, 0) > 0) {
          EXPECT_EQ(px(bake, x, y, 3), px(weight, x, y, 0)) << c.name << ": alpha is the weight at " << x << "," << y;
          EXPECT_LE(px(weight, x, y, 0), px(vis, x, y, 0)) << c.name << ": at " << x << "," << y;
        }
        if (!inside) continue;
        ++compared;
        for (int k = 0; k < 3; ++k) {
          const float d = std::abs(px(bake, x, y, k) - px(tex, x, y, k));
          if (d > worst) worst = d, worstX = x, worstY = y;
        }
      }
    EXPECT_GE(compared, c.minCompared) << c.name << ": too few visible texels away from seams";
    // The same bytes: decoding to linear light and encoding back loses nothing.
    EXPECT_EQ(worst, 0.0f) << c.name << ": worst texel " << worstX << "," << worstY;
  }
}

// ---- Projection round trip: view, bake the view back with --project, view again with the bake

TEST(RoundTrip, ProjectedViewBakedAndViewedAgain) {
  const std::string dir = freshDir("projection");
  FixtureOptions o;
  const std::string scene = writeFixture(dir, o, Pattern::Smooth, 256);
  const RunResult view = render({scene, "-o", at(dir, "view.exr"), "--camera", "Camera", "--size", "320x240", "--passes", "normal"});
  ASSERT_EQ(view.code, 0) << view.command << "\n" << view.err;
  const RunResult bake = render({scene, "-o", at(dir, "bake.exr"), "--camera", "Camera", "--object", "Box", "--project",
                           at(dir, "view.exr"), "--size", "512x512", "--margin", "4"});
  ASSERT_EQ(bake.code, 0) << bake.command << "\n" << bake.err;
  o.texture = "bake.exr";
  std::string error;
  ASSERT_TRUE(scenegen::writeGltf(at(dir, "baked.gltf"), fixture(o), error)) << error;
  const RunResult again = render({at(dir, "baked.gltf"), "-o", at(dir, "again.exr"), "--camera", "Camera", "--size", "320x240"});
  ASSERT_EQ(again.code, 0) << again.command << "\n" << again.err;

  int w = 0, h = 0, nc = 0, w2 = 0, h2 = 0, nc2 = 0;
  const std::vector<float> a = loadChannels(at(dir, "view.exr"), w, h, nc);
  const std::vector<float> b = loadChannels(at(dir, "again.exr"), w2, h2, nc2);
  ASSERT_EQ(nc, 7);  // RGBA and the normal
  ASSERT_EQ(std::make_pair(w, h), std::make_pair(w2, h2));
  const auto A = [&](int x, int y, int k) { return a[(static_cast<size_t>(y) * w + x) * nc + k]; };
  const auto B = [&](int x, int y, int k) { return b[(static_cast<size_t>(y) * w + x) * nc2 + k]; };
  int compared = 0, worstX = -1, worstY = -1;
  float worst = 0;
  for (int y = 2; y < h - 2; ++y)
    for (int x = 2; x < w - 2; ++x) {
      // Away from seams: the box's UV seams are its edges, where the normal changes.
      bool inside = B(x, y, 3) == 1;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
          for (int k = 4; k < 7; ++k) inside = inside && A(x + dx, y + dy, 3) == 1 && A(x + dx, y + dy, k) == A(x, y, k);
      if (!inside) continue;
      ++compared;
      for (int k = 0; k < 3; ++k) {
        const float d = std::abs(A(x, y, k) - B(x, y, k));
        if (d > worst) worst = d, worstX = x, worstY = y;
      }
    }
  EXPECT_GE(compared, w * h / 5) << "too few pixels away from the box's edges";
  // Two bilinear resamplings of a smooth texture: within one 8-bit step.
  EXPECT_LE(worst, 0.004f) << "worst pixel " << worstX << "," << worstY;
}

// ---- The UV convention against each format's own definition of its texture coordinates

TEST(Convention, ImageRowZeroIsTheTopOfTheTextureInEveryFormat) {
  const std::string dir = freshDir("convention");
  writePng(at(dir, "quadrants.png"), 64, 64, Pattern::Quadrants);
  // A card facing the camera; its top-left corner carries UV (0, 0), the texture's first row.
  scenegen::Scene s;
  scenegen::Mesh card;
  card.points = {{-1, 1, 0}, {-1, -1, 0}, {1, -1, 0}, {1, 1, 0}};
  card.uvs = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  card.faces = {{0, 1, 2, 3}};
  card.faceUvs = {{0, 1, 2, 3}};
  card.material = 0;
  s.meshes = {card};
  s.materials = {{"Quadrants", {1, 1, 1, 1}, "quadrants.png"}};
  s.cameras = {{0.8, 1.0}};
  s.addNode({"Card", Matrix64{}, 0, -1, {}});
  s.addNode({"Camera", scenegen::lookAt({0, 0, 4}, {0, 0, 0}, {0, 1, 0}), -1, 0, {}});
  scenegen::Scene camera;
  camera.cameras = s.cameras;
  camera.addNode(s.nodes[1]);
  std::string error;
  ASSERT_TRUE(scenegen::writeGltf(at(dir, "card.gltf"), s, error)) << error;
  ASSERT_TRUE(scenegen::writeGltf(at(dir, "card.glb"), s, error)) << error;
  ASSERT_TRUE(scenegen::writeObj(at(dir, "card.obj"), s, error)) << error;
  ASSERT_TRUE(scenegen::writeDae(at(dir, "card.dae"), s, error)) << error;
  ASSERT_TRUE(scenegen::writeGltf(at(dir, "camera.gltf"), camera, error)) << error;
  // FBX as assimp writes it (ASCII; it keeps no camera).
  ASSERT_TRUE(convert(at(dir, "card.gltf"), "fbxa", at(dir, "card.fbx")));

  const struct {
    int x, y;  // a view pixel inside one quadrant of the card
    float r, g, b;
  } probes[] = {{22, 22, 1, 0, 0}, {42, 22, 0, 1, 0}, {22, 42, 0, 0, 1}, {42, 42, 1, 1, 1}};
  for (const std::vector<std::string>& files :
       {std::vector<std::string>{at(dir, "card.gltf")}, {at(dir, "card.glb")}, {at(dir, "card.dae")},
        {at(dir, "card.obj"), at(dir, "camera.gltf")}, {at(dir, "card.fbx"), at(dir, "camera.gltf")}}) {
    std::vector<std::string> view = files, bake = files;
    for (const char* a : {"-o", "", "--camera", "Camera", "--size", "64x64"}) view.push_back(a);
    view[files.size() + 1] = at(dir, "view.png");
    const RunResult v = render(view);
    ASSERT_EQ(v.code, 0) << v.command << "\n" << v.err;
    for (const char* a : {"-o", "", "--camera", "Camera", "--object", "Card", "--size", "64x64", "--passes", "position"})
      bake.push_back(a);
    bake[files.size() + 1] = at(dir, "bake.exr");
    const RunResult b = render(bake);
    ASSERT_EQ(b.code, 0) << b.command << "\n" << b.err;
    const render::Image image = load(at(dir, "view.png"));
    int w, h, nc;
    const std::vector<float> baked = loadChannels(at(dir, "bake.exr"), w, h, nc);
    const std::vector<std::string> names = channels(at(dir, "bake.exr"));
    const size_t px0 = std::find(names.begin(), names.end(), "position.X") - names.begin();
    const size_t py0 = std::find(names.begin(), names.end(), "position.Y") - names.begin();
    ASSERT_LT(py0, names.size());
    for (const auto& p : probes) {
      EXPECT_EQ(px(image, p.x, p.y, 0), p.r) << files[0] << ": view pixel " << p.x << "," << p.y;
      EXPECT_EQ(px(image, p.x, p.y, 1), p.g) << files[0] << ": view pixel " << p.x << "," << p.y;
      EXPECT_EQ(px(image, p.x, p.y, 2), p.b) << files[0] << ": view pixel " << p.x << "," << p.y;
      // A bake texel lies where the card carries its UV: u runs left to right, v top to bottom.
      const int tx = p.x < 32 ? 16 : 48, ty = p.y < 32 ? 16 : 48;
      const size_t i = (static_cast<size_t>(ty) * w + tx) * nc;
      EXPECT_NEAR(baked[i + px0], -1 + 2 * (tx + 0.5) / 64, 1e-5) << files[0] << ": texel " << tx << "," << ty;
      EXPECT_NEAR(baked[i + py0], 1 - 2 * (ty + 0.5) / 64, 1e-5) << files[0] << ": texel " << tx << "," << ty;
    }
  }
}

// ---- One scene in several forms gives one bake

// Bakes a scene given as one or more files into EXR and returns the pixels (RGBA, coverage, visibility).
std::vector<float> bakeOf(const std::vector<std::string>& files, const std::string& out, const std::string& object) {
  std::vector<std::string> args = files;
  for (const char* a : {"-o", "", "--camera", "Camera", "--object", "", "--size", "96x96", "--passes", "coverage,visibility"})
    args.push_back(a);
  args[files.size() + 1] = out;
  args[files.size() + 5] = object;
  const RunResult r = render(args);
  EXPECT_EQ(r.code, 0) << r.command << "\n" << r.err;
  int w, h, nc;
  std::vector<float> pixels = loadChannels(out, w, h, nc);
  EXPECT_EQ(nc, 6) << out;
  return pixels;
}

struct Difference {
  size_t texels = 0, differing = 0, covered = 0, visible = 0;
  float worst = 0;
};

Difference compare(const std::vector<float>& a, const std::vector<float>& b, float tolerance) {
  Difference d;
  if (a.size() != b.size()) return d;
  d.texels = a.size() / 6;
  for (size_t i = 0; i < d.texels; ++i) {
    float m = 0;
    for (size_t k = 0; k < 6; ++k) m = std::max(m, std::abs(a[i * 6 + k] - b[i * 6 + k]));
    d.worst = std::max(d.worst, m);
    d.differing += m > tolerance;
    d.covered += a[i * 6 + 4] > 0;
    d.visible += a[i * 6 + 5] > 0;
  }
  return d;
}

TEST(Formats, OneSceneInEveryFormatGivesOneBake) {
  const std::string dir = freshDir("formats");
  FixtureOptions o;
  o.blob = true;
  writePng(at(dir, o.texture), 64, 64, Pattern::Checker);
  const scenegen::Scene scene = fixture(o);
  std::string error;
  ASSERT_TRUE(scenegen::writeGltf(at(dir, "blob.gltf"), scene, error)) << error;
  ASSERT_TRUE(scenegen::writeGltf(at(dir, "blob.glb"), scene, error)) << error;
  ASSERT_TRUE(scenegen::writeObj(at(dir, "blob.obj"), scene, error)) << error;
  ASSERT_TRUE(scenegen::writeDae(at(dir, "blob.dae"), scene, error)) << error;
  ASSERT_TRUE(convert(at(dir, "blob.obj"), "fbxa", at(dir, "blob.fbx")));
  ASSERT_TRUE(scenegen::writeGltf(at(dir, "camera.gltf"), cameraOnly(o), error)) << error;

  const auto gltf = bakeOf({at(dir, "blob.gltf")}, at(dir, "gltf.exr"), "Blob");
  const auto glb = bakeOf({at(dir, "blob.glb")}, at(dir, "glb.exr"), "Blob");
  // OBJ has no cameras: the camera comes from a second file, merged into the scene.
  const auto obj = bakeOf({at(dir, "blob.obj"), at(dir, "camera.gltf")}, at(dir, "obj.exr"), "Blob");
  const auto dae = bakeOf({at(dir, "blob.dae")}, at(dir, "dae.exr"), "Blob");
  const auto fbx = bakeOf({at(dir, "blob.fbx"), at(dir, "camera.gltf")}, at(dir, "fbx.exr"), "Blob");

  // The binary form holds the same bytes, its texture embedded: the same bake to the bit.
  const Difference embedded = compare(gltf, glb, 0);
  EXPECT_EQ(embedded.differing, 0u) << "glb against gltf, worst " << embedded.worst;
  EXPECT_GT(embedded.covered, embedded.texels / 2);
  EXPECT_GT(embedded.visible, embedded.texels / 8);
  // OBJ and COLLADA store text, flip v and keep the quads and n-gons that glTF gets as triangle
  // fans: the numbers differ in their last bits, which moves a few texels on a visibility boundary.
  for (const auto& [name, other] : {std::pair{"obj", &obj}, std::pair{"dae", &dae}, std::pair{"fbx", &fbx}}) {
    const Difference text = compare(gltf, *other, 1e-3f);
    EXPECT_LE(text.differing, text.texels / 200) << name << " against gltf, worst " << text.worst;
    EXPECT_GT(text.texels, 0u) << name;
  }
}

TEST(Hierarchy, ObjectUnderATransformedParentBakesAsIfFlattened) {
  const std::string dir = freshDir("hierarchy");
  FixtureOptions nested;
  nested.parent = true;
  FixtureOptions flat;
  flat.flatten = true;
  writePng(at(dir, "tex.png"), 64, 64, Pattern::Checker);
  std::string error;
  ASSERT_TRUE(scenegen::writeGltf(at(dir, "nested.gltf"), fixture(nested), error)) << error;
  ASSERT_TRUE(scenegen::writeGltf(at(dir, "flat.gltf"), fixture(flat), error)) << error;
  const auto a = bakeOf({at(dir, "nested.gltf")}, at(dir, "nested.exr"), "Box");
  const auto b = bakeOf({at(dir, "flat.gltf")}, at(dir, "flat.exr"), "Box");
  const Difference d = compare(a, b, 1e-3f);
  EXPECT_LE(d.differing, d.texels / 200) << "worst " << d.worst;
  EXPECT_GT(d.visible, d.texels / 8);
}

// ---- The camera as the file defines it: position, orientation, field of view, aspect

TEST(Camera, MarkerLandsWhereTheFilesCameraProjectsIt) {
  struct Case {
    const char* format;
    double yfov, aspect;
    int width, height;
    double x, y;  // the marker's position, 5 units in front of the camera
  };
  const Case cases[] = {
      {"gltf", 0.5, 4.0 / 3.0, 400, 300, 0.8, 0.5},
      {"gltf", 0.9, 0.0, 300, 300, -1.2, -1.0},  // no aspect in the file: the image's is used
      {"gltf", 0.7, 2.0, 400, 200, 2.0, -0.6},
      {"dae", 0.5, 4.0 / 3.0, 400, 300, 0.8, 0.5},  // COLLADA gets the horizontal angle
      {"dae", 0.7, 2.0, 400, 200, -2.0, 0.6},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string dir = freshDir(std::string("camera") += std::to_string(i++));
    scenegen::Scene s;
    scenegen::Mesh marker;
    const double r = 0.04;
    marker.points = {{c.x - r, c.y - r, -5}, {c.x + r, c.y - r, -5}, {c.x + r, c.y + r, -5}, {c.x - r, c.y + r, -5}};
    marker.faces = {{0, 1, 2, 3}};
    s.meshes = {marker};
    s.cameras = {{c.yfov, c.aspect}};
    // The camera sits under a moved parent: the marker moves with it.
    const int32_t rig = s.addNode({"Rig", scenegen::transform({5, -3, 2}, {0, 0, 0}, {1, 1, 1}), -1, -1, {}});
    s.addNode({"Marker", Matrix64{}, 0, -1, {}}, rig);
    s.addNode({"Camera", scenegen::lookAt({0, 0, 0}, {0, 0, -1}, {0, 1, 0}), -1, 0, {}}, rig);
    std::string error;
    const std::string file = at(dir, std::string("marker.") + c.format);
    ASSERT_TRUE(std::string(c.format) == "dae" ? scenegen::writeDae(file, s, error) : scenegen::writeGltf(file, s, error)) << error;
    const RunResult run = render({file, "-o", at(dir, "view.exr"), "--camera", "Camera", "--size",
                            std::to_string(c.width) + "x" + std::to_string(c.height), "--samples", "16"});
    ASSERT_EQ(run.code, 0) << run.command << "\n" << run.err;
    const render::Image im = load(at(dir, "view.exr"));
    double sum = 0, sx = 0, sy = 0;
    for (int y = 0; y < im.height; ++y)
      for (int x = 0; x < im.width; ++x) {
        const double a = px(im, x, y, 3);
        sum += a;
        sx += a * (x + 0.5);
        sy += a * (y + 0.5);
      }
    ASSERT_GT(sum, 1.0) << c.format << ": marker not seen: yfov " << c.yfov << " aspect " << c.aspect;
    const double tanY = std::tan(c.yfov / 2);
    const double tanX = tanY * (c.aspect > 0 ? c.aspect : static_cast<double>(c.width) / c.height);
    const double wantX = (0.5 + c.x / (5 * 2 * tanX)) * c.width, wantY = (0.5 - c.y / (5 * 2 * tanY)) * c.height;
    EXPECT_NEAR(sx / sum, wantX, 0.25) << c.format << ": yfov " << c.yfov << " aspect " << c.aspect;
    EXPECT_NEAR(sy / sum, wantY, 0.25) << c.format << ": yfov " << c.yfov << " aspect " << c.aspect;
  }
}

// ---- Passes and output formats

TEST(Passes, ChannelsTypesAndAgreement) {
  const std::string dir = freshDir("passes");
  const std::string scene = writeFixture(dir, {}, Pattern::Checker, 64);
  const std::vector<std::string> bake = {scene, "--camera", "Camera", "--object", "Box", "--size", "64x64"};
  const auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = bake;
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = render(args);
    EXPECT_EQ(r.code, 0) << r.command << "\n" << r.err;
  };
  run({"-o", at(dir, "all.exr"), "--passes", "direction,normal,position,weight,facing,visibility,coverage"});
  // OpenEXR keeps channels sorted by name (after RGBA, as OpenImageIO reads them): look them up by name.
  const std::vector<std::string> names = channels(at(dir, "all.exr"));
  const std::vector<std::string> want = {"R", "G", "B", "A", "coverage", "visibility", "facing", "weight", "position.X", "position.Y",
                                         "position.Z", "normal.X", "normal.Y", "normal.Z", "direction.X", "direction.Y",
                                         "direction.Z"};
  std::map<std::string, size_t> ch;
  for (size_t i = 0; i < names.size(); ++i) ch[names[i]] = i;
  ASSERT_EQ(names.size(), want.size());
  for (const std::string& n : want) ASSERT_EQ(ch.count(n), 1u) << "channel " << n << " missing";
  run({"-o", at(dir, "deep.png"), "--bits", "16", "--passes", "coverage,position"});
  std::string type;
  channels(at(dir, "deep.png"), &type);
  EXPECT_EQ(type, "uint16");
  channels(at(dir, "deep.coverage.png"), &type);
  EXPECT_EQ(type, "uint16");
  channels(at(dir, "deep.position.exr"), &type);
  EXPECT_EQ(type, "float") << "a float pass goes beside a PNG as OpenEXR";
  run({"-o", at(dir, "float.tif"), "--bits", "32", "--passes", "normal"});
  channels(at(dir, "float.normal.tif"), &type);
  EXPECT_EQ(type, "float");
  EXPECT_TRUE(filesContaining(dir, ".tmp").empty()) << "temporary files left behind";

  // The direction is the lens's ray: from the camera to the hit where the hit is the aimed-at point.
  int w, h, nc;
  const std::vector<float> p = loadChannels(at(dir, "all.exr"), w, h, nc);
  const Vector64 eye{2.4, 1.9, 2.8};
  int checked = 0;
  for (int i = 0; i < w * h; ++i) {
    const auto q = [&](const char* name) { return p[static_cast<size_t>(i) * nc + ch[name]]; };
    const Vector64 position{q("position.X"), q("position.Y"), q("position.Z")};
    const Vector64 normal{q("normal.X"), q("normal.Y"), q("normal.Z")};
    const Vector64 direction{q("direction.X"), q("direction.Y"), q("direction.Z")};
    if (q("coverage") > 0) {
      EXPECT_EQ(q("A"), q("weight")) << "an opaque texture: alpha is the weight, texel " << i;
    }
    if (q("visibility") != 1) continue;
    ++checked;
    Vector64 d = position - eye;
    d.Normalize();
    EXPECT_NEAR(Dot(d, direction), 1.0, 1e-5) << "texel " << i;
    EXPECT_GT(q("facing"), 0) << "a seen texel faces the camera, texel " << i;
    EXPECT_NEAR(q("facing"), -Dot(normal, direction), 1e-5) << "texel " << i;
  }
  EXPECT_GT(checked, w * h / 8);
}

// ---- Broken geometry renders without a fault

TEST(Robustness, BrokenGeometryBakesWithoutAFault) {
  const std::string dir = freshDir("broken");
  std::string error;
  ASSERT_TRUE(scenegen::writeGltf(at(dir, "camera.gltf"), cameraOnly({}), error)) << error;
  // Faces with UV islands of their own: one on a point beyond single precision, one with NaN UVs
  // (which assimp reads as 0); then a degenerate quad, a 7-gon and a line. Beside it "Spoiled", a face
  // on a NaN point: left out of tracing, and refused as the object to bake.
  std::ofstream(at(dir, "broken.obj")) << "o Broken\n"
                                          "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv nan 0.5 0\nv 1e30 0 0\n"
                                          "vt 0 0\nvt 0.5 0\nvt 0.5 0.5\nvt 0 0.5\n"
                                          "vt 0.6 0\nvt 1 0\nvt 1 0.4\nvt 0.6 0.6\nvt 1 0.6\nvt 1 1\nvt nan nan\n"
                                          "f 1/1 2/2 3/3 4/4\nf 2/8 6/9 3/10\nf 1/11 2/11 3/11\n"
                                          "f 1/1 1/1 1/1 2/2\nf 1/1 2/2 3/3 4/4 1/1 2/2 3/3\nf 1/1 2/2\n"
                                          "o Spoiled\nf 1/5 5/6 3/7\n";
  for (const char* passes : {"coverage,visibility,facing,position,normal", "direction"}) {
    const RunResult r = render({at(dir, "broken.obj"), at(dir, "camera.gltf"), "-o", at(dir, "bake.exr"), "--camera",
                                "Camera", "--object", "Broken", "--size", "64x64", "--passes", passes});
    EXPECT_EQ(r.code, 0) << r.command << "\n" << r.err;
    EXPECT_NE(r.err.find("1 polygon of \"Spoiled\" with points or UV coordinates that are not finite"), std::string::npos) << r.err;
  }
  const RunResult spoiled = render({at(dir, "broken.obj"), at(dir, "camera.gltf"), "-o", at(dir, "spoiled.exr"), "--camera",
                                    "Camera", "--object", "Spoiled", "--size", "64x64"});
  EXPECT_EQ(spoiled.code, 3) << spoiled.command << "\n" << spoiled.err;
  EXPECT_NE(spoiled.err.find("object \"Spoiled\" has data that is not finite (NaN or infinite): 1 point; it cannot be baked"),
            std::string::npos) << spoiled.err;
  const RunResult view = render({at(dir, "broken.obj"), at(dir, "camera.gltf"), "-o", at(dir, "view.png"), "--camera", "Camera"});
  EXPECT_EQ(view.code, 0) << view.command << "\n" << view.err;

  // A texture that is not there: a warning that names it, and the material's colour alone.
  FixtureOptions o;
  o.texture = "missing.png";
  ASSERT_TRUE(scenegen::writeGltf(at(dir, "untextured.gltf"), fixture(o), error)) << error;
  const RunResult bare = render({at(dir, "untextured.gltf"), "-o", at(dir, "bare.png"), "--camera", "Camera", "--object", "Box"});
  EXPECT_EQ(bare.code, 0) << bare.command << "\n" << bare.err;
  EXPECT_NE(bare.err.find("warning"), std::string::npos) << bare.err;
  EXPECT_NE(bare.err.find("missing.png"), std::string::npos) << bare.err;
}

// ---- Errors the user can cause: a clear message, an exit code, no output

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;  // after the scene; "{dir}" is replaced
  int code;
  std::vector<std::string> messages;
  std::string scene = "scene.gltf";
};

TEST(Errors, ClearMessageAndExitCode) {
  const std::string dir = freshDir("errors");
  writeFixture(dir, {}, Pattern::Checker, 16);
  FixtureOptions bare;
  bare.uvs = false;
  std::string error;
  ASSERT_TRUE(scenegen::writeGltf(at(dir, "nouv.gltf"), fixture(bare), error)) << error;
  std::ofstream(at(dir, "garbage.gltf")) << "this is not a scene";
  std::ofstream(at(dir, "notes.txt")) << "neither is this";
  std::ofstream(at(dir, "file")) << "a file where a directory should be";
  // A material statement before the first newmtl (the importer would crash on it).
  std::ofstream(at(dir, "badmtl.obj")) << "mtllib badmtl.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
  std::ofstream(at(dir, "badmtl.mtl")) << "# textures\nmap_Kd x.png\nnewmtl m\n";
  const std::string out = at(dir, "out.png");
  const ErrorCase cases[] = {
      {"missing scene", {"-o", out, "--camera", "Camera"}, 3, {"missing.gltf", "no such file"}, "missing.gltf"},
      {"unreadable scene", {"-o", out, "--camera", "Camera"}, 3, {"garbage.gltf", "cannot be imported"}, "garbage.gltf"},
      {"unsupported scene", {"-o", out, "--camera", "Camera"}, 3, {"notes.txt", "cannot be imported"}, "notes.txt"},
      {"material before newmtl", {"-o", out, "--camera", "Camera"}, 3,
       {"badmtl.mtl:2:", "before the first newmtl"}, "badmtl.obj"},
      {"unknown camera", {"-o", out, "--camera", "Cam"}, 3, {"no camera named \"Cam\"", "its cameras are: \"Camera\""}},
      {"unknown object", {"-o", out, "--camera", "Camera", "--object", "Bx"}, 3,
       {"no polygon object named \"Bx\"", "its polygon objects are: \"Box\""}},
      {"object that is a camera", {"-o", out, "--camera", "Camera", "--object", "Camera"}, 3,
       {"\"Camera\" is a camera, not a polygon object"}},
      {"object without UVs", {"-o", out, "--camera", "Camera", "--object", "Box"}, 3,
       {"ZozevarareRavIrer: Polyobject has no uvw tag", "object \"Box\" has no UV coordinates"}, "nouv.gltf"},
      {"size zero", {"-o", out, "--camera", "Camera", "--size", "0x16"}, 2, {"--size 0x16"}},
      {"size malformed", {"-o", out, "--camera", "Camera", "--size", "big"}, 2, {"--size \"big\"", "WIDTHxHEIGHT"}},
      {"samples zero", {"-o", out, "--camera", "Camera", "--samples", "0"}, 2, {"--samples"}},
      {"samples not a number", {"-o", out, "--camera", "Camera", "--samples", "many"}, 2, {"--samples"}},
      {"unknown pass", {"-o", out, "--camera", "Camera", "--passes", "depth"}, 2, {"unknown pass \"depth\""}},
      {"direction with samples", {"-o", out, "--camera", "Camera", "--object", "Box", "--samples", "4", "--passes", "direction"},
       2, {"direction needs --samples 1"}},
      {"falloff malformed", {"-o", out, "--camera", "Camera", "--object", "Box", "--falloff", "60"}, 2, {"--falloff \"60\"", "START,END"}},
      {"falloff out of order", {"-o", out, "--camera", "Camera", "--object", "Box", "--falloff", "80,60"}, 2,
       {"--falloff 80,60", "0 <= START <= END <= 90"}},
      {"falloff without object", {"-o", out, "--camera", "Camera", "--falloff", "60,80"}, 2, {"--falloff needs --object"}},
      {"falloff with occlusion ignored", {"-o", out, "--camera", "Camera", "--object", "Box", "--occlusion", "ignore", "--falloff", "60,80"},
       2, {"--falloff needs --occlusion mask"}},
      {"occlusion unknown", {"-o", out, "--camera", "Camera", "--object", "Box", "--occlusion", "hide"}, 2, {"--occlusion", "hide"}},
      {"occlusion without object", {"-o", out, "--camera", "Camera", "--occlusion", "ignore"}, 2, {"--occlusion needs --object"}},
      {"weight without object", {"-o", out, "--camera", "Camera", "--passes", "weight"}, 2, {"--passes weight needs --object"}},
      {"model without object", {"-o", out, "--camera", "Camera", "--export-model", at(dir, "m.glb")}, 2, {"--export-model needs --object"}},
      {"model not glb", {"-o", out, "--camera", "Camera", "--object", "Box", "--export-model", at(dir, "m.gltf")}, 2,
       {"m.gltf", "NAME.glb"}},
      {"model directory missing", {"-o", out, "--camera", "Camera", "--object", "Box", "--export-model", at(dir, "nowhere/m.glb")}, 5,
       {"nowhere", "does not exist"}},
      {"output format", {"-o", at(dir, "out.jpg"), "--camera", "Camera"}, 2, {"out.jpg", "unsupported output format"}},
      {"output directory missing", {"-o", at(dir, "nowhere/out.png"), "--camera", "Camera"}, 5, {"does not exist"}},
      {"output under a file", {"-o", at(dir, "file/out.png"), "--camera", "Camera"}, 5, {"file/out.png", "is a file, not a directory"}},
      {"output is a directory", {"-o", dir, "--camera", "Camera"}, 2, {"unsupported output format"}},
      {"bits the format lacks", {"-o", out, "--camera", "Camera", "--bits", "32"}, 2, {"--bits 32", "8 or 16-bit"}},
      {"module missing", {"-o", out, "--camera", "Camera", "--module", at(dir, "none.so")}, 4, {"none.so", "cannot be loaded"}},
      {"module not a module", {"-o", out, "--camera", "Camera", "--module", at(dir, "notes.txt")}, 4, {"notes.txt"}},
  };
  for (const ErrorCase& c : cases) {
    std::vector<std::string> args = {at(dir, c.scene)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = render(args);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.command << "\n" << r.err;
    for (const std::string& m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << c.name << ": expected \"" << m << "\" in:\n" << r.err;
    EXPECT_FALSE(exists(out)) << c.name << ": an output was written";
    EXPECT_TRUE(filesContaining(dir, ".tmp").empty()) << c.name << ": temporary files left behind";
  }
}

}  // namespace
}  // namespace pryn::e2e
