/*
 * Builds the meshes and images that the scene generator writes. The two mesh builders fill points,
 * per-face point indices, UVs and per-face UV indices together, so `faces[i]` and `faceUvs[i]`
 * always have the same number of corners. writePattern evaluates patternColour at every pixel
 * centre into a float buffer and hands it to OpenImageIO, which picks the file format from the
 * path. No state is shared between calls.
 */
#include "shapes.h"

#include <OpenImageIO/imageio.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace pryn::scenegen {

Mesh makeBox(double size) {
  const double h = size / 2;
  Mesh m;
  // Bit 0 of the corner number picks x, bit 1 picks y and bit 2 picks z; corner 5 (binary 101),
  // for example, is (+h, -h, +h).
  for (int i = 0; i < 8; ++i) m.points.push_back({i & 1 ? h : -h, i & 2 ? h : -h, i & 4 ? h : -h});
  // Corners counter-clockwise seen from outside: +x, -x, +y, -y, +z, -z.
  const int32_t faces[6][4] = {{1, 3, 7, 5}, {0, 4, 6, 2}, {2, 6, 7, 3}, {0, 1, 5, 4}, {4, 5, 7, 6}, {0, 2, 3, 1}};
  for (int f = 0; f < 6; ++f) {
    // Face f goes to column f % 3 and row f / 3 of the grid, inset by 0.02. For f = 4 this gives
    // u0 ≈ 0.353 and v0 = 0.52, and each island is 1/3 − 0.04 wide and 0.46 high, which leaves a
    // 0.04 gap between neighbouring islands.
    const double u0 = (f % 3) / 3.0 + 0.02, v0 = (f / 3) / 2.0 + 0.02;
    const double du = 1 / 3.0 - 0.04, dv = 0.5 - 0.04;
    // `base` is the UV count before this face, so every face gets four UVs of its own and no UV is
    // shared across an edge.
    const auto base = static_cast<int32_t>(m.uvs.size());
    m.uvs.push_back({u0, v0});
    m.uvs.push_back({u0 + du, v0});
    m.uvs.push_back({u0 + du, v0 + dv});
    m.uvs.push_back({u0, v0 + dv});
    m.faces.push_back({faces[f][0], faces[f][1], faces[f][2], faces[f][3]});
    m.faceUvs.push_back({base, base + 1, base + 2, base + 3});
  }
  return m;
}

Mesh makeBumpySphere(int rings, int segments, double bump) {
  using std::numbers::pi;
  Mesh m;
  // Rings of points from near the top pole to near the bottom one; the poles themselves are caps.
  const double theta0 = pi / (rings + 2);
  const auto point = [&](int r, int s) {
    const double theta = theta0 + (pi - 2 * theta0) * r / rings;
    const double phi = 2 * pi * s / segments;
    // The radius swings by up to ±bump: three waves around phi times sin(4·theta) from pole to
    // pole.
    const double radius = 1 + bump * std::sin(3 * phi) * std::sin(4 * theta);
    return Vector64{radius * std::sin(theta) * std::cos(phi), radius * std::cos(theta), radius * std::sin(theta) * std::sin(phi)};
  };
  // This stores (rings + 1) × segments points, ring by ring.
  for (int r = 0; r <= rings; ++r)
    for (int s = 0; s < segments; ++s) m.points.push_back(point(r, s));
  // The bands take UV rows 0.30 to 0.98, one UV column more than points to open the seam.
  for (int r = 0; r <= rings; ++r)
    for (int s = 0; s <= segments; ++s) m.uvs.push_back({0.02 + 0.96 * s / segments, 0.30 + 0.68 * r / rings});
  // pid wraps s == segments back to column 0 so that each ring's last quad closes onto its first
  // point; uid does not wrap, because the UV grid has the extra column.
  const auto pid = [&](int r, int s) { return static_cast<int32_t>(r * segments + s % segments); };
  const auto uid = [&](int r, int s) { return static_cast<int32_t>(r * (segments + 1) + s); };
  for (int r = 0; r < rings; ++r)
    for (int s = 0; s < segments; ++s) {
      // With segments = 48, the quad at r = 0, s = 47 uses points 47, 0, 48, 95 but UVs 47, 48,
      // 97, 96, so the seam is shared in space and split in UV.
      m.faces.push_back({pid(r, s), pid(r, s + 1), pid(r + 1, s + 1), pid(r + 1, s)});
      m.faceUvs.push_back({uid(r, s), uid(r, s + 1), uid(r + 1, s + 1), uid(r + 1, s)});
    }
  // Caps: discs in the lower part of the UV square, the top one walked against phi to face up.
  for (int cap = 0; cap < 2; ++cap) {
    const double cu = cap ? 0.75 : 0.25, cv = 0.14;
    std::vector<int32_t> face, faceUv;
    for (int k = 0; k < segments; ++k) {
      // The top cap (cap 0, ring 0) visits s as 0, segments−1, …, 1, reversing its winding; the
      // bottom cap (ring `rings`) walks forward.
      const int s = cap ? k : (segments - k) % segments;
      const double phi = 2 * pi * s / segments;
      face.push_back(pid(cap ? rings : 0, s));
      // Every cap corner appends a new UV after the band grid. Each disc has radius 0.12 around v
      // = 0.14, so the discs span v 0.02 to 0.26, below the bands, which start at 0.30.
      faceUv.push_back(static_cast<int32_t>(m.uvs.size()));
      m.uvs.push_back({cu + 0.12 * std::cos(phi), cv + 0.12 * std::sin(phi)});
    }
    m.faces.push_back(face);
    m.faceUvs.push_back(faceUv);
  }
  return m;
}

