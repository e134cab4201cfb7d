// Camera rays of the lens: the production lookup against a literal scan of the tree's candidates, the
// cases that decide which triangle takes a ray, and concurrent use of one prepared node.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Pryn.h"
#include "lens_fixture.h"

namespace {

using namespace lens_fixture;

// Each of the three components is drawn on its own from the same range, so the vector has no
// preferred direction.
Vector64 randomVector(Rng& rng, double lo, double hi) {
  return {uniform(rng, lo, hi), uniform(rng, lo, hi), uniform(rng, lo, hi)};
}

// Object and camera matrices with skewed, scaled axes, so that no product is trivially exact.
void randomMatrices(Mesh& m, Rng& rng) {
  // The first of the four vectors draws from a range five times wider than the other three. The
  // camera's four vectors draw from ranges of ±30 and ±1, so the two matrices differ in scale as
  // well as in skew.
  m.objMatrix = {randomVector(rng, -10, 10), randomVector(rng, -2, 2), randomVector(rng, -2, 2),
                 randomVector(rng, -2, 2)};
  m.camMatrix = {randomVector(rng, -30, 30), randomVector(rng, -1, 1), randomVector(rng, -1, 1),
                 randomVector(rng, -1, 1)};
}

// Picks one of six buffer sizes, index 0 to 5. The set mixes powers of two with sizes such as 1000
// × 777 and 1920 × 1080, so dividing a pixel position by the size is not always exact. It also
// includes a one-pixel buffer and a tall 333 × 4096 one.
void randomBuffer(Mesh& m, Rng& rng) {
  static constexpr double kSizes[][2] = {{1024, 1024}, {1000, 777}, {64, 64},
                                         {1, 1},       {333, 4096}, {1920, 1080}};
  const auto& s = kSizes[uniformInt(rng, 0, 5)];
  m.width = s[0];
  m.height = s[1];
}

// A rectangular island of nx × ny quads, each split into two triangles along a random diagonal; the
// triangles share their points, and neighbouring edges are formed from the same corner values.
void addIsland(Mesh& m, Rng& rng, double u0, double v0, double w, double h, int nx, int ny,
               const std::function<double(double, double)>& depth = nullptr) {
  // Point indices in the grid below are local to this island, counting from 0. Adding base to them
  // addresses the points appended here, after whatever the mesh held before.
  const int32_t base = static_cast<int32_t>(m.points.size());
  std::vector<Vector64> uv;
  for (int j = 0; j <= ny; ++j) {
    for (int i = 0; i <= nx; ++i) {
      // Each grid corner gets its (u, v) once. Every quad that touches the corner reads that same
      // stored value, so a shared edge has bit-identical endpoints in all the triangles that use
      // it.
      const double u = u0 + w * i / nx, v = v0 + h * j / ny;
      uv.push_back({u, v, depth ? depth(u, v) : 0});
      // The world point is a smooth surface over (u, v) plus a small jitter in its third
      // coordinate. Different corners therefore aim rays in different directions.
      m.addPoint({u * 3 - 1, std::sin(u * 5) * std::cos(v * 3), v * 2 + uniform(rng, -0.01, 0.01)});
    }
  }
  // Row-major index into uv, with rows of nx + 1 corners. For example, with nx = 4 the corner (2,
  // 1) is entry 1 · 5 + 2 = 7.
  const auto at = [&](int i, int j) { return j * (nx + 1) + i; };
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      // The quad's corners in cyclic order: (i, j), (i+1, j), (i+1, j+1), (i, j+1).
      int q[4] = {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)};
      int t[2][3];
      // Splits the quad along the q0–q2 diagonal or along the q1–q3 diagonal. Either way the two
      // triangles cover the quad exactly once.
      if (chance(rng, 0.5)) {
        t[0][0] = q[0], t[0][1] = q[1], t[0][2] = q[2], t[1][0] = q[0], t[1][1] = q[2], t[1][2] = q[3];
      } else {
        t[0][0] = q[0], t[0][1] = q[1], t[0][2] = q[3], t[1][0] = q[1], t[1][1] = q[2], t[1][2] = q[3];
      }
      for (auto& tri : t) {
        // Any corner may come first, in either winding.
        std::rotate(tri, tri + uniformInt(rng, 0, 2), tri + 3);
        if (chance(rng, 0.5)) std::swap(tri[1], tri[2]);
        const auto& a = uv[static_cast<size_t>(tri[0])];
        const auto& b = uv[static_cast<size_t>(tri[1])];
        const auto& c = uv[static_cast<size_t>(tri[2])];
        // The uv corners come from the local indices, and the point indices are shifted by base.
        // The polygon and its uvw entry therefore name the same corners.
        m.addPolygon(base + tri[0], base + tri[1], base + tri[2], a, b, c);
      }
    }
  }
}

// A small well-shaped triangle around (u, v).
void addSmall(Mesh& m, Rng& rng, double u, double v, double size) {
  // Each call draws a fresh corner within ±size of (u, v) on both axes. The three corners are
  // independent of one another.
  const auto corner = [&] {
    return Vector64{u + uniform(rng, -size, size), v + uniform(rng, -size, size), 0};
  };
  m.addTriangle(rng, corner(), corner(), corner());
}

// Each island is 0.1 to 0.45 on a side. Its origin is drawn from [0, 1 − w] × [0, 1 − h], so the
// island stays inside the unit square. It is split into 2 to 12 quads per side, and islands may
// overlap.
void addIslands(Mesh& m, Rng& rng, int count) {
  for (int k = 0; k < count; ++k) {
    const double w = uniform(rng, 0.1, 0.45), h = uniform(rng, 0.1, 0.45);
    addIsland(m, rng, uniform(rng, 0, 1 - w), uniform(rng, 0, 1 - h), w, h, uniformInt(rng, 2, 12),
              uniformInt(rng, 2, 12));
  }
}

// ---- Mesh families of the differential test.

void gridMesh(Mesh& m, Rng& rng) {
  // Half the scenes get one dyadic grid over the whole square, the other half two to five random
  // islands.
  if (chance(rng, 0.5)) {
    // Dyadic grid over the whole square: its edges and corners lie on the tree's dividing lines.
    const int n = 1 << uniformInt(rng, 2, 5);
    // n is 4, 8, 16 or 32. With n = 8, for example, every edge lies on a multiple of 1/8.
    addIsland(m, rng, 0, 0, 1, 1, n, n);
  } else {
    addIslands(m, rng, uniformInt(rng, 2, 5));
  }
}

// Makes 60 to 400 triangles. About one in ten is an arbitrary triangle reaching 0.1 past the
// square. The rest are small, with a spread of 10^-3 to 10^-0.8 (about 0.16).
void randomMesh(Mesh& m, Rng& rng) {
  const int n = uniformInt(rng, 60, 400);
  for (int i = 0; i < n; ++i) {
    if (chance(rng, 0.1)) {
      m.addTriangle(rng, {uniform(rng, -0.1, 1.1), uniform(rng, -0.1, 1.1), 0},
                    {uniform(rng, -0.1, 1.1), uniform(rng, -0.1, 1.1), 0},
                    {uniform(rng, -0.1, 1.1), uniform(rng, -0.1, 1.1), 0});
    } else {
      addSmall(m, rng, uniform(rng, -0.05, 1.05), uniform(rng, -0.05, 1.05),
               std::pow(10, uniform(rng, -3, -0.8)));
    }
  }
}

void overlapMesh(Mesh& m, Rng& rng) {
  // u0 and v0 are at most 0.3 and w at most 0.7, so the square region ends at or before 1 on both
  // axes.
  const double u0 = uniform(rng, 0, 0.3), v0 = uniform(rng, 0, 0.3), w = uniform(rng, 0.3, 0.7);
  // The same region twice with different subdivisions (edges that coincide in part), then shifted.
  addIsland(m, rng, u0, v0, w, w, uniformInt(rng, 3, 9), uniformInt(rng, 3, 9));
  // Same origin and size as the first island but a coarser subdivision. Some of its edges coincide
  // with edges of the first island, and others cross them.
  addIsland(m, rng, u0, v0, w, w, uniformInt(rng, 2, 6), uniformInt(rng, 2, 6));
  // The third copy is shifted by up to 0.05 on each axis, so its edges lie near the others but not
  // on them.
  addIsland(m, rng, u0 + uniform(rng, -0.05, 0.05), v0 + uniform(rng, -0.05, 0.05), w, w,
            uniformInt(rng, 3, 9), uniformInt(rng, 3, 9));
  addIslands(m, rng, 1);
}

