// Unit tests of bake margins (the exact nearest covered texel, against brute force) and of the facing
// weight.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "facing.h"
#include "image_buffers.h"
#include "margin.h"

namespace pryn::render {
namespace {

// The reference answer: each texel scans every texel for the nearest covered one (coverage > 0).
// It keeps the index `by * w + bx` only when the squared distance is at most margin squared, and
// kNoSource otherwise. With margin 0 only covered texels keep a source: themselves.
std::vector<uint32_t> bruteNearest(int32_t w, int32_t h, const std::vector<float>& coverage, int32_t margin) {
  std::vector<uint32_t> nearest(static_cast<size_t>(w * h), kNoSource);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      int64_t best = INT64_MAX;
      int32_t bx = 0, by = 0;
      // Columns run in the outer loop and rows in the inner one. With the strict `<`, the nearest
      // texel with the lowest column, then the lowest row, wins a tie, and nearestCovered must
      // break ties the same way.
      for (int32_t sx = 0; sx < w; ++sx)
        for (int32_t sy = 0; sy < h; ++sy) {
          if (!(coverage[static_cast<size_t>(sy * w + sx)] > 0)) continue;
          // Squared distances and the squared margin are computed in 64 bits, so a margin of 4096
          // cannot overflow.
          const int64_t d2 = int64_t{x - sx} * (x - sx) + int64_t{y - sy} * (y - sy);
          if (d2 < best) best = d2, bx = sx, by = sy;  // columns, then rows, ascending: the first wins ties
        }
      if (best <= int64_t{margin} * margin) nearest[static_cast<size_t>(y * w + x)] = static_cast<uint32_t>(by * w + bx);
    }
  return nearest;
}

struct CoverageShape {
  const char* name;
  int32_t w, h;
  std::vector<std::pair<int, int>> covered;  // texels with coverage 1
  uint32_t randomSeed = 0;                   // when not 0: also a random scatter of partial coverage
};

// Texels listed in `covered` get coverage 1. With a seed, a linear congruential generator gives a
// texel partial coverage when its top 8 bits are below 20, about 20 in 256 texels. The added 1e-3
// keeps a drawn byte of 0 above zero, so every chosen texel counts as covered.
std::vector<float> coverageOf(const CoverageShape& s) {
  std::vector<float> c(static_cast<size_t>(s.w * s.h), 0.0f);
  for (auto [x, y] : s.covered) c[static_cast<size_t>(y * s.w + x)] = 1;
  if (s.randomSeed) {
    uint32_t state = s.randomSeed;
    for (float& t : c) {
      state = state * 1664525u + 1013904223u;
      if ((state >> 24) < 20) t = static_cast<float>((state >> 8) & 0xff) / 255.0f + 1e-3f;
    }
  }
  return c;
}

const std::vector<CoverageShape>& coverageShapes() {
  // Built once, on first use, and shared by both tests.
  static const std::vector<CoverageShape> shapes = {
      {"nothing covered", 9, 7, {}},
      {"everything covered", 4, 3, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {0, 2}, {1, 2}, {2, 2}, {3, 2}}},
      {"one texel in the middle", 11, 9, {{5, 4}}},
      {"one texel in a corner", 10, 8, {{9, 7}}},
      {"two texels with ties between them", 12, 12, {{2, 3}, {8, 3}, {5, 9}}},
      {"hollow square", 13, 13, {{3, 3}, {4, 3}, {5, 3}, {6, 3}, {7, 3}, {7, 4}, {7, 5}, {7, 6}, {7, 7}, {6, 7}, {5, 7}, {4, 7}, {3, 7}, {3, 6}, {3, 5}, {3, 4}}},
      {"diagonal", 10, 10, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}},
      {"one row", 17, 1, {{4, 0}, {12, 0}}},
      {"one column", 1, 15, {{0, 3}, {0, 10}}},
      {"random partial coverage", 31, 23, {}, 12345},
      {"sparse random coverage on a wide image", 64, 9, {}, 777},
  };
  return shapes;
}

