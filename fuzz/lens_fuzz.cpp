// Hostile meshes for the lens. The bytes decode into UV triangles (corners on power-of-two grids, one ulp
// beside them, shared with earlier triangles, extreme or non-finite; tilted planes, islands, fans, copies),
// polygons with broken point indices, UV entries beyond the polygons, a depth limit, a buffer, matrices
// and sample points. At every sample the lens's ray must equal the literal scan's to the bit; on a
// mismatch the whole case is printed in hexfloat and the run aborts.
//
// Layout: depth limit, buffer, matrices, preparation flags; an operation count, then operations (a
// triangle, a grid island, a fan, a copy of an earlier triangle, a UV entry beyond the polygons, a
// broken point index); then sample points until the input ends. Past its end every byte reads as 0.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "lens_fixture.h"

namespace {

using namespace lens_fixture;

constexpr size_t kMaxTriangles = 400;
constexpr int kMaxOps = 48;
constexpr size_t kMaxSamples = 512;
// Triangles whose corners are also sampled without being asked for, so that short inputs compare too.
constexpr size_t kAutoTriangles = 48;

// The input, read front to back; past its end every read gives zero, so that any input decodes.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t u16() {
    const uint32_t lo = byte();
    return lo | static_cast<uint32_t>(byte()) << 8;
  }
  double raw() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
    return std::bit_cast<double>(v);
  }
  int below(int n) { return byte() % n; }
  int8_t signedByte() { return static_cast<int8_t>(byte()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

constexpr double kOddValues[] = {
    0.0,        -0.0,     1.0,         -1.0,           0.5,     2.0,    1e300,   -1e300,  0x1p-1074,
    -0x1p-1074, 0x1p-149, 1e-300,      0x1.fffffep127, 0x1p128, 0x1p64, -0x1p40, 0x1p-60, kNaN,
    kInf,       -kInf,    1 - 0x1p-53, 1 + 0x1p-52,    0x1p-24, 3e9};

double oddValue(Bytes& in) {
  return kOddValues[static_cast<size_t>(in.below(static_cast<int>(std::size(kOddValues))))];
}

// k / 2^m in [-1, 2], m up to 10: the tree's dividing values and the corners of dyadic grids.
double gridValue(Bytes& in) {
  const int m = in.below(11);
  const int32_t n = int32_t{1} << m;
  const int32_t k = static_cast<int32_t>(in.u16() % static_cast<uint32_t>(3 * n + 1)) - n;
  return static_cast<double>(k) / n;
}

// One, two or three ulps either side.
double beside(double v, Bytes& in) {
  static constexpr int kSteps[] = {-3, -2, -1, 1, 2, 3};
  return stepUlps(v, kSteps[in.below(6)]);
}

double value(Bytes& in) {
  switch (in.below(6)) {
    case 0:
      return gridValue(in);
    case 1:
      return beside(gridValue(in), in);
    case 2:
      return oddValue(in);
    case 3:
      return in.raw();
    case 4:
      return in.u16() / 65535.0 * 1.5 - 0.25;  // anywhere around the square
    default:
      return beside(oddValue(in), in);
  }
}

// Mostly flat; otherwise a plane tilt, a denormal, or anything.
double wValue(Bytes& in) {
  switch (in.below(8)) {
    case 4:
      return gridValue(in);
    case 5:
      return in.signedByte() / 16.0;
    case 6:
      return beside(0.0, in);
    case 7:
      return value(in);
    default:
      return 0;
  }
}

// The world point of point index i: distinct per index, so that rays tell polygons apart.
Vector64 world(size_t i) {
  const auto k = static_cast<double>(i);
  return {0.25 * static_cast<double>(i % 7) - 0.75 + 0x1p-10 * k, 0.5 * static_cast<double>(i % 5) - 1,
          1 + 0.375 * static_cast<double>(i % 11)};
}

struct Case {
  Mesh mesh;
  int32_t depthLimit = 1;
  // A first preparation of the same node, with the first part of the mesh and another limit.
  bool preparedBefore = false;
  size_t beforeCount = 0;
  int32_t beforeLimit = 1;
  std::vector<Vector64> corners;  // every UV corner so far, for later triangles to share
};

Vector64 corner(Bytes& in, Case& c, const Vector64* previous) {
  Vector64 v;
  switch (in.below(9)) {
    case 0:
      v = {gridValue(in), gridValue(in), wValue(in)};
      break;
    case 1:
      v = {beside(gridValue(in), in), beside(gridValue(in), in), wValue(in)};
      break;
    case 2:
      if (c.corners.empty()) return {0, 0, 0};
      v = c.corners[in.u16() % c.corners.size()];
      if (in.byte() & 1) v.x = beside(v.x, in);
      break;
    case 3:
      v = {value(in), value(in), wValue(in)};
      break;
    case 4: {
      // Close to the previous corner: slivers and tiny triangles.
      const Vector64 from = previous ? *previous : Vector64{gridValue(in), gridValue(in), 0};
      const double scale = std::ldexp(1.0, -in.below(48));
      v = {from.x + in.signedByte() / 128.0 * scale, from.y + in.signedByte() / 128.0 * scale,
           from.z + (in.byte() & 1 ? in.signedByte() / 128.0 * scale : 0)};
      break;
    }
    case 5:
      v = {in.u16() / 65535.0, in.u16() / 65535.0, wValue(in)};
      break;
    case 6:
      v = {oddValue(in), oddValue(in), wValue(in)};
      break;
    case 7: {
      // Beyond a grid point as seen from the previous corner: the edge between them passes through
      // the grid point or within a rounding of it, where the cells of the lookup meet.
      const Vector64 from = previous ? *previous : Vector64{in.u16() / 65535.0, in.u16() / 65535.0, 0};
      const double gu = gridValue(in), gv = gridValue(in);
      const double t = (1 + in.byte()) / 64.0;
      v = {gu + t * (gu - from.x), gv + t * (gv - from.y), from.z};
      break;
    }
    default: {
      // On a dividing line of the tree, the other coordinate anywhere in the square.
      const int m = 1 + in.below(7);
      const double line = (2 * in.below(1 << (m - 1)) + 1) / static_cast<double>(1 << m);
      const double other = in.u16() / 65535.0;
      v = in.byte() & 1 ? Vector64{line, other, 0} : Vector64{other, line, 0};
      break;
    }
  }
  c.corners.push_back(v);
  return v;
}

void addTriangle(Case& c, const Vector64& a, const Vector64& b, const Vector64& cc) {
  Mesh& m = c.mesh;
  const size_t base = m.points.size();
  m.addTriangle(a, b, cc, world(base), world(base + 1), world(base + 2));
}

void decodeTriangle(Bytes& in, Case& c) {
  const Vector64 a = corner(in, c, nullptr);
  const Vector64 b = corner(in, c, &a);
  const Vector64 cc = corner(in, c, &b);
  addTriangle(c, a, b, cc);
}

// An island of quads on a grid of step 2^-m, split along either diagonal, sharing points; flat or tilted.
void decodeIsland(Bytes& in, Case& c) {
  Mesh& m = c.mesh;
  const int level = 1 + in.below(6);
  const double step = std::ldexp(1.0, -level);
  const double u0 = in.below(1 << level) * step, v0 = in.below(1 << level) * step;
  const int nx = 1 + in.below(8), ny = 1 + in.below(8);
  double w0 = 0, su = 0, sv = 0;
  if (in.below(4) == 0) w0 = in.signedByte() / 64.0, su = in.signedByte() / 32.0, sv = in.signedByte() / 32.0;
  const auto base = static_cast<int32_t>(m.points.size());
  std::vector<Vector64> uv;
  for (int j = 0; j <= ny; ++j)
    for (int i = 0; i <= nx; ++i) {
      const double u = u0 + i * step, v = v0 + j * step;
      uv.push_back({u, v, w0 + su * u + sv * v});
      m.addPoint(world(m.points.size()));
    }
  const auto at = [&](int i, int j) { return j * (nx + 1) + i; };
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx && m.polygons.size() + 2 <= kMaxTriangles; ++i) {
      // One byte per quad: the diagonal, then for each triangle the first corner and the winding.
      const uint32_t bits = in.byte();
      const int q[4] = {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)};
      int t[2][3] = {{q[0], q[1], q[2]}, {q[0], q[2], q[3]}};
      if (bits & 1) t[0][2] = q[3], t[1][0] = q[1];
      for (int k = 0; k < 2; ++k) {
        int* tri = t[k];
        const uint32_t own = bits >> (1 + 3 * k);
        std::rotate(tri, tri + own % 3, tri + 3);
        if (own & 4) std::swap(tri[1], tri[2]);
        const auto uvAt = [&](int corner) { return uv[static_cast<size_t>(tri[corner])]; };
        m.addPolygon(base + tri[0], base + tri[1], base + tri[2], uvAt(0), uvAt(1), uvAt(2));
      }
    }
}