void tiltedMesh(Mesh& m, Rng& rng) {
  // For k = 0 both slopes are multiplied by zero, giving a flat plane at depth w0. The uniform
  // draws still happen, so the random sequence is the same whether or not a slope is used.
  for (int k = 0; k < 3; ++k) {
    // Planes from flat with an offset to steep enough to pass the lookup's tilt limit.
    const double su = uniform(rng, -10, 10) * (k == 0 ? 0 : 1), sv = uniform(rng, -10, 10) * (k == 0 ? 0 : 1);
    // w0 is the plane's offset at u = v = 0. For the other planes, su and sv add up to 10 per unit
    // of u and v.
    const double w0 = uniform(rng, -1, 1);
    const double u0 = uniform(rng, -0.2, 0.7), v0 = uniform(rng, -0.2, 0.7);
    addIsland(m, rng, u0, v0, uniform(rng, 0.1, 0.5), uniform(rng, 0.1, 0.5), uniformInt(rng, 2, 8),
              uniformInt(rng, 2, 8), [=](double u, double v) { return w0 + su * u + sv * v; });
  }
  // Adds 150 small triangles of spread 10^-2.5 to 10^-0.8. Their third uv coordinate is spread by
  // 10^-3 to about 3.2, so each is tilted at random.
  for (int i = 0; i < 150; ++i) {
    const double u = uniform(rng, 0, 1), v = uniform(rng, 0, 1), s = std::pow(10, uniform(rng, -2.5, -0.8));
    const double wr = std::pow(10, uniform(rng, -3, 0.5));
    const auto corner = [&] {
      return Vector64{u + uniform(rng, -s, s), v + uniform(rng, -s, s), uniform(rng, -wr, wr)};
    };
    m.addTriangle(rng, corner(), corner(), corner());
  }
}

// The first 120 triangles are well formed. The next 120 each have zero area in uv, in one of five
// ways.
void degenerateMesh(Mesh& m, Rng& rng) {
  for (int i = 0; i < 120; ++i) addSmall(m, rng, uniform(rng, 0, 1), uniform(rng, 0, 1), 0.04);
  for (int i = 0; i < 120; ++i) {
    const Vector64 a{uniform(rng, 0, 1), uniform(rng, 0, 1), 0};
    const Vector64 b{a.x + uniform(rng, -0.1, 0.1), a.y + uniform(rng, -0.1, 0.1), 0};
    // Half the time the third point is the exact midpoint of ab (t = 0.5). Otherwise it lies on
    // the line through a and b, possibly beyond either end. The computed point is only collinear
    // up to rounding.
    const double t = chance(rng, 0.5) ? 0.5 : uniform(rng, -1, 2);
    const Vector64 onLine{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), 0};
    // Dyadic corners on one line: exactly collinear whatever the rounding.
    const double step = uniformInt(rng, 1, 8) / 64.0;
    const Vector64 d0{uniformInt(rng, 0, 48) / 64.0, uniformInt(rng, 0, 48) / 64.0, 0};
    const Vector64 d1{d0.x + step, d0.y + step * uniformInt(rng, -1, 1), 0};
    const Vector64 d2{d0.x + 2 * step, d0.y + 2 * (d1.y - d0.y), 0};
    // Cases 0 to 2 put the repeated corner in each of the three positions. Case 3 is collinear up
    // to rounding. The default case is exactly collinear, with the middle point listed last.
    switch (i % 5) {
      case 0:
        m.addTriangle(rng, a, a, b);
        break;
      case 1:
        m.addTriangle(rng, a, b, b);
        break;
      case 2:
        m.addTriangle(rng, b, a, b);
        break;
      case 3:
        m.addTriangle(rng, a, b, onLine);
        break;
      default:
        m.addTriangle(rng, d0, d2, d1);
        break;
    }
  }
}

// Makes 80 ordinary triangles and 250 thin ones. Each thin triangle stands on a base ab of length
// 10^-3 to 10^-0.5.
void sliverMesh(Mesh& m, Rng& rng) {
  for (int i = 0; i < 80; ++i) addSmall(m, rng, uniform(rng, 0, 1), uniform(rng, 0, 1), 0.05);
  for (int i = 0; i < 250; ++i) {
    const Vector64 a{uniform(rng, 0, 1), uniform(rng, 0, 1), 0};
    const double len = std::pow(10, uniform(rng, -3, -0.5)), angle = uniform(rng, 0, 6.283185307179586);
    const Vector64 b{a.x + len * std::cos(angle), a.y + len * std::sin(angle), 0};
    // Heights from far below to just around the lookup's aspect limit.
    const double rel = i % 2 ? std::pow(10, uniform(rng, -12, -1)) : 1 / uniform(rng, 40, 90);
    const double t = uniform(rng, -0.2, 1.2);
    // (−(b.y − a.y), b.x − a.x) is ab turned a quarter turn anticlockwise. So c sits at parameter
    // t along ab and rel · |ab| off to one side; the apex may fall beyond either end of the base.
    const Vector64 c{a.x + t * (b.x - a.x) - rel * (b.y - a.y), a.y + t * (b.y - a.y) + rel * (b.x - a.x), 0};
    m.addTriangle(rng, a, b, c);
  }
}

// Fanned n-gons, as importers split large polygons: thin triangles sharing one corner, with aspects
// on both sides of the lookup's limits; some fans from a rim corner, some from the centre.
void fanMesh(Mesh& m, Rng& rng) {
  // Four fans, each centred in [0.2, 0.8]² with radius 0.05 to 0.25. Rims therefore stay within
  // [−0.05, 1.05].
  for (int fan = 0; fan < 4; ++fan) {
    const double cx = uniform(rng, 0.2, 0.8), cy = uniform(rng, 0.2, 0.8), r = uniform(rng, 0.05, 0.25);
    // A rim of 40 to 700 points, so each centre triangle has an apex angle of 2π/n. For example, n
    // = 700 gives about 0.009 radians.
    const int n = uniformInt(rng, 40, 700);
    const double start = uniform(rng, 0, 6.283185307179586);
    std::vector<Vector64> rim;
    for (int i = 0; i < n; ++i) {
      const double angle = start + 6.283185307179586 * i / n;
      rim.push_back({cx + r * std::cos(angle), cy + r * std::sin(angle), 0});
    }
    // Odd fans share the centre, even fans share rim[0].
    const bool fromCentre = fan % 2 == 1;
    // From the centre, i runs 0 to n − 1 and the last triangle wraps back to rim[0], closing the
    // disc with n triangles. From the rim, i runs 1 to n − 2, giving n − 2 triangles with no wrap.
    // For n = 40 that is 40 and 38 triangles.
    for (int i = fromCentre ? 0 : 1; i + 1 < n + (fromCentre ? 1 : 0); ++i) {
      const Vector64 apex = fromCentre ? Vector64{cx, cy, 0} : rim[0];
      m.addTriangle(rng, apex, rim[static_cast<size_t>(i)], rim[static_cast<size_t>((i + 1) % n)]);
    }
  }
  for (int i = 0; i < 150; ++i) {
    const Vector64 a{uniform(rng, 0, 1), uniform(rng, 0, 1), 0};
    const double len = std::pow(10, uniform(rng, -2.5, -0.7)), angle = uniform(rng, 0, 6.283185307179586);
    const Vector64 b{a.x + len * std::cos(angle), a.y + len * std::sin(angle), 0};
    // A height ratio of 1/400 to 1/150, thinner than the even-index slivers of sliverMesh.
    const double rel = 1 / uniform(rng, 150, 400);
    const double t = uniform(rng, -0.2, 1.2);
    const Vector64 c{a.x + t * (b.x - a.x) - rel * (b.y - a.y), a.y + t * (b.y - a.y) + rel * (b.x - a.x), 0};
    m.addTriangle(rng, a, b, c);
  }
}