namespace {

void patternColour(Pattern pattern, double u, double v, float rgb[3]) {
  using std::numbers::pi;
  switch (pattern) {
    case Pattern::Checker: {
      // The cell parity comes from the floored u·8 + v·8; u = 0.3, v = 0.1 gives 2 + 0, which is
      // even, so that pixel takes the second ramp.
      const bool odd = (static_cast<int>(u * 8) + static_cast<int>(v * 8)) % 2;
      rgb[0] = static_cast<float>(odd ? 0.9 - 0.6 * u : 0.1 + 0.3 * v);
      rgb[1] = static_cast<float>(odd ? 0.2 + 0.6 * v : 0.5 + 0.4 * u);
      rgb[2] = static_cast<float>(odd ? 0.3 : 0.8 - 0.5 * v);
      return;
    }
    case Pattern::Smooth:
      rgb[0] = static_cast<float>(0.5 + 0.35 * std::sin(2 * pi * 1.5 * u));
      rgb[1] = static_cast<float>(0.5 + 0.35 * std::cos(2 * pi * 1.2 * v));
      rgb[2] = static_cast<float>(0.5 + 0.3 * std::sin(2 * pi * (u + v)));
      return;
    case Pattern::Quadrants: {
      // v grows with the row, so `bottom` means v ≥ 0.5, the later rows of the image.
      const bool right = u >= 0.5, bottom = v >= 0.5;
      rgb[0] = !bottom && !right ? 1.0f : (bottom && right ? 1.0f : 0.0f);
      rgb[1] = !bottom && right ? 1.0f : (bottom && right ? 1.0f : 0.0f);
      rgb[2] = bottom ? 1.0f : 0.0f;
      return;
    }
    case Pattern::Photo: {
      const double x = u - 0.5, y = v - 0.5;
      const double r = std::sqrt(x * x + y * y), a = std::atan2(y, x);
      const double ring = 0.5 + 0.5 * std::cos(2 * pi * 10 * r);
      // sin(6a) is zero in twelve directions, and pixels within a narrow band around each of them
      // are dimmed to 0.3.
      const double spoke = std::abs(std::sin(6 * a)) < 0.08 ? 0.3 : 1.0;
      rgb[0] = static_cast<float>(spoke * (0.55 + 0.45 * std::cos(a)) * (0.4 + 0.6 * ring));
      rgb[1] = static_cast<float>(spoke * (0.55 + 0.45 * std::cos(a - 2.094)) * (0.4 + 0.6 * ring));
      rgb[2] = static_cast<float>(spoke * (0.55 + 0.45 * std::cos(a + 2.094)) * (0.4 + 0.6 * ring));
      return;
    }
  }
}

}  // namespace

bool writePattern(const std::string& path, int width, int height, Pattern pattern, std::string& error) {
  using namespace OIIO;
  // The pixel count is computed in size_t, so a large width × height × 3 cannot overflow int.
  std::vector<float> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      patternColour(pattern, (x + 0.5) / width, (y + 0.5) / height,
                    &pixels[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3]);
  auto out = ImageOutput::create(path);
  if (!out) {
    error = path + ": " + geterror();
    return false;
  }
  // The file is stored as 8-bit while the buffer handed to write_image is FLOAT, so OpenImageIO
  // converts on write.
  const ImageSpec layout(width, height, 3, TypeDesc::UINT8);
  // The chain stops at the first step that fails, and its message is taken from `out`.
  if (!out->open(path, layout) || !out->write_image(TypeDesc::FLOAT, pixels.data()) || !out->close()) {
    error = path + ": " + out->geterror();
    return false;
  }
  return true;
}

}  // namespace pryn::scenegen