// Thin triangles fanned from an apex, as importers split large polygons.
void decodeFan(Bytes& in, Case& c) {
  const Vector64 centre = corner(in, c, nullptr);
  const double radius = std::ldexp(1.0, -in.below(10));
  const int n = 3 + in.below(62);
  const double start = in.u16() / 65536.0 * 6.283185307179586;
  const bool fromCentre = in.byte() & 1;
  std::vector<Vector64> rim;
  for (int i = 0; i < n; ++i) {
    const double angle = start + 6.283185307179586 * i / n;
    rim.push_back({centre.x + radius * std::cos(angle), centre.y + radius * std::sin(angle), centre.z});
  }
  const Vector64 apex = fromCentre ? centre : rim[0];
  for (int i = fromCentre ? 0 : 1; i + 1 < n + (fromCentre ? 1 : 0) && c.mesh.polygons.size() < kMaxTriangles;
       ++i)
    addTriangle(c, apex, rim[static_cast<size_t>(i)], rim[static_cast<size_t>((i + 1) % n)]);
}

// An earlier triangle again: turned, mirrored, one corner nudged, or moved by a grid step.
void decodeCopy(Bytes& in, Case& c) {
  const std::vector<UVWStruct>& uvw = c.mesh.uvw;
  if (uvw.empty()) return;
  const UVWStruct t = uvw[in.u16() % uvw.size()];
  Vector64 k[3] = {t.a, t.b, t.c};
  switch (in.below(4)) {
    case 0:
      std::rotate(k, k + 1 + in.below(2), k + 3);
      break;
    case 1:
      std::swap(k[1], k[2]);
      break;
    case 2: {
      Vector64& v = k[in.below(3)];
      v.x = beside(v.x, in), v.y = beside(v.y, in);
      break;
    }
    default: {
      const double du = gridValue(in), dv = gridValue(in);
      for (Vector64& v : k) v.x += du, v.y += dv;
      break;
    }
  }
  addTriangle(c, k[0], k[1], k[2]);
}

