// Quadtree: splitting, classification tie rules, queries and reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "Quadtree.h"
#include "QuadtreeElement.h"
#include "c4d_types.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Ids = std::vector<int32_t>;

UVWStruct tri(double ax, double ay, double bx, double by, double cx, double cy) {
  UVWStruct u{};
  u.a = {ax, ay, 0};
  u.b = {bx, by, 0};
  u.c = {cx, cy, 0};
  u.d = u.c;  // a triangle repeats its third corner
  return u;
}

// Small triangle around (x, y), well inside any cell of side 1/16.
UVWStruct small(double x, double y) { return tri(x - 0.01, y - 0.01, x + 0.01, y - 0.01, x, y + 0.01); }

std::string str(const Vector64& v) {
  std::ostringstream s;
  s << std::setprecision(17) << "(" << v.x << ", " << v.y << ", " << v.z << ")";
  return s.str();
}

std::string str(const UVWStruct& u) { return str(u.a) + " " + str(u.b) + " " + str(u.c) + " d=" + str(u.d); }

Ids indices(const std::vector<QuadtreeElement>& v) {
  Ids out;
  for (const QuadtreeElement& e : v) out.push_back(e.polygonIndex);
  return out;
}

Ids all(const Quadtree& t) {
  std::vector<QuadtreeElement> out;
  t.retrieveAll(&out);
  return indices(out);
}

Ids at(const Quadtree& t, double x, double y) {
  std::vector<QuadtreeElement> out;
  t.retrieve(&out, {x, y, 0});
  return indices(out);
}

int32_t depth(const Quadtree& t) {
  int32_t d = t.getLevel();
  for (const auto& c : t.getChildren()) d = std::max(d, depth(*c));
  return d;
}

void expectSameFields(const QuadtreeElement& got, const QuadtreeElement& want) {
  EXPECT_EQ(got.polygonIndex, want.polygonIndex);
  const Vector64* g[4] = {&got.uvw.a, &got.uvw.b, &got.uvw.c, &got.uvw.d};
  const Vector64* w[4] = {&want.uvw.a, &want.uvw.b, &want.uvw.c, &want.uvw.d};
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(*g[i] == *w[i]) << "corner " << i + 1 << ": " << str(*g[i]) << " vs " << str(*w[i]);
}

// ---- Elements ----

