// Unit tests of the scene layer's pieces: the fan split of n-gons, the pinhole camera, UV areas
// per UDIM tile, and the host's object tree at depths beyond the call stack.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "camera.h"
#include "scene_import.h"
#include "udim.h"
#include "uv_tiles.h"

namespace pryn::render {
namespace {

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


TEST(Pinhole, AxesAndRoundTrip) {
  // A camera at (1, 2, 3) looking along -z, y up, x to the right (as glTF cameras do).
  Matrix64 m;
  m.off = {1, 2, 3};
  m.v1 = {2, 0, 0};  // scale is removed
  m.v2 = {0, 1, 0};
  m.v3 = {0, 0, -1};
  FieldOfView lens;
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
    FieldOfView lens;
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
  // A triangle spread over more tile rows than are measured is counted apart, not as outside the range.
  const UvTileAreas spread = uvTileAreas(quad, {square(0.25, -99.5, 100)});
  EXPECT_EQ(spread.spanningTriangles, 2);
  EXPECT_NEAR(spread.spanning, 100 * 100, 1e-6);
  EXPECT_EQ(spread.outsideUdim, 0.0);
  EXPECT_TRUE(spread.tiles.empty());
  // Each tile lands on the unit square, exactly.
  std::vector<UVWStruct> uv = {square(3.25f, -2.0f + 0.125f, 0.5)};
  shiftToTile(uv, 1024);
  EXPECT_EQ(uv[0].a.x, 0.25);
  EXPECT_EQ(uv[0].a.y, 0.125);
  EXPECT_EQ(tilePath("out/bake.<UDIM>.exr", 1024), "out/bake.1024.exr");
}

// A chain of objects far deeper than recursion would survive: each walk of the host's tree keeps its
// own stack, and the chain is destroyed without nesting.
TEST(HostTree, DeepChainsWalkCopyAndDestroy) {
  for (const size_t depth : {size_t{1}, size_t{2}, size_t{200000}}) {
    auto doc = std::make_unique<host::Document>();
    host::Object* parent = nullptr;
    Matrix64 step;
    step.off = {1, 0, 0};
    for (size_t i = 0; i < depth; ++i) {
      std::string name = "N";  // built piece by piece: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string
      name += std::to_string(i);
      auto object = std::make_unique<host::Object>(C4D_OBJECT_NULL, name);
      object->local = step;
      parent = &doc->addObject(std::move(object), parent);
    }
    const host::Object& leaf = *parent;
    EXPECT_EQ(leaf.global().off.x, static_cast<double>(depth)) << depth << " levels";
    const std::vector<host::Object*> all = doc->allObjects();
    ASSERT_EQ(all.size(), depth) << depth << " levels";
    EXPECT_EQ(all.front()->name, "N0") << depth << " levels";
    EXPECT_EQ(all.back(), &leaf) << depth << " levels: parents before children";
    EXPECT_EQ(doc->find(leaf.uid), &leaf) << depth << " levels";
    EXPECT_EQ(leaf.doc, doc.get()) << depth << " levels";
    std::unique_ptr<host::Object> copy = doc->objects.front()->clone();
    const host::Object* last = copy.get();
    size_t levels = 1;
    for (; !last->children.empty(); ++levels) last = last->children.front().get();
    EXPECT_EQ(levels, depth) << depth << " levels: the copy is as deep";
    EXPECT_EQ(last->name, leaf.name) << depth << " levels";
    EXPECT_EQ(last->global().off.x, static_cast<double>(depth)) << depth << " levels";
    // Moving the chain into another document tells every object of it.
    auto other = std::make_unique<host::Document>();
    host::Object& moved = other->addObject(std::move(copy));
    EXPECT_EQ(last->doc, other.get()) << depth << " levels";
    EXPECT_EQ(moved.doc, other.get()) << depth << " levels";
    doc.reset();
    other.reset();
  }
}

// A branching tree: the walks keep the children's order.
TEST(HostTree, ChildrenInTheirOrder) {
  host::Document doc;
  host::Object& root = doc.addObject(std::make_unique<host::Object>(C4D_OBJECT_NULL, "R"));
  host::Object& a = doc.addObject(std::make_unique<host::Object>(C4D_OBJECT_NULL, "A"), &root);
  doc.addObject(std::make_unique<host::Object>(C4D_OBJECT_NULL, "A1"), &a);
  doc.addObject(std::make_unique<host::Object>(C4D_OBJECT_NULL, "A2"), &a);
  doc.addObject(std::make_unique<host::Object>(C4D_OBJECT_NULL, "B"), &root);
  doc.addObject(std::make_unique<host::Object>(C4D_OBJECT_NULL, "S"));
  std::string names;
  for (const host::Object* o : doc.allObjects()) names += o->name + " ";
  EXPECT_EQ(names, "R A A1 A2 B S ");
  std::string copied;
  const std::unique_ptr<host::Object> copy = root.clone();
  std::vector<const host::Object*> stack = {copy.get()};
  while (!stack.empty()) {
    const host::Object* o = stack.back();
    stack.pop_back();
    copied += o->name + " ";
    for (auto c = o->children.rbegin(); c != o->children.rend(); ++c) stack.push_back(c->get());
  }
  EXPECT_EQ(copied, "R A A1 A2 B ");
}

}  // namespace
}  // namespace pryn::render