struct Decoded {
  Case c;
  std::vector<UVWStruct> beyond;  // UV entries without a polygon, appended after the polygons'
  std::vector<uint32_t> broken;   // polygon selector, corner and kind of a point index to break
};

void decodeMesh(Bytes& in, Decoded& d) {
  Case& c = d.c;
  const int ops = 1 + in.below(kMaxOps);
  for (int op = 0; op < ops && !in.empty() && c.mesh.polygons.size() < kMaxTriangles; ++op) {
    switch (in.below(10)) {
      case 0:
      case 1:
      case 2:
        decodeTriangle(in, c);
        break;
      case 3:
        decodeIsland(in, c);
        break;
      case 4:
        decodeFan(in, c);
        break;
      case 5:
      case 6:
        decodeCopy(in, c);
        break;
      case 7: {
        const Vector64 a = corner(in, c, nullptr), b = corner(in, c, &a), cc = corner(in, c, &b);
        d.beyond.push_back({a, b, cc, cc});
        break;
      }
      default: {
        const uint32_t polygon = in.u16();
        d.broken.push_back(polygon | static_cast<uint32_t>(in.byte()) << 16);
        break;
      }
    }
  }
  Mesh& m = c.mesh;
  const auto points = static_cast<int32_t>(m.points.size());
  const int32_t bad[] = {-1, points, points + 7, INT_MIN, INT_MAX};
  for (uint32_t b : d.broken) {
    if (m.polygons.empty()) break;
    CPolygon& p = m.polygons[(b & 0xffff) % m.polygons.size()];
    cornerIndex(p, static_cast<int>((b >> 16) % 3)) = bad[((b >> 16) / 3) % 5];
  }
  m.uvw.insert(m.uvw.end(), d.beyond.begin(), d.beyond.end());
}

void decodeSettings(Bytes& in, Case& c) {
  Mesh& m = c.mesh;
  c.depthLimit = 1 + in.below(7);
  static constexpr double kBuffers[][2] = {{1024, 1024}, {1000, 777},  {64, 64}, {1, 1},
                                           {333, 4096},  {1920, 1080}, {3, 5},   {16777216, 2}};
  const int buffer = in.below(10);
  if (buffer < 8) {
    m.width = kBuffers[buffer][0], m.height = kBuffers[buffer][1];
  } else {
    m.width = 1 + in.u16(), m.height = 1 + in.u16();
  }
  const auto small = [&](double scale) {
    return Vector64{in.signedByte() * scale, in.signedByte() * scale, in.signedByte() * scale};
  };
  switch (in.below(4)) {
    case 0:
      break;  // identity: the camera at the origin
    case 1:
      m.objMatrix = {{0.5, -1, 2}, {0, 1.5, 0.25}, {-0.75, 0, 1}, {0.125, 0.5, 2}};
      m.camMatrix.off = {-3, 7, -11};
      break;
    case 2:
      m.objMatrix = {small(0.25), small(1.0 / 16), small(1.0 / 16), small(1.0 / 16)};
      m.camMatrix = {small(0.5), small(1.0 / 64), small(1.0 / 64), small(1.0 / 64)};
      break;
    default: {
      // Far and large, or near and small.
      const double scale = std::ldexp(1.0, in.signedByte() / 4);
      m.objMatrix = {small(scale), small(scale / 64), small(scale / 64), small(scale / 64)};
      m.camMatrix.off = small(scale);
      break;
    }
  }
  const uint8_t flags = in.byte();
  c.preparedBefore = flags & 1;
  c.beforeLimit = 1 + (flags >> 1) % 7;
  c.beforeCount = (flags >> 4) & 3;  // thirds of the mesh, resolved once the mesh is known
}