void hugeMesh(Mesh& m, Rng& rng) {
  struct Tri {
    Vector64 a, b, c;
  };
  std::vector<Tri> tris;
  // Sixty small triangles, each within ±0.03 of a random point.
  for (int i = 0; i < 60; ++i) {
    const double u = uniform(rng, 0, 1), v = uniform(rng, 0, 1);
    const auto corner = [&] {
      return Vector64{u + uniform(rng, -0.03, 0.03), v + uniform(rng, -0.03, 0.03), 0};
    };
    tris.push_back({corner(), corner(), corner()});
  }
  // Each scale is kept with probability one half. At the top scales the corners leave float range.
  // At 1e308, 3 · s is past the double maximum and becomes +inf.
  static constexpr double kScales[] = {2, 1e2, 1e4, 1e8, 1e12, 1e20, 1e38, 1e200, 1e308};
  for (double s : kScales) {
    if (chance(rng, 0.5)) continue;
    tris.push_back(
        {{-s, -s, 0}, {3 * s, -s * uniform(rng, 0.5, 1.5), 0}, {-s * uniform(rng, 0.5, 1.5), 3 * s, 0}});
  }
  // Non-finite corners.
  tris.push_back({{-kInf, 0, 0}, {2, 0, 0}, {0, 2, 0}});
  tris.push_back({{0.2, 0.2, 0}, {kNaN, 0.4, 0}, {0.3, 0.5, 0}});
  tris.push_back({{0.6, 0.6, kInf}, {0.9, 0.6, 0}, {0.6, 0.9, 0}});
  // Big right triangles just outside the square, legs pointing away from it: in single precision the
  // products of their long edges overflow.
  for (int i = 0; i < 6; ++i) {
    // The offset puts corner a diagonally outside the square in a random quadrant. The legs then
    // run further away along the same signs.
    const double sx = chance(rng, 0.5) ? 1 : -1, sy = chance(rng, 0.5) ? 1 : -1;
    // A leg of 4.4e9 squares to about 1.94e19. The product of two such squared lengths is about
    // 3.75e38, past the float maximum of about 3.40e38, so every leg in this range overflows that
    // product.
    const double leg = uniform(rng, 4.4e9, 8e9), off = uniform(rng, 4e8, 2.5e9);
    const Vector64 a{0.5 + sx * off, 0.5 + sy * off, 0};
    tris.push_back({a, {a.x + sx * leg, a.y, 0}, {a.x, a.y + sy * leg, 0}});
  }
  // Any of them may come first in a leaf's list.
  std::shuffle(tris.begin(), tris.end(), rng);
  for (const Tri& t : tris) m.addTriangle(rng, t.a, t.b, t.c);
}

// Adds 80 ordinary small triangles, then 200 with a spread of 10^-15 to 10^-5.
void tinyMesh(Mesh& m, Rng& rng) {
  for (int i = 0; i < 80; ++i) addSmall(m, rng, uniform(rng, 0, 1), uniform(rng, 0, 1), 0.03);
  for (int i = 0; i < 200; ++i) {
    double u = uniform(rng, 0, 1), v = uniform(rng, 0, 1);
    // Every third centre is moved onto a vertical line k/128 and every fifth onto a horizontal
    // one. Every fifteenth lies on both, at a crossing of the dividing lines.
    if (i % 3 == 0) u = uniformInt(rng, 1, 127) / 128.0;  // on a dividing line
    if (i % 5 == 0) v = uniformInt(rng, 1, 127) / 128.0;
    addSmall(m, rng, u, v, std::pow(10, uniform(rng, -15, -5)));
  }
}

// Scenes where polygons refer to points that do not exist, and where the uvw array is longer than
// the polygon array.
void invalidMesh(Mesh& m, Rng& rng) {
  addIslands(m, rng, 3);
  for (int i = 0; i < 60; ++i) addSmall(m, rng, uniform(rng, 0, 1), uniform(rng, 0, 1), 0.05);
  // Bad indices: negative, exactly one past the last point, further past, and both int32 extremes.
  // The point count is read here, before any entry is broken.
  const int32_t badIndices[] = {-1, static_cast<int32_t>(m.points.size()),
                                static_cast<int32_t>(m.points.size()) + 7, INT_MIN, INT_MAX};
  for (CPolygon& p : m.polygons) {
    // About 15% of polygons get one of their three used corners broken. Every polygon's fourth
    // index d is broken.
    if (chance(rng, 0.15)) cornerIndex(p, uniformInt(rng, 0, 2)) = badIndices[uniformInt(rng, 0, 4)];
    p.d = badIndices[uniformInt(rng, 0, 4)];
  }
  // Entries beyond the polygon array: over the islands and over empty space.
  for (int i = 0; i < 40; ++i) {
    const double u = uniform(rng, 0, 1), v = uniform(rng, 0, 1), s = uniform(rng, 0.01, 0.2);
    // These uvw entries have no polygon. Their fourth corner is NaN.
    m.uvw.push_back({{u, v, 0}, {u + s, v, 0}, {u, v + s, 0}, {kNaN, kNaN, kNaN}});
  }
}

void mixedMesh(Mesh& m, Rng& rng) {
  gridMesh(m, rng);
  // The extra family is built into its own mesh, so its point indices start at 0 and must be
  // shifted when appended.
  Mesh extra;
  switch (uniformInt(rng, 0, 2)) {
    case 0:
      tiltedMesh(extra, rng);
      break;
    case 1:
      degenerateMesh(extra, rng);
      break;
    default:
      sliverMesh(extra, rng);
      break;
  }
  // Append with the extra mesh's point indices shifted.
  const auto shift = static_cast<int32_t>(m.points.size());
  m.points.insert(m.points.end(), extra.points.begin(), extra.points.end());
  for (size_t i = 0; i < extra.polygons.size(); ++i) {
    const CPolygon& p = extra.polygons[i];
    // The i-th uvw entry of the extra mesh pairs with its i-th polygon. The uv corners are copied
    // as they are, and only the point indices move.
    m.addPolygon(p.a + shift, p.b + shift, p.c + shift, extra.uvw[i].a, extra.uvw[i].b, extra.uvw[i].c);
  }
  // The tiny triangles go on last, after the shifted extra polygons.
  tinyMesh(m, rng);
}

// ---- Sample positions, in pixels.

struct Sample {
  // A position in pixels, before any division by the buffer size.
  double x, y;
};