TEST(NearestCovered, SameAsBruteForce) {
  for (const CoverageShape& s : coverageShapes())
    for (int32_t margin : {0, 1, 2, 3, 5, 8, 100, 4096}) {
      // Margins of 100 and 4096 exceed every shape, so then every texel finds a source whenever
      // anything is covered.
      const std::vector<float> cov = coverageOf(s);
      const std::vector<uint32_t> want = bruteNearest(s.w, s.h, cov, margin);
      const std::vector<uint32_t> got = nearestCovered(s.w, s.h, cov, margin);
      ASSERT_EQ(got.size(), want.size()) << s.name;
      int mismatches = 0;
      // Every mismatch is counted, because the increment runs only when the values differ, but
      // only the first three are reported.
      for (size_t i = 0; i < want.size(); ++i)
        if (got[i] != want[i] && mismatches++ < 3)
          ADD_FAILURE() << s.name << ", margin " << margin << ": texel " << i % s.w << "," << i / s.w << " takes "
                        << static_cast<int64_t>(got[i] == kNoSource ? -1 : got[i]) << ", brute force "
                        << static_cast<int64_t>(want[i] == kNoSource ? -1 : want[i]);
      EXPECT_EQ(mismatches, 0) << s.name << ", margin " << margin;
    }
}

TEST(GrowMargin, ColourAndPassesFromTheNearestCoveredTexel) {
  for (const CoverageShape& s : coverageShapes())
    for (int32_t margin : {0, 1, 3, 50}) {
      ImageBuffers f;
      f.width = s.w;
      f.height = s.h;
      f.coverage = coverageOf(s);
      const size_t n = f.coverage.size();
      // Distinct values per texel and channel; covered texels of alpha 0 (occluded) included.
      for (size_t i = 0; i < n * 4; ++i) f.rgba.push_back(i % 4 == 3 ? static_cast<float>(i % 3) / 2 : static_cast<float>(i));
      // The alpha channel cycles 0, 0.5, 1 (for i = 3, 7, 11: i % 3 is 0, 1, 2). Some covered
      // texels are therefore transparent, and the margin must still copy from them: it goes by
      // coverage, not alpha.
      for (size_t i = 0; i < n; ++i) f.visibility.push_back(static_cast<float>(i) + 0.5f);
      for (size_t i = 0; i < n * 3; ++i) f.position.push_back(-static_cast<float>(i));
      const ImageBuffers before = f;
      growMargin(f, margin);
      const std::vector<uint32_t> source = bruteNearest(s.w, s.h, before.coverage, margin);
      EXPECT_EQ(f.coverage, before.coverage) << s.name << ": the coverage keeps the islands as rendered";
      for (size_t i = 0; i < n; ++i) {
        // A texel with no source within the margin must keep its own values.
        const size_t from = source[i] == kNoSource ? i : source[i];
        const auto where = [&] { return std::string(s.name) + ", margin " + std::to_string(margin) + ", texel " + std::to_string(i % static_cast<size_t>(s.w)) + "," + std::to_string(i / static_cast<size_t>(s.w)); };
        for (size_t k = 0; k < 4; ++k) ASSERT_EQ(f.rgba[i * 4 + k], before.rgba[from * 4 + k]) << where() << " channel " << k;
        ASSERT_EQ(f.visibility[i], before.visibility[from]) << where();
        for (size_t k = 0; k < 3; ++k) ASSERT_EQ(f.position[i * 3 + k], before.position[from * 3 + k]) << where() << " position " << k;
      }
    }
}

TEST(FacingWeight, BackFacingAndFalloff) {
  // facingWeight takes the cosine of the angle between the surface and the view, not the angle
  // itself.
  const auto cosOf = [](double degrees) { return std::cos(degrees * 3.14159265358979323846 / 180); };
  const struct {
    double degrees;
    Falloff falloff;
    float want;
  } cases[] = {
      {0, {}, 1},          {89, {}, 1},          {91, {}, 0},         {180, {}, 0},
      {30, {true, 60, 80}, 1}, {60, {true, 60, 80}, 1}, {70, {true, 60, 80}, 0.5f}, {75, {true, 60, 80}, 0.25f},
      {80, {true, 60, 80}, 0}, {85, {true, 60, 80}, 0}, {100, {true, 60, 80}, 0},
      {44.9, {true, 45, 45}, 1}, {45.1, {true, 45, 45}, 0},  // a hard cut
  };
  // With no falloff the weight is 1 up to 90 degrees and 0 past it. With 60..80 it falls linearly
  // in the angle: 70 gives (80 - 70) / 20 = 0.5 and 75 gives 0.25. Equal ends make a hard cut.
  for (const auto& c : cases)
    EXPECT_NEAR(facingWeight(cosOf(c.degrees), c.falloff), c.want, 1e-5)
        << c.degrees << " degrees, falloff " << c.falloff.on << " " << c.falloff.start << "," << c.falloff.end;
  // A NaN cosine gives a weight of 0.
  EXPECT_EQ(facingWeight(NAN, {}), 0.0f) << "no normal, no weight";
}

}  // namespace
}  // namespace pryn::render