struct Pixel {
  double x, y;
};

Pixel samplePoint(Bytes& in, const Mesh& m) {
  const double W = m.width, H = m.height;
  const auto pixel = [&](double u, double v) { return Pixel{u * W, v * H}; };
  const auto nudged = [&](Pixel p) {
    const int dx = in.below(7) - 3, dy = in.below(7) - 3;
    return Pixel{stepUlps(p.x, dx), stepUlps(p.y, dy)};
  };
  const auto triangle = [&](Vector64 out[3]) {
    const UVWStruct& t = m.uvw[in.u16() % m.uvw.size()];
    if (in.byte() & 1) {
      projectedCorners(t, out);
    } else {
      out[0] = t.a, out[1] = t.b, out[2] = t.c;
    }
  };
  static constexpr double kOutside[] = {-0x1p-30, -0.01, 1.01,   1 + 0x1p-52, -1,
                                        2,        1e300, -1e300, kInf,        -kInf};
  const int kind = in.below(8);
  // Arguments are read one statement at a time: their order would differ between compilers.
  const auto gridPixel = [&] {
    const double u = gridValue(in);
    return pixel(u, gridValue(in));
  };
  if (m.uvw.empty() && (kind <= 1 || kind == 7)) return nudged(gridPixel());
  switch (kind) {
    case 0: {
      Vector64 k[3];
      triangle(k);
      const Vector64& v = k[in.below(3)];
      return nudged(pixel(v.x, v.y));
    }
    case 1: {
      Vector64 k[3];
      triangle(k);
      const int i = in.below(3);
      const Vector64 &a = k[i], &b = k[(i + 1) % 3];
      const uint8_t f = in.byte();
      const double t = f < 128 ? (f % 17) / 16.0 : f / 256.0;
      return nudged(pixel(a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)));
    }
    case 2: {
      const int level = 1 + in.below(8);
      const double line = (2 * in.below(1 << (level - 1)) + 1) / static_cast<double>(1 << level);
      const double other = in.u16() / 65535.0 * 1.06 - 0.03;
      return nudged(in.byte() & 1 ? pixel(line, other) : pixel(other, line));
    }
    case 3: {
      const double out = kOutside[in.below(static_cast<int>(std::size(kOutside)))];
      const double other =
          in.byte() & 1 ? gridValue(in) : kOutside[in.below(static_cast<int>(std::size(kOutside)))];
      return in.byte() & 1 ? pixel(out, other) : pixel(other, out);
    }
    case 4: {
      const int which = in.below(3);
      const double u = gridValue(in) * W;
      return which == 0 ? Pixel{kNaN, u} : which == 1 ? Pixel{u, kNaN} : Pixel{kNaN, kNaN};
    }
    case 5:
      return {in.raw(), in.raw()};
    case 6:
      return nudged(gridPixel());
    default: {
      // From the centroid through a corner or an edge's midpoint, a little beyond or short of it.
      Vector64 k[3];
      triangle(k);
      const Vector64 centre{(k[0].x + k[1].x + k[2].x) / 3, (k[0].y + k[1].y + k[2].y) / 3, 0};
      const int i = in.below(3);
      const bool mid = in.byte() & 1;
      const Vector64 f =
          mid ? Vector64{(k[i].x + k[(i + 1) % 3].x) / 2, (k[i].y + k[(i + 1) % 3].y) / 2, 0} : k[i];
      const double sign = in.byte() & 1 ? 1.0 : -1.0;
      const double s = std::ldexp(sign, -in.below(40));
      return pixel(f.x + s * (f.x - centre.x), f.y + s * (f.y - centre.y));
    }
  }
}

