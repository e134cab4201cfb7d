// Unit tests of the UV locator against the literal test the lens makes, on meshes traced by the tracer.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "polygon_split.h"
#include "scene_import.h"
#include "tracer.h"
#include "uv_locator.h"

namespace pryn::render {
namespace {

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
      halfCorners(mesh.triangles[t] & 1u, k);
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
