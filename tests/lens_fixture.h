#pragma once

// What the lens's ray tests and its fuzzer share: a literal reference implementation of the ray
// generation (fresh list, retrieve, scan in list order), meshes lent to a node and prepared the way the
// render preparation does, and hexfloat printing so that a failing case can be replayed exactly.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Pryn.h"

namespace lens_fixture {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

static_assert(sizeof(Ray) == 24 * sizeof(double), "a ray is compared as 24 packed doubles");

using Rng = std::mt19937_64;

inline double uniform(Rng& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}
inline int uniformInt(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
inline bool chance(Rng& rng, double p) { return uniform(rng, 0, 1) < p; }

// ---- Printing: every value in hexfloat, so that a failure can be replayed exactly.

inline std::string hex(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}
inline std::string hex(const Vector64& v) {
  return std::string("(") + hex(v.x) + ", " + hex(v.y) + ", " + hex(v.z) + ")";
}
inline std::string hex(const UVWStruct& u) { return hex(u.a) + " " + hex(u.b) + " " + hex(u.c); }
inline std::string hex(const Ray& r) {
  std::string s = std::string("origin ") + hex(r.p) + " dir " + hex(r.v);
  for (int i = 0; i < 3; ++i) s += std::string(" pp") + std::to_string(i) + " " + hex(r.pp[i]);
  for (int i = 0; i < 3; ++i) s += std::string(" vv") + std::to_string(i) + " " + hex(r.vv[i]);
  return s;
}

inline bool sameBits(const Ray& a, const Ray& b) { return std::memcmp(&a, &b, sizeof(Ray)) == 0; }
inline bool sameBits(const Vector64& a, const Vector64& b) {
  return std::memcmp(&a, &b, sizeof(Vector64)) == 0;
}
inline bool sameBits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

inline double stepUlps(double v, int ulps) {
  for (int i = 0; i < std::abs(ulps); ++i) v = std::nextafter(v, ulps > 0 ? kInf : -kInf);
  return v;
}

// ---- The literal algorithm, written out independently of the production code.

inline void setRay(Ray& ray, const Vector64& origin, const Vector64& direction) {
  ray.p = origin;
  ray.v = direction;
  for (int i = 0; i < 3; ++i) {
    ray.pp[i] = origin;
    ray.vv[i] = direction;
  }
}

inline Ray defaultRay() {
  Ray r{};
  setRay(r, {0, 0, 0}, {0, 1, 0});
  return r;
}

// Differences and dot products in double, narrowed to float; the solve in float; wa back in double.
inline void referenceWeights(Vector64 p, Vector64 a, Vector64 b, Vector64 c, double& wa, double& wb,
                             double& wc) {
  const auto dot = [](const Vector64& u, const Vector64& v) { return u.x * v.x + u.y * v.y + u.z * v.z; };
  const Vector64 e0{b.x - a.x, b.y - a.y, b.z - a.z};
  const Vector64 e1{c.x - a.x, c.y - a.y, c.z - a.z};
  const Vector64 e2{p.x - a.x, p.y - a.y, p.z - a.z};
  const float d00 = static_cast<float>(dot(e0, e0));
  const float d01 = static_cast<float>(dot(e0, e1));
  const float d11 = static_cast<float>(dot(e1, e1));
  const float d20 = static_cast<float>(dot(e2, e0));
  const float d21 = static_cast<float>(dot(e2, e1));
  const float den = d00 * d11 - d01 * d01;
  const float nb = d11 * d20 - d01 * d21;
  const float nc = d00 * d21 - d01 * d20;
  wb = static_cast<double>(nb / den);
  wc = static_cast<double>(nc / den);
  wa = (1.0 - wb) - wc;
}

inline bool insideTest(double wa, double wb) {
  return wa >= 0 && wa <= 1 && wb >= 0 && wb <= 1 && wa + wb <= 1;
}

inline bool referenceInside(Vector64 p, const UVWStruct& uvw) {
  double wa, wb, wc;
  referenceWeights(p, uvw.a, uvw.b, uvw.c, wa, wb, wc);
  return insideTest(wa, wb);
}

// The ray aimed from the camera at the blend of the polygon's world points.
inline Ray aimedRay(const ZozevarareRavIrer& node, const CPolygon& poly, double wa, double wb, double wc) {
  const Vector64 p1 = node.objMatrix * node.points[poly.a];
  const Vector64 p2 = node.objMatrix * node.points[poly.b];
  const Vector64 p3 = node.objMatrix * node.points[poly.c];
  const Vector64 s = (wa * p1 + wb * p2) + wc * p3;
  const Vector64 origin = node.camMatrix.off;
  Vector64 direction = s - origin;
  direction.Normalize();
  Ray r{};
  setRay(r, origin, direction);
  return r;
}

struct Literal {
  Ray ray = defaultRay();
  int32_t winner = -1;
  UVWStruct uvw{};
  double wa = 0, wb = 0, wc = 0;
  size_t candidates = 0;
};

// Fresh list, retrieve, scan in list order; the first usable candidate that passes decides.
inline Literal literalRay(const ZozevarareRavIrer& node, double x, double y) {
  Literal out;
  const Vector64 p{x / node.bufferWidth, y / node.bufferHeight, 0};
  std::vector<QuadtreeElement> list;
  node.quadtree.retrieve(&list, p);
  out.candidates = list.size();
  const auto validPoint = [&](int32_t k) { return k >= 0 && k < node.pointCount; };
  for (const QuadtreeElement& e : list) {
    if (!(e.polygonIndex < node.polygonCount)) continue;
    const CPolygon& poly = node.polygons[e.polygonIndex];
    if (!validPoint(poly.a) || !validPoint(poly.b) || !validPoint(poly.c)) continue;
    double wa, wb, wc;
    referenceWeights(p, e.uvw.a, e.uvw.b, e.uvw.c, wa, wb, wc);
    if (!insideTest(wa, wb)) continue;
    out.ray = aimedRay(node, poly, wa, wb, wc);
    out.winner = e.polygonIndex;
    out.uvw = e.uvw;
    out.wa = wa, out.wb = wb, out.wc = wc;
    return out;
  }
  return out;
}

inline Ray productionRay(const ZozevarareRavIrer& node, double x, double y) {
  Ray r{};
  // Garbage in, so that a member the lens forgets to write shows up.
  std::memset(static_cast<void*>(&r), 0x5a, sizeof r);
  const_cast<ZozevarareRavIrer&>(node).CreateRay(&r, x, y);
  return r;
}

inline int32_t& cornerIndex(CPolygon& p, int corner) { return corner == 0 ? p.a : corner == 1 ? p.b : p.c; }

// ---- Meshes: UV triangles with their world points, owned here and lent to a node.

struct Mesh {
  std::vector<Vector64> points;
  std::vector<CPolygon> polygons;
  std::vector<UVWStruct> uvw;  // may hold more entries than there are polygons
  Matrix64 objMatrix;
  Matrix64 camMatrix;
  double width = 1024, height = 1024;

  int32_t addPoint(const Vector64& p) {
    points.push_back(p);
    return static_cast<int32_t>(points.size() - 1);
  }
  // A polygon with the given point indices; the UV and index records repeat the third corner.
  void addPolygon(int32_t a, int32_t b, int32_t c, const Vector64& ua, const Vector64& ub,
                  const Vector64& uc) {
    polygons.push_back({a, b, c, c});
    uvw.push_back({ua, ub, uc, uc});
  }
  // A triangle with three world points of its own.
  void addTriangle(const Vector64& ua, const Vector64& ub, const Vector64& uc, const Vector64& pa,
                   const Vector64& pb, const Vector64& pc) {
    const int32_t a = addPoint(pa), b = addPoint(pb), c = addPoint(pc);
    addPolygon(a, b, c, ua, ub, uc);
  }
  void addTriangle(Rng& rng, const Vector64& ua, const Vector64& ub, const Vector64& uc) {
    const auto world = [&] {
      return Vector64{uniform(rng, -4, 4), uniform(rng, -4, 4), uniform(rng, -4, 4)};
    };
    addTriangle(ua, ub, uc, world(), world(), world());
  }
};

// Lends the mesh to the node and prepares it the way the render preparation does.
inline void prepare(ZozevarareRavIrer& node, const Mesh& mesh, int32_t maxLevel, bool finish = true) {
  node.polygons = mesh.polygons.empty() ? nullptr : mesh.polygons.data();
  node.polygonCount = static_cast<Int32>(mesh.polygons.size());
  node.points = mesh.points.empty() ? nullptr : mesh.points.data();
  node.pointCount = static_cast<Int32>(mesh.points.size());
  node.uvwCount = static_cast<Int32>(mesh.uvw.size());
  node.bufferWidth = mesh.width;
  node.bufferHeight = mesh.height;
  node.objMatrix = mesh.objMatrix;
  node.camMatrix = mesh.camMatrix;
  node.quadtree.clear();
  node.quadtree.setMaxLevel(maxLevel);
  for (Int32 i = 0; i < node.uvwCount; ++i)
    node.quadtree.insert(QuadtreeElement(i, mesh.uvw[static_cast<size_t>(i)]));
  if (finish) node.finishPreparation();
}

inline std::unique_ptr<ZozevarareRavIrer> preparedNode(const Mesh& mesh, int32_t maxLevel) {
  auto node = std::make_unique<ZozevarareRavIrer>();
  prepare(*node, mesh, maxLevel);
  return node;
}

// The plane's projection of a UV corner onto w = 0 along the triangle's normal: the corners of the
// region where the inside test passes.
inline void projectedCorners(const UVWStruct& t, Vector64 out[3]) {
  out[0] = t.a, out[1] = t.b, out[2] = t.c;
  const Vector64 e0 = t.b - t.a, e1 = t.c - t.a;
  const Vector64 n{e0.y * e1.z - e0.z * e1.y, e0.z * e1.x - e0.x * e1.z, e0.x * e1.y - e0.y * e1.x};
  if (n.z == 0 || !std::isfinite(n.x / n.z) || !std::isfinite(n.y / n.z)) return;
  for (int k = 0; k < 3; ++k) out[k] = {out[k].x - out[k].z * n.x / n.z, out[k].y - out[k].z * n.y / n.z, 0};
}

}  // namespace lens_fixture