// Collects pixel positions that stress the lookup: odd values, dividing lines, triangle edges and
// corners, and random fill. triangleBudget caps how many triangles are sampled around.
std::vector<Sample> samplesFor(const Mesh& m, Rng& rng, size_t triangleBudget) {
  const double W = m.width, H = m.height;
  std::vector<Sample> out;
  // Adds the exact point and two copies stepped by −3 to 3 ulps on each axis independently. A step
  // may be 0, which repeats the exact point.
  const auto addPerturbed = [&](double x, double y) {
    out.push_back({x, y});
    for (int k = 0; k < 2; ++k) {
      const int dx = uniformInt(rng, -3, 3), dy = uniformInt(rng, -3, 3);
      out.push_back({stepUlps(x, dx), stepUlps(y, dy)});
    }
  };

  // Outside the square, non-finite, zero and the far edges.
  const double oddValues[] = {
      0.0,   -0.0,  1.0,    -1.0, std::nextafter(0.0, 1.0), std::nextafter(0.0, -1.0), kNaN, kInf,
      -kInf, 1e300, -1e300, W / 2};
  // Every odd value is paired with every other, 12 × 12 pairs. Each is also paired with y at 0, at
  // H, and one ulp either side of H.
  for (double sx : oddValues) {
    for (double sy : oddValues) out.push_back({sx, sy});
    for (double fy : {0.0, H, std::nextafter(H, kInf), std::nextafter(H, 0.0)}) out.push_back({sx, fy});
  }
  // The x values 0, W and one ulp either side of W are crossed with the same far-edge y values
  // plus one random y.
  for (double fx : {0.0, W, std::nextafter(W, kInf), std::nextafter(W, 0.0)}) {
    for (double fy : {0.0, H, std::nextafter(H, kInf), std::nextafter(H, 0.0), uniform(rng, 0, H)}) {
      out.push_back({fx, fy});
    }
  }

  // The tree's dividing lines, each with a few ulps either side.
  for (int j = 1; j <= 7; ++j) {
    for (int k = 1; k < (1 << j); k += 2) {
      const double line = static_cast<double>(k) / (1 << j);
      for (int d = -1; d <= 1; ++d) {
        // Samples one ulp below, on, and one ulp above the line. The other coordinate is random,
        // reaching 1% past the buffer on both sides.
        out.push_back({stepUlps(line * W, d), uniform(rng, -0.01, 1.01) * H});
        out.push_back({uniform(rng, -0.01, 1.01) * W, stepUlps(line * H, d)});
      }
    }
  }
  // Crossings of the vertical dyadic lines down to 1/16 with the horizontal lines l/16, each with
  // its perturbed copies.
  for (int j = 1; j <= 4; ++j) {
    for (int k = 1; k < (1 << j); k += 2) {
      for (int l = 1; l < 16; ++l) addPerturbed(static_cast<double>(k) / (1 << j) * W, l / 16.0 * H);
    }
  }

  // Corners, edge midpoints and points along the edges of the triangles, exact and a few ulps off.
  std::vector<size_t> order(m.uvw.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  order.resize(std::min(order.size(), triangleBudget));
  for (size_t i : order) {
    Vector64 c[3];
    // The corners come back in uv, so each is scaled by W and H to get pixels.
    projectedCorners(m.uvw[i], c);
    for (int k = 0; k < 3; ++k) {
      const Vector64& a = c[k];
      const Vector64& b = c[(k + 1) % 3];
      // t picks a random point along the edge from corner k to corner k + 1.
      const double t = uniform(rng, 0, 1);
      addPerturbed(a.x * W, a.y * H);
      addPerturbed((a.x + b.x) / 2 * W, (a.y + b.y) / 2 * H);
      addPerturbed((a.x + t * (b.x - a.x)) * W, (a.y + t * (b.y - a.y)) * H);
    }
    // The inside, near the centroid; and just outside, where rounding may still let a point pass: out
    // from the centroid through each corner and edge midpoint, at scales from a hair to a third of the
    // triangle.
    const Vector64 centre{(c[0].x + c[1].x + c[2].x) / 3, (c[0].y + c[1].y + c[2].y) / 3, 0};
    out.push_back({centre.x * W, centre.y * H});
    for (int k = 0; k < 3; ++k) {
      const Vector64 mid{(c[k].x + c[(k + 1) % 3].x) / 2, (c[k].y + c[(k + 1) % 3].y) / 2, 0};
      for (const Vector64& f : {c[k], mid}) {
        for (int r = 0; r < 4; ++r) {
          // Mostly in the band where single-precision weights of a thin triangle still pass.
          const double s = std::pow(10, r == 0 ? uniform(rng, -7, -0.5) : uniform(rng, -5, -2.5));
          // The point is f + s · (f − centre), on the ray from the centroid through f and beyond f
          // by s times that distance. For example, s = 0.01 lands 1% of the centroid-to-corner
          // length outside the corner.
          out.push_back({(f.x + s * (f.x - centre.x)) * W, (f.y + s * (f.y - centre.y)) * H});
        }
      }
    }
  }

  // Adds 1500 uniform samples over the buffer plus a 3% margin on every side.
  for (int i = 0; i < 1500; ++i)
    out.push_back({uniform(rng, -0.03, 1.03) * W, uniform(rng, -0.03, 1.03) * H});
  return out;
}

// ---- Differential test.

struct Family {
  // Shown in failure messages, and used as the instance name of each parameterised test.
  const char* name;
  // Fills an empty mesh, drawing every random choice from the given generator.
  void (*build)(Mesh&, Rng&);
};

// Found by googletest through argument-dependent lookup, so a parameter prints as its name rather
// than as raw bytes.
void PrintTo(const Family& family, std::ostream* os) { *os << family.name; }

const Family kFamilies[] = {
    {"grid", gridMesh},
    {"random", randomMesh},
    {"overlap", overlapMesh},
    {"tilted", tiltedMesh},
    {"degenerate", degenerateMesh},
    {"sliver", sliverMesh},
    {"fan", fanMesh},
    {"huge", hugeMesh},
    {"tiny", tinyMesh},
    {"invalid", invalidMesh},
    {"mixed", mixedMesh},
};

// Each scene is prepared once for each limit, and the same samples are compared at every one.
constexpr int32_t kDepthLimits[] = {1, 2, 3, 4, 5, 7};
// Three scenes per family. The seeds differ by family through the name hash added below.
constexpr int kSeeds = 3;

class LensRayDifferential : public testing::TestWithParam<Family> {};

TEST_P(LensRayDifferential, ProductionRayEqualsLiteralScan) {
  const Family& family = GetParam();
  // compared, hits and bigLists are summed over all scenes so the coverage checks at the end see
  // the whole run.
  size_t compared = 0, hits = 0, bigLists = 0, mismatches = 0;
  std::string where;  // seed and depth limit of every scene that mismatched, with the count
  for (int seed = 0; seed < kSeeds; ++seed) {
    // std::hash of a string is implementation-defined, so the exact scenes can differ between
    // standard libraries. They do not differ between runs on the same one.
    Rng rng(0x9e3779b97f4a7c15ull * static_cast<uint64_t>(seed + 1) + std::hash<std::string>{}(family.name));
    Mesh mesh;
    family.build(mesh, rng);
    randomMatrices(mesh, rng);
    randomBuffer(mesh, rng);
    // The samples are drawn once per scene, after the matrices and buffer are set. Every depth
    // limit then sees the same points.
    const std::vector<Sample> samples = samplesFor(mesh, rng, 300);
    for (int32_t level : kDepthLimits) {
      const auto node = preparedNode(mesh, level);
      size_t sceneMismatches = 0;
      for (const Sample& s : samples) {
        // The literal scan gives the expected ray together with its winner, weights and candidate
        // count. These extras feed the statistics and the failure message.
        const Literal want = literalRay(*node, s.x, s.y);
        const Ray got = productionRay(*node, s.x, s.y);
        ++compared;
        // A winner of −1 or below means no triangle took the sample.
        hits += want.winner >= 0;
        bigLists += want.candidates >= 8;
        // Only a match in every bit passes; there is no tolerance.
        if (sameBits(got, want.ray)) continue;
        // Only the first four mismatches over the whole family are printed in full. All of them
        // are counted.
        if (mismatches++ < 4) {
          ADD_FAILURE() << family.name << " seed " << seed << " depth limit " << level << " triangles "
                        << mesh.uvw.size() << " buffer " << hex(mesh.width) << " x " << hex(mesh.height)
                        << "\n  sample x " << hex(s.x) << " y " << hex(s.y) << "\n  literal winner "
                        << want.winner << " uv " << hex(want.uvw) << " weights " << hex(want.wa) << " "
                        << hex(want.wb) << " " << hex(want.wc) << " (of " << want.candidates << " candidates)"
                        << "\n  literal    " << hex(want.ray) << "\n  production " << hex(got);
        }
        ++sceneMismatches;
      }
      // Records the seed, limit and count of each scene with mismatches, so the final message says
      // where to look.
      if (sceneMismatches > 0) {
        where += std::string(" seed ") + std::to_string(seed) + "/limit " + std::to_string(level) + ": " +
                 std::to_string(sceneMismatches) + ";";
      }
    }
  }
  EXPECT_EQ(mismatches, 0u) << "of " << compared << " samples;" << where;
  // The comparison means something only if rays hit, miss and go through big leaves.
  EXPECT_GT(hits, compared / 10) << "hits " << hits << " of " << compared;
  EXPECT_LT(hits, compared) << "hits " << hits << " of " << compared;
  EXPECT_GT(bigLists, compared / 10) << "samples with 8 or more candidates " << bigLists << " of "
                                     << compared;
}

// Instances are named after their family, so a failure reads as
// Meshes/LensRayDifferential.ProductionRayEqualsLiteralScan/sliver.
INSTANTIATE_TEST_SUITE_P(Meshes, LensRayDifferential, testing::ValuesIn(kFamilies),
                         [](const testing::TestParamInfo<Family>& info) {
                           return std::string(info.param.name);
                         });

// ---- Cases that decide outcomes.

constexpr double kSide = 1024;  // a power of two: u · kSide / kSide is u again, exactly

// World points that tell the triangles apart.
Vector64 worldOf(int triangle, int corner) {
  // Every triangle and corner gets a different point. For example, triangle 1, corner 2 is (2.0,
  // 1.0, 4.0).
  return {1.5 * triangle + 0.25 * corner, 2.0 - 0.5 * corner, 3.0 * triangle + 1.0};
}

// The fourth corner repeats c.
UVWStruct uvTri(Vector64 a, Vector64 b, Vector64 c) { return {a, b, c, c}; }

// Triangles in [0.9, 0.99]², within the root's high-x, high-y quadrant like every case below, so that
// the quadrant's leaf is big enough for the lookup's grid.
void pad(Mesh& m, int count) {
  // Lays the padding out in rows of eight. With 24 it makes three rows at u 0.90 to 0.97 and v
  // 0.90 to 0.92. Legs are 0.008 against a spacing of 0.01, so the padding triangles never touch
  // one another.
  for (int i = 0; i < count; ++i) {
    const double u = 0.9 + 0.01 * (i % 8), v = 0.9 + 0.01 * (i / 8);
    m.addTriangle({u, v, 0}, {u + 0.008, v, 0}, {u, v + 0.008, 0}, {0, 0, -5}, {0, 1, -5}, {1, 0, -5});
  }
}

// The case triangles come first, so they keep indices 0, 1 and so on, and the padding follows
// them. Matrices and buffer are fixed, so every case sees the same projection.
Mesh caseMesh(const std::vector<UVWStruct>& tris, int padding) {
  Mesh m;
  m.width = m.height = kSide;
  m.objMatrix = {{0.5, -1, 2}, {0, 1.5, 0.25}, {-0.75, 0, 1}, {0.125, 0.5, 2}};
  m.camMatrix.off = {-3, 7, -11};
  for (size_t t = 0; t < tris.size(); ++t) {
    const int ti = static_cast<int>(t);
    m.addTriangle(tris[t].a, tris[t].b, tris[t].c, worldOf(ti, 0), worldOf(ti, 1), worldOf(ti, 2));
  }
  pad(m, padding);
  return m;
}

Ray rayAt(const ZozevarareRavIrer& node, Vector64 uv) {
  // Scaling uv by kSide gives the pixel, which the lens divides back to the same uv.
  return productionRay(node, uv.x * kSide, uv.y * kSide);
}

// The ray that polygon k of the node would give at uv.
Ray rayOf(const ZozevarareRavIrer& node, const Mesh& m, size_t k, Vector64 uv) {
  double wa, wb, wc;
  referenceWeights(uv, m.uvw[k].a, m.uvw[k].b, m.uvw[k].c, wa, wb, wc);
  return aimedRay(node, m.polygons[k], wa, wb, wc);
}

struct SharedPointCase {
  const char* name;
  UVWStruct first, second;
  Vector64 point;
};

// Where two triangles both contain a point, the one added first, index 0, must win.
TEST(LensRayCases, LowerPolygonIndexWinsWherePolygonsMeetOrOverlap) {
  const SharedPointCase cases[] = {
      {"diagonal edge midpoint",
       uvTri({0.5625, 0.5625, 0}, {0.8125, 0.5625, 0}, {0.5625, 0.8125, 0}),
       uvTri({0.8125, 0.5625, 0}, {0.8125, 0.8125, 0}, {0.5625, 0.8125, 0}),
       {0.6875, 0.6875, 0}},
      {"vertical edge",
       uvTri({0.625, 0.5625, 0}, {0.625, 0.8125, 0}, {0.5625, 0.6875, 0}),
       uvTri({0.625, 0.5625, 0}, {0.75, 0.6875, 0}, {0.625, 0.8125, 0}),
       {0.625, 0.65625, 0}},
      {"shared corner",
       uvTri({0.75, 0.75, 0}, {0.875, 0.75, 0}, {0.75, 0.875, 0}),
       uvTri({0.625, 0.625, 0}, {0.75, 0.625, 0}, {0.75, 0.75, 0}),
       {0.75, 0.75, 0}},
      {"overlapping islands",
       uvTri({0.55, 0.55, 0}, {0.85, 0.56, 0}, {0.57, 0.84, 0}),
       uvTri({0.6, 0.6, 0}, {0.8, 0.62, 0}, {0.63, 0.81, 0}),
       {0.66, 0.67, 0}},
      {"tilted over flat",
       uvTri({0.55, 0.55, 0.3}, {0.85, 0.56, -0.2}, {0.57, 0.84, 0.1}),
       uvTri({0.55, 0.55, 0}, {0.85, 0.55, 0}, {0.55, 0.85, 0}),
       {0.62, 0.61, 0}},
  };
  for (const SharedPointCase& c : cases) {
    // Each case runs without padding and with the padding that makes its leaf big enough for the
    // lookup's grid.
    for (int padding : {0, 24}) {
      // Swapping the two triangles shows the winner follows the index, not the shape or the
      // winding.
      for (bool swapped : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " padding " + std::to_string(padding) +
                     (swapped ? " swapped" : "") + " point " + hex(c.point));
        const UVWStruct& low = swapped ? c.second : c.first;
        const UVWStruct& high = swapped ? c.first : c.second;
        // Both triangles must contain the point by the reference test; otherwise the case does not
        // test a tie.
        ASSERT_TRUE(referenceInside(c.point, low)) << hex(low);
        ASSERT_TRUE(referenceInside(c.point, high)) << hex(high);
        const Mesh m = caseMesh({low, high}, padding);
        const auto node = preparedNode(m, 1);
        if (padding > 0) {
          // Eight or more candidates confirms the point's leaf is the padded one.
          ASSERT_GE(literalRay(*node, c.point.x * kSide, c.point.y * kSide).candidates, 8u);
        }
        const Ray got = rayAt(*node, c.point);
        const Ray lowRay = rayOf(*node, m, 0, c.point), highRay = rayOf(*node, m, 1, c.point);
        // If both polygons aimed the same ray, any winner would pass, so the case must tell them
        // apart.
        ASSERT_FALSE(sameBits(lowRay, highRay)) << "the case cannot tell the two apart";
        EXPECT_TRUE(sameBits(got, lowRay)) << "got  " << hex(got) << "\nwant " << hex(lowRay);
      }
    }
  }
}