TEST(QuadtreeElement, KeepsIndexAndAllCornersThroughTheTree) {
  UVWStruct u = tri(0.1, 0.2, 0.3, 0.4, 0.5, 0.6);
  u.a.z = 7.5;
  u.d = {-3.0, 9.0, kInf};  // carried along, never read by the tree
  for (int32_t index : {0, -1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
    SCOPED_TRACE(::testing::Message() << "index " << index);
    const QuadtreeElement e(index, u);
    Quadtree t(0, 0, 0, 1, 1);
    t.insert(e);
    std::vector<QuadtreeElement> out;
    t.retrieve(&out, {0.9, 0.9, 0});
    ASSERT_EQ(out.size(), 1u);
    expectSameFields(out[0], e);
  }
}

// Corner 4 and every z are noise to the classification, even when they would land elsewhere or are NaN.
TEST(QuadtreeElement, Corner4AndZDoNotAffectClassification) {
  const Quadtree root(0, 0, 0, 1, 1);
  const UVWStruct bases[] = {small(0.2, 0.2), small(0.7, 0.2), tri(0.4, 0.1, 0.6, 0.1, 0.5, 0.3),
                             tri(0.5, 0.5, 0.3, 0.7, 0.2, 0.8), tri(0.1, 0.1, 0.9, 0.1, 0.1, 0.9)};
  const Vector64 fourth[] = {{0.9, 0.9, 0}, {kNaN, kNaN, kNaN}, {-5, 5, 1}};
  for (const UVWStruct& base : bases) {
    for (const Vector64& d : fourth) {
      UVWStruct noisy = base;
      noisy.d = d;
      noisy.a.z = kNaN;
      noisy.b.z = 2.0;
      noisy.c.z = -kInf;
      SCOPED_TRACE("base " + str(base) + " noisy " + str(noisy));
      EXPECT_EQ(root.getMultyIndex(noisy), root.getMultyIndex(base));
    }
  }
}

// ---- Polygon and point classification ----

struct PolyCase {
  UVWStruct uvw;
  Ids want;
};

TEST(QuadtreeClassify, PolygonsAtRoot) {
  const double up = std::nextafter(0.5, 1.0);
  const double down = std::nextafter(0.5, 0.0);
  const PolyCase cases[] = {
      {small(0.15, 0.15), {0}},
      {small(0.65, 0.65), {3}},
      {small(0.7, 0.2), {1}},
      {small(0.2, 0.7), {2}},
      {tri(0.4, 0.1, 0.6, 0.1, 0.5, 0.3), {0, 1}},  // crosses u = 0.5 below v = 0.5
      {tri(0.4, 0.7, 0.6, 0.7, 0.5, 0.9), {2, 3}},
      {tri(0.1, 0.4, 0.3, 0.4, 0.5, 0.6), {2, 0}},  // crosses v = 0.5, u at most 0.5
      {tri(0.7, 0.4, 0.9, 0.4, 0.8, 0.6), {3, 1}},
      {tri(0.4, 0.4, 0.6, 0.4, 0.5, 0.6), {0, 1, 2, 3}},
      // Vertical line: a corner on it counts as low x.
      {tri(0.5, 0.2, 0.3, 0.1, 0.3, 0.3), {0}},
      {tri(0.5, 0.7, 0.3, 0.6, 0.3, 0.8), {2}},
      {tri(0.5, 0.1, 0.5, 0.2, 0.5, 0.3), {0}},       // degenerate, all on the line
      {tri(0.5, 0.2, 0.7, 0.1, 0.7, 0.3), {0, 1}},    // on the line and beyond: straddles
      {tri(up, 0.2, 0.7, 0.1, 0.7, 0.3), {1}},        // just past the line
      // Horizontal line: a corner on it counts as high y.
      {tri(0.2, 0.5, 0.1, 0.7, 0.3, 0.7), {2}},
      {tri(0.7, 0.5, 0.6, 0.7, 0.8, 0.7), {3}},
      {tri(0.2, 0.5, 0.1, 0.3, 0.3, 0.3), {2, 0}},    // on the line and below: straddles
      {tri(0.2, down, 0.1, 0.3, 0.3, 0.3), {0}},      // just below the line
      // Both lines through the centre.
      {tri(0.5, 0.5, 0.3, 0.7, 0.2, 0.9), {2}},
      {tri(0.5, 0.5, 0.7, 0.7, 0.8, 0.9), {2, 3}},
      {tri(0.5, 0.5, 0.3, 0.3, 0.2, 0.1), {2, 0}},
      {tri(0.5, 0.5, 0.7, 0.3, 0.8, 0.1), {0, 1, 2, 3}},
      // Outside the square: border quadrants, nothing rejected.
      {tri(-0.5, 0.1, -0.2, 0.1, -0.3, 0.2), {0}},
      {tri(0.1, 1.5, 0.2, 1.2, 0.3, 2.0), {2}},
      {tri(1.5, -0.5, 2.0, -0.5, 1.7, -0.1), {1}},
      {tri(-1, -1, 3, -1, -1, 3), {0, 1, 2, 3}},
      {tri(-kInf, 0.1, 0.2, 0.1, 0.1, 0.2), {0}},
      // NaN makes its axis straddle.
      {tri(kNaN, 0.1, 0.2, 0.1, 0.1, 0.2), {0, 1}},
      {tri(kNaN, 0.7, 0.2, 0.7, 0.1, 0.8), {2, 3}},
      {tri(0.7, kNaN, 0.8, 0.7, 0.9, 0.8), {3, 1}},
      {tri(0.1, 0.1, 0.2, kNaN, 0.1, 0.2), {2, 0}},
      {tri(kNaN, kNaN, 0.2, 0.1, 0.1, 0.2), {0, 1, 2, 3}},
      {tri(kNaN, 0.1, 0.2, 0.1, 0.1, 0.9), {0, 1, 2, 3}},
  };
  const Quadtree root(0, 0, 0, 1, 1);
  for (const PolyCase& c : cases) EXPECT_EQ(root.getMultyIndex(c.uvw), c.want) << "triangle " << str(c.uvw);
}

struct PointCase {
  Vector64 p;
  int32_t want;
};

TEST(QuadtreeClassify, PointsAtRoot) {
  const PointCase cases[] = {
      {{0.5, 0.5, 0}, 1},  // on both lines: high x, low y
      {{0.5, 0.7, 0}, 3},
      {{0.3, 0.5, 0}, 0},
      {{0.3, 0.7, 0}, 2},
      {{0.3, 0.3, 0}, 0},
      {{0.7, 0.3, 0}, 1},
      {{0.7, 0.7, 0}, 3},
      {{std::nextafter(0.5, 0.0), 0.3, 0}, 0},
      {{0.3, std::nextafter(0.5, 1.0), 0}, 2},
      {{kNaN, 0.3, 0}, 1},  // NaN x counts as high
      {{0.3, kNaN, 0}, 0},  // NaN y counts as low
      {{kNaN, kNaN, 0}, 1},
      {{1.5, -0.2, 0}, 1},
      {{-1.0, 2.0, 0}, 2},
      {{-kInf, kInf, 0}, 2},
      {{0.3, 0.7, kNaN}, 2},  // z is not read
  };
  const Quadtree root(0, 0, 0, 1, 1);
  for (const PointCase& c : cases) EXPECT_EQ(root.getIndexForInput(c.p), c.want) << "point " << str(c.p);
}

// On a node whose dividing values are not short binary fractions, both rules compare against the
// float value widened to double, with their own tie directions.
TEST(QuadtreeClassify, TiesUseTheWidenedFloatDividingValues) {
  const Quadtree node(0, 0.1f, 0.3f, 0.7f, 0.9f);
  const double mx = static_cast<double>(node.midX());
  const double my = static_cast<double>(node.midY());
  const double mxUp = std::nextafter(mx, 1.0), mxDown = std::nextafter(mx, 0.0);
  const double myUp = std::nextafter(my, 1.0), myDown = std::nextafter(my, 0.0);
  ASSERT_NE(mx, 0.4) << "the case needs a dividing value that differs from the decimal midpoint";

  const PolyCase polys[] = {
      {tri(mx, 0.4, 0.2, 0.35, 0.2, 0.45), {0}},
      {tri(mxUp, 0.4, 0.6, 0.35, 0.6, 0.45), {1}},
      {tri(mx, 0.4, mxUp, 0.35, 0.6, 0.45), {0, 1}},
      {tri(0.2, my, 0.15, 0.8, 0.25, 0.8), {2}},
      {tri(0.2, myDown, 0.15, 0.4, 0.25, 0.4), {0}},
      {tri(0.2, my, 0.15, myDown, 0.25, 0.8), {2, 0}},
      // 0.4 lies above the float dividing value, so a corner at the decimal midpoint already straddles.
      {tri(0.4, 0.4, 0.35, 0.35, 0.3, 0.45), {0, 1}},
  };
  for (const PolyCase& c : polys)
    EXPECT_EQ(node.getMultyIndex(c.uvw), c.want) << std::setprecision(17) << "triangle " << str(c.uvw) << " midX " << mx << " midY " << my;

  const PointCase points[] = {
      {{mx, 0.4, 0}, 1},     {{mxDown, 0.4, 0}, 0}, {{0.2, my, 0}, 0},
      {{0.2, myUp, 0}, 2},   {{mx, my, 0}, 1},      {{0.4, 0.4, 0}, 1},
  };
  for (const PointCase& c : points)
    EXPECT_EQ(node.getIndexForInput(c.p), c.want) << std::setprecision(17) << "point " << str(c.p) << " midX " << mx << " midY " << my;
}

// ---- Split and insertion ----

// Child rectangles: half extents halved in float, corners summed in double and stored as float.
TEST(QuadtreeSplit, ChildRectanglesFollowTheFloatSteps) {
  struct Rect {
    float minX, minY, maxX, maxY;
  };
  auto children = [](Rect r) {
    volatile float w = r.maxX - r.minX, h = r.maxY - r.minY;  // volatile: keep every step in float
    volatile float hw = w / 2, hh = h / 2;
    const float mx = static_cast<float>(static_cast<double>(r.minX) + static_cast<double>(hw));
    const float my = static_cast<float>(static_cast<double>(r.minY) + static_cast<double>(hh));
    return std::vector<Rect>{{r.minX, r.minY, mx, my}, {mx, r.minY, r.maxX, my}, {r.minX, my, mx, r.maxY}, {mx, my, r.maxX, r.maxY}};
  };
  auto check = [](const Quadtree& node, Rect want, int32_t level) {
    SCOPED_TRACE(::testing::Message() << std::setprecision(9) << "want (" << want.minX << ", " << want.minY << ")-(" << want.maxX
                                      << ", " << want.maxY << ") level " << level << ", got (" << node.getMinX() << ", "
                                      << node.getMinY() << ")-(" << node.getMaxX() << ", " << node.getMaxY() << ") size "
                                      << node.getWidth() << " x " << node.getHeight());
    EXPECT_EQ(node.getLevel(), level);
    EXPECT_EQ(node.getMinX(), want.minX);
    EXPECT_EQ(node.getMinY(), want.minY);
    EXPECT_EQ(node.getMaxX(), want.maxX);
    EXPECT_EQ(node.getMaxY(), want.maxY);
    volatile float vw = want.maxX - want.minX, vh = want.maxY - want.minY;
    const float w = vw, h = vh;
    EXPECT_EQ(node.getWidth(), w);
    EXPECT_EQ(node.getHeight(), h);
  };

  // In both, the float steps put the x division off the naive midpoint (float or double); in the
  // second the y division too.
  for (const Rect top : {Rect{0.1f, 0.3f, 0.7f, 0.9f}, Rect{0.2f, 0.1f, 0.6f, 0.8f}}) {
    SCOPED_TRACE(::testing::Message() << std::setprecision(9) << "root (" << top.minX << ", " << top.minY << ")-(" << top.maxX
                                      << ", " << top.maxY << ")");
    Quadtree t(0, top.minX, top.minY, top.maxX, top.maxY);
    t.setMaxLevel(2);
    // Five triangles near the first corner split the root, and then its child 0 as they arrive there.
    for (int32_t i = 0; i < 5; ++i) t.insert(QuadtreeElement(i, small(top.minX + 0.03 + 0.005 * i, top.minY + 0.03)));
    ASSERT_EQ(t.getChildren().size(), 4u);
    ASSERT_EQ(t.getChildren()[0]->getChildren().size(), 4u);

    const std::vector<Rect> level1 = children(top);
    EXPECT_EQ(t.midX(), level1[0].maxX);
    EXPECT_EQ(t.midY(), level1[0].maxY);
    for (size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(::testing::Message() << "child " << k);
      const Quadtree& c = *t.getChildren()[k];
      check(c, level1[k], 1);
      EXPECT_EQ(c.getChildNumber(), static_cast<int32_t>(k));
      EXPECT_EQ(c.getParent(), &t);
    }
    const std::vector<Rect> level2 = children(level1[0]);
    for (size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(::testing::Message() << "grandchild 0." << k);
      check(*t.getChildren()[0]->getChildren()[k], level2[k], 2);
    }
  }
}

TEST(QuadtreeInsert, FifthInsertionSplitsAndHandsDownInStoredOrder) {
  const UVWStruct shapes[] = {
      small(0.7, 0.7),                      // 0: child 3
      tri(0.4, 0.4, 0.6, 0.4, 0.5, 0.6),    // 1: all four
      small(0.2, 0.2),                      // 2: child 0
      tri(0.4, 0.1, 0.6, 0.1, 0.5, 0.3),    // 3: children 0, 1
      small(0.8, 0.9),                      // 4: child 3
  };
  Quadtree t(0, 0, 0, 1, 1);
  for (int32_t i = 0; i < 4; ++i) t.insert(QuadtreeElement(i, shapes[i]));
  EXPECT_TRUE(t.getChildren().empty());
  EXPECT_EQ(indices(t.getObjects()), (Ids{0, 1, 2, 3}));

  t.insert(QuadtreeElement(4, shapes[4]));
  ASSERT_EQ(t.getChildren().size(), 4u);
  EXPECT_TRUE(t.getObjects().empty());
  const Ids want[4] = {{1, 2, 3}, {1, 3}, {1}, {0, 1, 4}};
  for (size_t k = 0; k < 4; ++k) {
    const Quadtree& c = *t.getChildren()[k];
    EXPECT_EQ(indices(c.getObjects()), want[k]) << "child " << k;
    EXPECT_TRUE(c.getChildren().empty()) << "child " << k;
    EXPECT_EQ(c.getMaxObjects(), 4) << "child " << k;
    EXPECT_EQ(c.getMaxLevel(), 7) << "child " << k;
  }
  // Later insertions go straight down, after what the leaves already hold.
  t.insert(QuadtreeElement(5, small(0.2, 0.3)));
  EXPECT_EQ(indices(t.getChildren()[0]->getObjects()), (Ids{1, 2, 3, 5}));
  EXPECT_TRUE(t.getObjects().empty());
}

TEST(QuadtreeInsert, DepthLimitStopsSplitting) {
  struct Case {
    int32_t maxLevel;
    size_t rootChildren;
  };
  for (const Case c : {Case{0, 0}, Case{1, 4}}) {
    SCOPED_TRACE(::testing::Message() << "maxLevel " << c.maxLevel);
    Quadtree t(0, 0, 0, 1, 1);
    t.setMaxLevel(c.maxLevel);
    // 40 triangles, all in the first eighth, plus a duplicate of the first: all kept.
    for (int32_t i = 0; i < 40; ++i) t.insert(QuadtreeElement(i, small(0.02 + 0.005 * i, 0.1)));
    t.insert(QuadtreeElement(40, small(0.02, 0.1)));
    EXPECT_EQ(t.getChildren().size(), c.rootChildren);
    EXPECT_EQ(depth(t), c.maxLevel);
    Ids want;
    for (int32_t i = 0; i <= 40; ++i) want.push_back(i);
    EXPECT_EQ(all(t), want);
    EXPECT_EQ(at(t, 0.1, 0.1), want);
    if (c.maxLevel == 1) {
      EXPECT_EQ(t.getChildren()[0]->getMaxLevel(), 1);
      EXPECT_EQ(t.getChildren()[0]->getObjects().size(), 41u);
    }
  }
}

// A triangle covering every quadrant of every node is copied into each leaf: 4^2 at depth limit 2.
TEST(QuadtreeInsert, StraddlingTriangleFillsEveryLeafAtDepthLimit2) {
  Quadtree t(0, 0, 0, 1, 1);
  t.setMaxLevel(2);
  constexpr int32_t kBig = 1000;
  t.insert(QuadtreeElement(kBig, tri(-1, -1, 3, -1, -1, 3)));
  // One filler per level-2 cell, quadrant by quadrant, so every level-1 node gets 4 plus the big one.
  int32_t id = 0;
  for (int qy = 0; qy < 2; ++qy)
    for (int qx = 0; qx < 2; ++qx)
      for (int cy = 0; cy < 2; ++cy)
        for (int cx = 0; cx < 2; ++cx) t.insert(QuadtreeElement(id++, small(0.5 * qx + 0.25 * cx + 0.125, 0.5 * qy + 0.25 * cy + 0.125)));
  auto countBig = [&] {
    int copies = 0;
    for (int32_t i : all(t)) copies += i == kBig;
    return copies;
  };
  EXPECT_EQ(depth(t), 2);
  EXPECT_EQ(countBig(), 16);
  for (int i = 0; i < 16; ++i) {
    const double x = 0.25 * (i % 4) + 0.125, y = 0.25 * (i / 4) + 0.125;
    const Ids got = at(t, x, y);
    EXPECT_EQ(got.size(), 2u) << "point (" << x << ", " << y << ")";
    EXPECT_EQ(got.front(), kBig) << "point (" << x << ", " << y << ")";
  }
  // More of the same never pushes it deeper or copies it again.
  for (int i = 0; i < 100; ++i) t.insert(QuadtreeElement(id++, small(0.01 * i, 0.01 * i)));
  EXPECT_EQ(depth(t), 2);
  EXPECT_EQ(countBig(), 16);
}

// ---- Queries ----

TEST(QuadtreeRetrieve, EmptyAndSingleLeafTrees) {
  Quadtree t(0, 0, 0, 1, 1);
  EXPECT_TRUE(at(t, 0.5, 0.5).empty());
  EXPECT_TRUE(all(t).empty());
  t.insert(QuadtreeElement(7, small(0.2, 0.2)));
  t.insert(QuadtreeElement(3, small(0.8, 0.8)));
  t.insert(QuadtreeElement(5, small(0.8, 0.8)));
  for (const Vector64 p : {Vector64{0.5, 0.5, 0}, Vector64{0.99, 0.01, 0}, Vector64{-4, 9, 0}, Vector64{kNaN, kNaN, 0}})
    EXPECT_EQ(at(t, p.x, p.y), (Ids{7, 3, 5})) << "point " << str(p);
}

TEST(QuadtreeRetrieve, FourSmallAndOneCrossingTriangle) {
  Quadtree t(0, 0, 0, 1, 1);
  t.insert(QuadtreeElement(0, small(0.2, 0.2)));
  t.insert(QuadtreeElement(1, small(0.7, 0.2)));
  t.insert(QuadtreeElement(2, small(0.2, 0.7)));
  t.insert(QuadtreeElement(3, small(0.7, 0.7)));
  t.insert(QuadtreeElement(4, tri(0.3, 0.3, 0.7, 0.3, 0.5, 0.7)));
  ASSERT_EQ(t.getChildren().size(), 4u);
  EXPECT_EQ(all(t), (Ids{0, 4, 1, 4, 2, 4, 3, 4}));

  const PointCase routes[] = {{{0.1, 0.1, 0}, 0}, {{0.5, 0.5, 0}, 1}, {{1.5, -0.2, 0}, 1}, {{0.3, 0.5, 0}, 0}, {{0.5, 0.9, 0}, 3}};
  for (const PointCase& r : routes)
    EXPECT_EQ(at(t, r.p.x, r.p.y), indices(t.getChildren()[static_cast<size_t>(r.want)]->getObjects())) << "point " << str(r.p);
}

TEST(QuadtreeRetrieve, AppendsAfterWhatTheCallerHolds) {
  const QuadtreeElement held[] = {QuadtreeElement(-9, small(0.9, 0.9)), QuadtreeElement(-8, small(0.1, 0.9))};
  for (int32_t n : {2, 6}) {  // a single leaf, then a split root
    SCOPED_TRACE(::testing::Message() << n << " elements inserted");
    Quadtree t(0, 0, 0, 1, 1);
    t.setMaxLevel(1);  // keeps all of them in one leaf after the split
    for (int32_t i = 0; i < n; ++i) t.insert(QuadtreeElement(i, small(0.1 + 0.02 * i, 0.1)));
    std::vector<QuadtreeElement> out(std::begin(held), std::end(held));
    t.retrieve(&out, {0.1, 0.1, 0});
    ASSERT_EQ(out.size(), 2u + static_cast<size_t>(n));
    expectSameFields(out[0], held[0]);
    expectSameFields(out[1], held[1]);
    EXPECT_EQ(out[2].polygonIndex, 0);

    std::vector<QuadtreeElement> everything(std::begin(held), std::end(held));
    t.retrieveAll(&everything);
    ASSERT_EQ(everything.size(), 2u + static_cast<size_t>(n));
    EXPECT_EQ(everything[0].polygonIndex, -9);
    EXPECT_EQ(everything[1].polygonIndex, -8);
  }
}

// A point on a dividing line goes one way, a triangle touching the line from the other side goes the
// other: once the root has split the point misses it, but meets a neighbour that crosses the line.
TEST(QuadtreeRetrieve, PointOnDividingLineMissesTriangleTouchingFromTheOtherSide) {
  struct Case {
    const char* line;
    UVWStruct touching;  // all corners on the far side of the point's tie, one edge on the line
    UVWStruct crossing;  // shares that edge, reaches past the line
    Vector64 p;          // on the shared edge
  };
  const Case cases[] = {
      {"u = 0.5", tri(0.3, 0.2, 0.5, 0.2, 0.5, 0.4), tri(0.5, 0.2, 0.7, 0.2, 0.5, 0.4), {0.5, 0.3, 0}},
      {"u = 0.5, upper half", tri(0.3, 0.7, 0.5, 0.6, 0.5, 0.8), tri(0.5, 0.6, 0.7, 0.7, 0.5, 0.8), {0.5, 0.7, 0}},
      {"v = 0.5", tri(0.2, 0.5, 0.4, 0.5, 0.3, 0.7), tri(0.2, 0.5, 0.4, 0.5, 0.3, 0.3), {0.3, 0.5, 0}},
      {"v = 0.5, right half", tri(0.6, 0.5, 0.8, 0.5, 0.7, 0.7), tri(0.6, 0.5, 0.8, 0.5, 0.7, 0.3), {0.7, 0.5, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("line ") + c.line + " touching " + str(c.touching) + " crossing " + str(c.crossing) + " point " + str(c.p));
    Quadtree t(0, 0, 0, 1, 1);
    t.insert(QuadtreeElement(0, c.touching));
    t.insert(QuadtreeElement(1, c.crossing));
    EXPECT_EQ(at(t, c.p.x, c.p.y), (Ids{0, 1})) << "before the split";
    // Three far-off fillers make five and split the root; none lies near the point.
    t.insert(QuadtreeElement(2, small(0.05, 0.95)));
    t.insert(QuadtreeElement(3, small(0.95, 0.95)));
    t.insert(QuadtreeElement(4, small(0.95, 0.05)));
    ASSERT_EQ(t.getChildren().size(), 4u);
    const Ids got = at(t, c.p.x, c.p.y);
    EXPECT_EQ(std::count(got.begin(), got.end(), 0), 0) << "after the split";
    EXPECT_EQ(std::count(got.begin(), got.end(), 1), 1) << "after the split";
  }
}

// ---- Reset and limits ----

TEST(QuadtreeClear, KeepsLevelRectangleAndLimits) {
  Quadtree t(3, 0.1f, 0.3f, 0.7f, 0.9f);
  t.setMaxObjects(2);
  t.setMaxLevel(6);
  const float w = t.getWidth(), h = t.getHeight();
  for (int32_t i = 0; i < 12; ++i) t.insert(QuadtreeElement(i, small(0.15 + 0.04 * i, 0.35 + 0.04 * i)));
  ASSERT_FALSE(t.getChildren().empty());

  t.clear();
  EXPECT_TRUE(t.getChildren().empty());
  EXPECT_TRUE(t.getObjects().empty());
  EXPECT_TRUE(all(t).empty());
  EXPECT_TRUE(at(t, 0.4, 0.6).empty());
  EXPECT_EQ(t.getLevel(), 3);
  EXPECT_EQ(t.getMinX(), 0.1f);
  EXPECT_EQ(t.getMinY(), 0.3f);
  EXPECT_EQ(t.getMaxX(), 0.7f);
  EXPECT_EQ(t.getMaxY(), 0.9f);
  EXPECT_EQ(t.getWidth(), w);
  EXPECT_EQ(t.getHeight(), h);
  EXPECT_EQ(t.getMaxObjects(), 2);
  EXPECT_EQ(t.getMaxLevel(), 6);
  EXPECT_EQ(t.getParent(), nullptr);

  // Rebuilt from a single leaf with the kept capacity.
  t.insert(QuadtreeElement(20, small(0.2, 0.4)));
  t.insert(QuadtreeElement(21, small(0.6, 0.8)));
  EXPECT_TRUE(t.getChildren().empty());
  t.insert(QuadtreeElement(22, small(0.6, 0.4)));
  ASSERT_EQ(t.getChildren().size(), 4u);
  EXPECT_EQ(all(t), (Ids{20, 22, 21}));
}

TEST(QuadtreeClear, OnAnInnerChildLeavesItALeafInPlace) {
  Quadtree t(0, 0, 0, 1, 1);
  for (int32_t i = 0; i < 12; ++i) t.insert(QuadtreeElement(i, small(0.02 + 0.03 * i, 0.1)));
  t.insert(QuadtreeElement(12, small(0.7, 0.2)));
  Quadtree& child = *t.getChildren()[0];
  Quadtree& leaf = *t.getChildren()[1];
  ASSERT_EQ(child.getChildren().size(), 4u);
  ASSERT_EQ(indices(leaf.getObjects()), (Ids{12}));
  leaf.clear();  // a leaf: only its list goes
  EXPECT_TRUE(leaf.getObjects().empty());
  EXPECT_TRUE(leaf.getChildren().empty());
  EXPECT_EQ(leaf.getMinX(), 0.5f);

  child.clear();
  EXPECT_TRUE(child.getChildren().empty());
  EXPECT_TRUE(child.getObjects().empty());
  EXPECT_EQ(child.getLevel(), 1);
  EXPECT_EQ(child.getParent(), &t);
  EXPECT_EQ(child.getChildNumber(), 0);
  EXPECT_EQ(child.getMaxX(), 0.5f);
  EXPECT_EQ(child.getMaxY(), 0.5f);
  EXPECT_EQ(t.getChildren().size(), 4u);
  EXPECT_TRUE(all(t).empty());
}

TEST(QuadtreeLimits, SetMaxObjectsChangesOneNodeOnly) {
  Quadtree t(0, 0, 0, 1, 1);
  t.setMaxObjects(1);
  t.insert(QuadtreeElement(0, small(0.1, 0.1)));
  EXPECT_TRUE(t.getChildren().empty());
  t.insert(QuadtreeElement(1, small(0.15, 0.1)));
  ASSERT_EQ(t.getChildren().size(), 4u);
  for (const auto& c : t.getChildren()) EXPECT_EQ(c->getMaxObjects(), 4) << "child " << c->getChildNumber();
  EXPECT_EQ(t.getMaxObjects(), 1);

  // Child 0 splits on its fifth, not its second.
  Quadtree& c0 = *t.getChildren()[0];
  for (int32_t i = 2; i < 4; ++i) t.insert(QuadtreeElement(i, small(0.05 * i, 0.1)));
  EXPECT_TRUE(c0.getChildren().empty());
  t.insert(QuadtreeElement(4, small(0.22, 0.1)));
  ASSERT_EQ(c0.getChildren().size(), 4u);
  for (const auto& g : c0.getChildren()) EXPECT_EQ(g->getMaxObjects(), 4);

  // Children created after a clear start at 4 as well.
  t.clear();
  t.insert(QuadtreeElement(0, small(0.1, 0.1)));
  t.insert(QuadtreeElement(1, small(0.9, 0.9)));
  ASSERT_EQ(t.getChildren().size(), 4u);
  for (const auto& c : t.getChildren()) EXPECT_EQ(c->getMaxObjects(), 4);
}

TEST(QuadtreeLimits, SetMaxLevelReachesOnlyLaterSplits) {
  Quadtree t(0, 0, 0, 1, 1);
  t.setMaxLevel(3);
  for (int32_t i = 0; i < 5; ++i) t.insert(QuadtreeElement(i, small(0.1 + 0.05 * i, 0.1)));
  ASSERT_EQ(t.getChildren().size(), 4u);
  t.setMaxLevel(1);
  for (const auto& c : t.getChildren()) EXPECT_EQ(c->getMaxLevel(), 3);
  EXPECT_EQ(t.getMaxLevel(), 1);
  t.clear();
  EXPECT_EQ(t.getMaxLevel(), 1);
  for (int32_t i = 0; i < 30; ++i) t.insert(QuadtreeElement(i, small(0.05 + 0.01 * i, 0.1)));
  EXPECT_EQ(depth(t), 1);
}

}  // namespace