// Corners and centroids of the first triangles, and the square's corners and centre.
std::vector<Pixel> autoSamples(const Mesh& m) {
  const double W = m.width, H = m.height;
  std::vector<Pixel> out = {{0, 0}, {W, H}, {W / 2, H / 2}, {W, 0}, {0, H}};
  for (size_t i = 0; i < std::min(m.uvw.size(), kAutoTriangles); ++i) {
    Vector64 k[3];
    projectedCorners(m.uvw[i], k);
    for (const Vector64& v : k) out.push_back({v.x * W, v.y * H});
    out.push_back({(k[0].x + k[1].x + k[2].x) / 3 * W, (k[0].y + k[1].y + k[2].y) / 3 * H});
  }
  return out;
}

void printMatrix(const char* name, const Matrix64& m) {
  std::fprintf(stderr, "%s off %s v1 %s v2 %s v3 %s\n", name, hex(m.off).c_str(), hex(m.v1).c_str(),
               hex(m.v2).c_str(), hex(m.v3).c_str());
}

[[noreturn]] void reportMismatch(const Case& c, const Mesh& prepared, int32_t limit, Pixel s,
                                 const Literal& want, const Ray& got) {
  std::fprintf(stderr, "lens_fuzz: the production ray differs from the literal scan's\n");
  if (c.preparedBefore && &prepared == &c.mesh) {
    std::fprintf(stderr, "the node was prepared before with the first %zu UV entries and depth limit %d\n",
                 c.beforeCount, c.beforeLimit);
  }
  std::fprintf(stderr, "depth limit %d buffer %s x %s, %zu polygons, %zu UV entries, %zu points\n", limit,
               hex(prepared.width).c_str(), hex(prepared.height).c_str(), prepared.polygons.size(),
               prepared.uvw.size(), prepared.points.size());
  printMatrix("objMatrix", prepared.objMatrix);
  printMatrix("camMatrix", prepared.camMatrix);
  for (size_t i = 0; i < prepared.uvw.size(); ++i) {
    std::string indices = "(no polygon)";
    if (i < prepared.polygons.size()) {
      const CPolygon& p = prepared.polygons[i];
      indices = "points " + std::to_string(p.a) + " " + std::to_string(p.b) + " " + std::to_string(p.c);
    }
    std::fprintf(stderr, "uv %zu %s %s\n", i, hex(prepared.uvw[i]).c_str(), indices.c_str());
  }
  std::fprintf(stderr, "sample x %s y %s\n", hex(s.x).c_str(), hex(s.y).c_str());
  std::fprintf(stderr, "literal winner %d uv %s weights %s %s %s (of %zu candidates)\n", want.winner,
               hex(want.uvw).c_str(), hex(want.wa).c_str(), hex(want.wb).c_str(), hex(want.wc).c_str(),
               want.candidates);
  if (want.winner >= 0) {
    const CPolygon& p = prepared.polygons[static_cast<size_t>(want.winner)];
    for (int32_t k : {p.a, p.b, p.c})
      std::fprintf(stderr, "point %d %s\n", k, hex(prepared.points[static_cast<size_t>(k)]).c_str());
  }
  std::fprintf(stderr, "literal    %s\nproduction %s\n", hex(want.ray).c_str(), hex(got).c_str());
  std::abort();
}

void compareAll(const ZozevarareRavIrer& node, const Case& c, const Mesh& prepared, int32_t limit,
                const std::vector<Pixel>& samples) {
  for (const Pixel& s : samples) {
    const Literal want = literalRay(node, s.x, s.y);
    const Ray got = productionRay(node, s.x, s.y);
    if (!sameBits(got, want.ray)) reportMismatch(c, prepared, limit, s, want, got);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  Decoded d;
  Case& c = d.c;
  decodeSettings(in, c);
  decodeMesh(in, d);
  const Mesh& mesh = c.mesh;
  std::vector<Pixel> samples = autoSamples(mesh);
  for (size_t i = 0; i < kMaxSamples && !in.empty(); ++i) samples.push_back(samplePoint(in, mesh));

  ZozevarareRavIrer node;
  Mesh before;
  if (c.preparedBefore) {
    // The lookup keeps buffers from one preparation to the next: nothing of the first may show.
    before = mesh;
    c.beforeCount = mesh.uvw.size() * c.beforeCount / 3;
    before.uvw.resize(c.beforeCount);
    before.polygons.resize(std::min(before.polygons.size(), c.beforeCount));
    prepare(node, before, c.beforeLimit);
    compareAll(node, c, before, c.beforeLimit, autoSamples(before));
  }
  prepare(node, mesh, c.depthLimit);
  compareAll(node, c, mesh, c.depthLimit, samples);
  return 0;
}