// A point on the edge shared by two triangles whose rounded weights reject it in both must get the
// default ray.
TEST(LensRayCases, SharedEdgePointThatFailsBothTrianglesGetsTheDefaultRay) {
  // Awkward coordinates, so that the single-precision weights along the edge are inexact.
  const Vector64 a{0.5634567, 0.5718281, 0}, b{0.8660254, 0.8071067, 0};
  const UVWStruct left = uvTri(a, b, {0.6141592, 0.9, 0});
  const UVWStruct right = uvTri(b, a, {0.9, 0.6414213, 0});
  bool found = false;
  Vector64 point{};
  // Walks t = 0.001 to 0.999 along the edge and tries ±4 ulps on each pixel axis, up to 999 × 81
  // points. It stops at the first point both reference tests reject.
  for (int k = 1; k < 1000 && !found; ++k) {
    const double t = k / 1000.0;
    const double x = (a.x + t * (b.x - a.x)) * kSide, y = (a.y + t * (b.y - a.y)) * kSide;
    for (int dx = -4; dx <= 4 && !found; ++dx) {
      for (int dy = -4; dy <= 4 && !found; ++dy) {
        // Division by the power of two kSide is exact, so the pixel the node later sees is this
        // point times kSide again.
        const Vector64 p{stepUlps(x, dx) / kSide, stepUlps(y, dy) / kSide, 0};
        if (!referenceInside(p, left) && !referenceInside(p, right)) found = true, point = p;
      }
    }
  }
  ASSERT_TRUE(found) << "no point on the edge fails both triangles";
  for (int padding : {0, 24}) {
    SCOPED_TRACE(std::string("padding ") + std::to_string(padding) + " point " + hex(point));
    const Mesh m = caseMesh({left, right}, padding);
    const auto node = preparedNode(m, 1);
    if (padding > 0) {
      ASSERT_GE(literalRay(*node, point.x * kSide, point.y * kSide).candidates, 8u);
    }
    const Ray got = rayAt(*node, point);
    // Both the production lookup and the literal scan must give the default ray there.
    EXPECT_TRUE(sameBits(got, defaultRay())) << hex(got);
    EXPECT_TRUE(sameBits(got, literalRay(*node, point.x * kSide, point.y * kSide).ray));
  }
}

// At corner a the weights are exactly (1, 0, 0), so the direction must equal the normalised vector
// from the camera offset to that corner's world point.
TEST(LensRayCases, PointOnFirstCornerAimsExactlyAtThatCornersWorldPoint) {
  const UVWStruct tris[] = {
      uvTri({0.5625, 0.5625, 0}, {0.8125, 0.59375, 0}, {0.6, 0.8, 0}),
      uvTri({0.703125, 0.6875, 0}, {0.55, 0.6, 0}, {0.8, 0.85, 0}),
      uvTri({0.75, 0.8125, 0}, {0.6, 0.55, -0.5}, {0.85, 0.6, 0.125}),  // tilted through a flat corner 1
  };
  for (const UVWStruct& t : tris) {
    for (int padding : {0, 24}) {
      SCOPED_TRACE(hex(t) + " padding " + std::to_string(padding));
      Mesh m = caseMesh({t}, padding);
      const auto node = preparedNode(m, 1);
      double wa, wb, wc;
      // Checks the precondition that the reference weights at a are exact.
      referenceWeights(t.a, t.a, t.b, t.c, wa, wb, wc);
      ASSERT_TRUE(wa == 1 && wb == 0 && wc == 0) << hex(wa) << " " << hex(wb) << " " << hex(wc);
      // The expected direction: the object matrix applied to point a, minus the camera offset,
      // normalised.
      Vector64 dir = (m.objMatrix * m.points[static_cast<size_t>(m.polygons[0].a)]) - m.camMatrix.off;
      dir.Normalize();
      const Ray got = rayAt(*node, t.a);
      EXPECT_TRUE(sameBits(got.v, dir)) << hex(got.v) << " want " << hex(dir);
      EXPECT_TRUE(sameBits(got.p, m.camMatrix.off)) << hex(got.p);
      // All three per-component direction and origin entries must equal the main ones.
      for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(sameBits(got.vv[i], dir) && sameBits(got.pp[i], m.camMatrix.off));
    }
  }
}

// With the camera placed on corner a's world point, the aimed direction is the zero vector.
// Whatever normalising would do, the result must be the ray set up with a zero direction.
TEST(LensRayCases, SurfacePointAtTheCameraGivesAZeroDirection) {
  const UVWStruct t = uvTri({0.5625, 0.5625, 0}, {0.8125, 0.59375, 0}, {0.6, 0.8, 0});
  for (int padding : {0, 24}) {
    Mesh m = caseMesh({t}, padding);
    m.camMatrix.off = m.objMatrix * m.points[static_cast<size_t>(m.polygons[0].a)];
    const auto node = preparedNode(m, 1);
    const Ray got = rayAt(*node, t.a);
    Ray want{};
    setRay(want, m.camMatrix.off, {0, 0, 0});
    EXPECT_TRUE(sameBits(got, want)) << "padding " << padding << "\n got  " << hex(got) << "\n want "
                                     << hex(want);
  }
}

// Rays over a pixel grid; the grid's pixels fall on the tri below and off it.
std::vector<Ray> raysOver(const ZozevarareRavIrer& node, int n) {
  // (n + 1)² samples on a lattice from 0 to kSide inclusive. For n = 40 that is 1681 samples,
  // including the far edges.
  std::vector<Ray> out;
  for (int j = 0; j <= n; ++j) {
    for (int i = 0; i <= n; ++i) out.push_back(productionRay(node, kSide * i / n, kSide * j / n));
  }
  return out;
}

// Replacing the camera's axes must leave every ray bit-identical. Moving its offset must move the
// origin of every aimed ray and change every aimed direction.
TEST(LensRayCases, TurningTheCameraChangesNothingMovingItMovesTheOrigin) {
  Rng rng(11);
  Mesh m;
  m.width = m.height = kSide;
  addIslands(m, rng, 3);
  randomMatrices(m, rng);
  const auto base = preparedNode(m, 3);
  const std::vector<Ray> before = raysOver(*base, 40);

  Mesh turned = m;
  // The comma operator sets the three axes one after another.
  turned.camMatrix.v1 = {0, 0, 1}, turned.camMatrix.v2 = {1, 0, 0}, turned.camMatrix.v3 = {0, 3, 0};
  const auto turnedNode = preparedNode(turned, 3);
  const std::vector<Ray> afterTurn = raysOver(*turnedNode, 40);
  ASSERT_EQ(before.size(), afterTurn.size());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(sameBits(before[i], afterTurn[i])) << "sample " << i;

  Mesh moved = m;
  moved.camMatrix.off = m.camMatrix.off + Vector64{0.5, -2, 1};
  const auto movedNode = preparedNode(moved, 3);
  const std::vector<Ray> afterMove = raysOver(*movedNode, 40);
  size_t aimed = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    // A sample that missed before the move must still miss after it.
    if (sameBits(before[i], defaultRay())) {
      EXPECT_TRUE(sameBits(afterMove[i], defaultRay())) << "sample " << i;
      continue;
    }
    ++aimed;
    EXPECT_TRUE(sameBits(afterMove[i].p, moved.camMatrix.off))
        << "sample " << i << " " << hex(afterMove[i].p);
    EXPECT_FALSE(sameBits(afterMove[i].v, before[i].v)) << "sample " << i;
  }
  EXPECT_GT(aimed, before.size() / 10);
}

// The fourth point index and fourth uv corner must not affect any ray, whatever they hold.
TEST(LensRayCases, FourthCornersPlayNoPart) {
  Rng rng(12);
  Mesh m;
  m.width = m.height = kSide;
  addIslands(m, rng, 3);
  for (int i = 0; i < 30; ++i) addSmall(m, rng, uniform(rng, 0, 1), uniform(rng, 0, 1), 0.05);
  randomMatrices(m, rng);
  const auto base = preparedNode(m, 2);
  const std::vector<Ray> before = raysOver(*base, 60);

  const int32_t garbageIndex[] = {-1, INT_MAX, INT_MIN, static_cast<int32_t>(m.points.size())};
  const Vector64 garbageCorner[] = {{kNaN, kNaN, kNaN}, {-kInf, 2, 3}, {0.5, 0.5, 0}, {1e300, -1e300, 7}};
  Mesh changed = m;
  // Every polygon gets one of four broken fourth indices and one of four broken fourth corners,
  // chosen by i mod 4.
  for (size_t i = 0; i < changed.polygons.size(); ++i) {
    changed.polygons[i].d = garbageIndex[i % 4];
    changed.uvw[i].d = garbageCorner[i % 4];
  }
  const auto changedNode = preparedNode(changed, 2);
  const std::vector<Ray> after = raysOver(*changedNode, 60);
  size_t aimed = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_TRUE(sameBits(before[i], after[i])) << "sample " << i;
    aimed += !sameBits(before[i], defaultRay());
  }
  // More than a tenth of the samples must be aimed, so the equality is not met by misses alone.
  EXPECT_GT(aimed, before.size() / 10);
}

// A pixel maps to uv as (x / width, y / height), with no half-pixel offset and no flip of v.
TEST(LensRayCases, PixelPositionIsTheUvPointWithoutShiftOrFlip) {
  struct Case {
    const char* name;
    double width, height, x, y;
    Vector64 corner;  // UV corner 1 of the triangle that should take the sample
  };
  const Case cases[] = {
      {"origin", 1000, 777, 0, 0, {0, 0, 0}},
      {"x = width", 777, 1000, 777, 250, {1, 0.25, 0}},
      {"y = height", 640, 480, 160, 480, {0.25, 1, 0}},
      {"both far edges", 333, 4096, 333, 4096, {1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The triangle at the corner, and decoys where a half-pixel shift or a flipped v would land.
    const double s = 0.125, du = c.corner.x == 1 ? -s : s, dv = c.corner.y == 1 ? -s : s;
    Mesh m;
    m.width = c.width, m.height = c.height;
    m.camMatrix.off = {0.25, -9, 4};
    m.addTriangle(c.corner, {c.corner.x + du, c.corner.y, 0}, {c.corner.x, c.corner.y + dv, 0}, {1, 2, 3},
                  {4, 5, 6}, {7, 8, 10});
    const Vector64 flipped{c.corner.x, 1 - c.corner.y, 0};
    // The decoy sits where v = 1 − v would land. Its world points are negated, so a flipped lookup
    // would aim elsewhere.
    m.addTriangle(flipped, {flipped.x + du, flipped.y, 0}, {flipped.x, flipped.y - dv, 0}, {-1, -2, -3},
                  {-4, -5, -6}, {-7, -8, -10});
    const auto node = preparedNode(m, 1);
    // The expected direction: towards corner 1's world point (1, 2, 3). For "x = width", x 777
    // over width 777 gives u = 1 and y 250 over 1000 gives v = 0.25.
    Vector64 dir = Vector64{1, 2, 3} - m.camMatrix.off;
    dir.Normalize();
    const Ray got = productionRay(*node, c.x, c.y);
    EXPECT_TRUE(sameBits(got.v, dir)) << hex(got.v) << " want " << hex(dir);
    // Half a pixel inwards is no longer on corner 1.
    const Ray shifted = productionRay(*node, c.x + (du > 0 ? 0.5 : -0.5), c.y + (dv > 0 ? 0.5 : -0.5));
    EXPECT_FALSE(sameBits(shifted.v, dir));
  }
}

// A triangle whose uv corners coincide has no inside, so no sample on or near its segment takes a
// ray.
TEST(LensRayCases, TriangleWithTwoCoincidingUvCornersNeverTakesARay) {
  const Vector64 p{0.6875, 0.5625, 0}, q{0.8125, 0.75, 0};
  const UVWStruct tris[] = {uvTri(p, p, q), uvTri(p, q, q), uvTri(q, p, q), uvTri(p, p, p)};
  for (const UVWStruct& t : tris) {
    for (int padding : {0, 24}) {
      SCOPED_TRACE(hex(t) + " padding " + std::to_string(padding));
      const auto node = preparedNode(caseMesh({t}, padding), 1);
      for (int k = 0; k <= 64; ++k) {
        const double f = k / 64.0;
        const Vector64 on{p.x + f * (q.x - p.x), p.y + f * (q.y - p.y), 0};
        for (int d = -2; d <= 2; ++d) {
          // Steps the two pixel coordinates by opposite ulp counts, so the samples straddle the
          // segment pq on both sides. That is 65 × 5 samples.
          const double x = stepUlps(on.x * kSide, d), y = stepUlps(on.y * kSide, -d);
          EXPECT_TRUE(sameBits(productionRay(*node, x, y), defaultRay())) << hex(x) << " " << hex(y);
        }
      }
    }
  }
}

// A polygon with a broken point index is passed over. The scan then goes on to the next candidate
// rather than stopping with no ray.
TEST(LensRayCases, UnusableEntriesAreSkippedAndTheScanGoesOn) {
  const UVWStruct under = uvTri({0.55, 0.55, 0}, {0.75, 0.55, 0}, {0.55, 0.75, 0});
  const UVWStruct over = uvTri({0.6, 0.6, 0}, {0.85, 0.6, 0}, {0.6, 0.85, 0});
  const Vector64 both{0.62, 0.62, 0}, overOnly{0.8, 0.62, 0};
  ASSERT_TRUE(referenceInside(both, under) && referenceInside(both, over));
  ASSERT_TRUE(!referenceInside(overOnly, under) && referenceInside(overOnly, over));
  struct Case {
    const char* name;
    int corner;     // which point index of polygon 0 is broken
    int32_t index;  // what it becomes, or what is added to the point count
    bool relative;
  };
  const Case cases[] = {{"a = -1", 0, -1, false},
                        {"b = point count", 1, 0, true},
                        {"c = point count + 5", 2, 5, true},
                        {"a = INT_MIN", 0, INT_MIN, false},
                        {"c = INT_MAX", 2, INT_MAX, false}};
  for (const Case& c : cases) {
    for (int padding : {0, 24}) {
      SCOPED_TRACE(std::string(c.name) + " padding " + std::to_string(padding));
      // over is polygon 0 and under is polygon 1. With over broken, the shared point must go to
      // under, and the point only over covers must miss.
      Mesh m = caseMesh({over, under}, padding);
      cornerIndex(m.polygons[0], c.corner) =
          c.relative ? static_cast<int32_t>(m.points.size()) + c.index : c.index;
      const auto node = preparedNode(m, 1);
      const Ray got = rayAt(*node, both);
      EXPECT_TRUE(sameBits(got, rayOf(*node, m, 1, both))) << hex(got);
      EXPECT_TRUE(sameBits(rayAt(*node, overOnly), defaultRay()));
    }
  }
  // Entries beyond the polygon array (the last indices): alone, or over a usable polygon.
  for (int padding : {0, 24}) {
    SCOPED_TRACE(std::string("entries beyond the polygons, padding ") + std::to_string(padding));
    // With no case triangles, the two entries follow the padding in uvw and have no polygon of
    // their own.
    Mesh alone = caseMesh({}, padding);
    alone.uvw.push_back(under);
    alone.uvw.push_back(over);
    // uvw entries past the polygons must never take a ray, even where they cover the point.
    EXPECT_TRUE(sameBits(rayAt(*preparedNode(alone, 1), both), defaultRay()));

    Mesh beyond = caseMesh({under}, padding);
    beyond.uvw.push_back(over);
    const auto node = preparedNode(beyond, 1);
    // Here under is polygon 0 and over is an entry with no polygon. Only under can take the shared
    // point.
    EXPECT_TRUE(sameBits(rayAt(*node, both), rayOf(*node, beyond, 0, both)));
    EXPECT_TRUE(sameBits(rayAt(*node, overOnly), defaultRay()));
  }
}

// Inputs for which a fused multiply-add in the solve would change the weights, and with them whether
// the point is inside. The expected weights were worked out once with one rounding per operation.
struct PinnedWeights {
  Vector64 a, b, c;
  // Pixels over 1000, so (630, 317) is uv (0.63, 0.317).
  double x, y;  // pixel position on a 1000 × 1000 buffer
  double wa, wb, wc;
};

// Weights with the same float dot products but with the products in the denominator and numerators
// fused. wa is left in double as (1 − wb) − wc.
void fusedWeights(Vector64 p, Vector64 a, Vector64 b, Vector64 c, double& wa, double& wb, double& wc) {
  const auto dot = [](const Vector64& u, const Vector64& v) { return u.x * v.x + u.y * v.y + u.z * v.z; };
  const Vector64 e0 = b - a, e1 = c - a, e2 = p - a;
  const float d00 = static_cast<float>(dot(e0, e0)), d01 = static_cast<float>(dot(e0, e1));
  const float d11 = static_cast<float>(dot(e1, e1)), d20 = static_cast<float>(dot(e2, e0));
  const float d21 = static_cast<float>(dot(e2, e1));
  const float den = std::fma(d00, d11, -(d01 * d01));
  wb = static_cast<double>(std::fma(d11, d20, -(d01 * d21)) / den);
  wc = static_cast<double>(std::fma(d00, d21, -(d01 * d20)) / den);
  wa = (1.0 - wb) - wc;
}

TEST(LensRayCases, WeightsRoundAtEveryStepWithoutContraction) {
  const PinnedWeights cases[] = {
      // Near edge bc: wa is 2^-25 here, and -2^-24 with the fused products.
      {{0.409, 0.295, 0},
       {0.423, 0.386, 0},
       {0.861, 0.24, 0},
       630,
       317,
       0x1p-25,
       0x1.0e0704p-1,
       0x1.e3f1f6p-2},
      // Exactly on corner 2: wb is 1, and the fused products push wa below 0.
      {{0.205, 0.594, 0}, {0.356, 0.109, 0}, {0.203, 0.081, 0}, 356, 109, 0x0p+0, 0x1p+0, 0x0p+0},
  };
  for (const PinnedWeights& c : cases) {
    SCOPED_TRACE(hex(c.a) + " " + hex(c.b) + " " + hex(c.c) + " at " + hex(c.x) + ", " + hex(c.y));
    // The pixel position as uv on the 1000 × 1000 buffer.
    const Vector64 p{c.x / 1000, c.y / 1000, 0};
    // The den of this case does change under contraction.
    const auto dot = [](const Vector64& u, const Vector64& v) { return u.x * v.x + u.y * v.y + u.z * v.z; };
    const Vector64 e0 = c.b - c.a, e1 = c.c - c.a;
    const float d00 = static_cast<float>(dot(e0, e0)), d01 = static_cast<float>(dot(e0, e1));
    const float d11 = static_cast<float>(dot(e1, e1));
    const float product = d00 * d11, square = d01 * d01;
    // Precondition: the rounded and fused denominators differ in bits, so contraction would be
    // visible.
    ASSERT_NE(std::bit_cast<uint32_t>(product - square),
              std::bit_cast<uint32_t>(std::fma(d00, d11, -square)));

    double wa, wb, wc;
    // The weights must match the pinned values bit for bit.
    barycentric(p, c.a, c.b, c.c, wa, wb, wc);
    EXPECT_TRUE(sameBits(wa, c.wa) && sameBits(wb, c.wb) && sameBits(wc, c.wc))
        << "got " << hex(wa) << " " << hex(wb) << " " << hex(wc);
    double fa, fb, fc;
    fusedWeights(p, c.a, c.b, c.c, fa, fb, fc);
    // The pinned weights pass the inside test and the fused ones fail it, so contraction would
    // change the outcome.
    ASSERT_TRUE(insideTest(c.wa, c.wb));
    ASSERT_FALSE(insideTest(fa, fb)) << "fused weights " << hex(fa) << " " << hex(fb) << " " << hex(fc);

    // The lens takes the ray with exactly these weights.
    Mesh m;
    m.width = m.height = 1000;
    m.objMatrix = {{0.5, -1, 2}, {0, 1.5, 0.25}, {-0.75, 0, 1}, {0.125, 0.5, 2}};
    m.camMatrix.off = {-3, 7, -11};
    m.addTriangle(c.a, c.b, c.c, {1, 2, 3}, {-4, 5, 0.5}, {7, -8, 9});
    // A row of small triangles along v = 0.01 fills both low-v leaves enough for the lookup's grid.
    for (int i = 0; i < 24; ++i) {
      const double u = 0.02 + 0.04 * i;
      m.addTriangle({u, 0.01, 0}, {u + 0.02, 0.01, 0}, {u, 0.03, 0}, {0, 0, 0}, {0, 1, 0}, {1, 0, 0});
    }
    const auto node = preparedNode(m, 1);
    ASSERT_GE(literalRay(*node, c.x, c.y).candidates, 8u);
    const Ray got = productionRay(*node, c.x, c.y);
    // The ray aimed with the pinned weights is the one the lens must give.
    const Ray want = aimedRay(*node, m.polygons[0], c.wa, c.wb, c.wc);
    EXPECT_TRUE(sameBits(got, want)) << "got  " << hex(got) << "\nwant " << hex(want);
  }
}

// A node never prepared, and a node prepared with the last argument false, both give the default
// ray everywhere.
TEST(LensRayCases, NodeWithoutPreparationGivesTheDefaultRay) {
  ZozevarareRavIrer fresh;
  for (double x : {0.0, 0.5, 100.0, kNaN}) {
    EXPECT_TRUE(sameBits(productionRay(fresh, x, x), defaultRay())) << hex(x);
  }
  // Fields set and the tree filled, but the preparation not finished.
  Rng rng(13);
  Mesh m;
  addIsland(m, rng, 0, 0, 1, 1, 8, 8);
  ZozevarareRavIrer unfinished;
  // The island covers the whole square in an 8 × 8 grid.
  prepare(unfinished, m, 3, false);
  size_t covered = 0;
  for (int j = 0; j < 32; ++j) {
    for (int i = 0; i < 32; ++i) {
      // Pixel centres every 32 pixels, from 16 to 1008 on each axis.
      const double x = (i + 0.5) * 32, y = (j + 0.5) * 32;
      covered += literalRay(unfinished, x, y).winner >= 0;
      EXPECT_TRUE(sameBits(productionRay(unfinished, x, y), defaultRay())) << x << " " << y;
    }
  }
  EXPECT_EQ(covered, 32u * 32u);  // the literal scan would have aimed every one of them
}

// Big right triangle beside the square: its float products overflow, the denominator becomes +inf and
// the weights (1, -0, -0), which pass wherever the numerators stay finite, far outside the triangle.
// Seven small triangles share its leaf, enough for the lookup to grid the leaf.
TEST(LensRayCases, OverflowingDenominatorPassesLikeTheLiteralScan) {
  Mesh m;
  m.width = m.height = kSide;
  m.addTriangle({0x1.dcd65p+29, 0x1.dcd65p+29, 0}, {0x1.65a0bcp+32, 0x1.dcd65p+29, 0},
                {0x1.dcd65p+29, 0x1.65a0bcp+32, 0}, {1, 2, 3}, {4, 5, 6}, {7, 8, 9});
  for (int k = 0; k < 7; ++k) {
    const double u = 0.5625 + 0.046875 * k;
    // Seven triangles 0.03125 on a side at v = 0.5625, with u from 0.5625 to 0.84375. All lie in
    // the high quadrant, so together with the big triangle the leaf holds eight.
    m.addTriangle({u, 0.5625, 0}, {u + 0.03125, 0.5625, 0}, {u, 0.59375, 0}, {0, 0, 1}, {0, 1, 1}, {1, 0, 1});
  }
  const auto node = preparedNode(m, 1);
  const Vector64 p{0.75, 0.75, 0};  // pixel (768, 768)
  double wa, wb, wc;
  referenceWeights(p, m.uvw[0].a, m.uvw[0].b, m.uvw[0].c, wa, wb, wc);
  // Precondition: the reference weights are exactly (1, −0, −0), with negative zeros.
  ASSERT_TRUE(sameBits(wa, 1.0) && sameBits(wb, -0.0) && sameBits(wc, -0.0))
      << hex(wa) << " " << hex(wb) << " " << hex(wc);
  const Literal want = literalRay(*node, p.x * kSide, p.y * kSide);
  ASSERT_EQ(want.winner, 0);
  ASSERT_EQ(want.candidates, 8u);
  const Ray got = rayAt(*node, p);
  EXPECT_TRUE(sameBits(got, want.ray)) << "\nliteral    " << hex(want.ray) << "\nproduction " << hex(got);
}

// ---- Concurrency.

TEST(LensRayConcurrency, EightThreadsGiveTheRaysOfOne) {
  // Many threads call CreateRay on one prepared node at once, and every thread must produce the
  // single-threaded rays.
  Rng rng(21);
  Mesh m;
  addIslands(m, rng, 4);
  randomMesh(m, rng);
  tiltedMesh(m, rng);
  randomMatrices(m, rng);
  m.width = m.height = 256;
  const auto node = preparedNode(m, 4);

  const auto render = [&](std::vector<Ray>& out) {
    // Two rays per pixel, at its centre and at its corner. That is 131072 rays per render.
    out.resize(2 * 256 * 256);
    for (int y = 0; y < 256; ++y) {
      for (int x = 0; x < 256; ++x) {
        const size_t i = 2 * (static_cast<size_t>(y) * 256 + static_cast<size_t>(x));
        node->CreateRay(&out[i], x + 0.5, y + 0.5);
        node->CreateRay(&out[i + 1], x, y);
      }
    }
  };
  std::vector<Ray> single;
  render(single);
  size_t aimed = 0;
  for (const Ray& r : single) aimed += !sameBits(r, defaultRay());
  // More than a quarter of the rays must be aimed, so the comparison is not of default rays alone.
  ASSERT_GT(aimed, single.size() / 4);

  constexpr int kThreads = 8;
  std::vector<std::vector<Ray>> results(kThreads);
  // The latch holds every thread until all eight have arrived, so their renders overlap.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own results vector and shares only the node. t is captured by
    // value.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      render(results[static_cast<size_t>(t)]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    const std::vector<Ray>& r = results[static_cast<size_t>(t)];
    ASSERT_EQ(r.size(), single.size());
    size_t differing = 0;
    for (size_t i = 0; i < r.size(); ++i) differing += !sameBits(r[i], single[i]);
    // Every thread must match the single run in every bit of every ray.
    EXPECT_EQ(differing, 0u) << "thread " << t;
  }
}

}  // namespace
