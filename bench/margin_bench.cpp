// Cost of growing bake margins on a 4096 x 4096 bake-like coverage image (a few hundred islands of
// several shapes, anti-aliased edges, an empty band below them), at a typical and at the widest
// margin, on image buffers with the buffers every bake has (colour, visibility, facing, weight). The time
// should not depend on the margin's width.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "margin.h"

namespace {

using pryn::render::ImageBuffers;
using pryn::render::growMargin;

constexpr int32_t kSide = 4096;

// Islands on a jittered 16 x 12 grid over the upper three quarters of the square: discs and
// rectangles, with partial coverage along their edges as a multi-sample bake gives.
const std::vector<float>& coverage() {
  static const std::vector<float> cov = [] {
    std::vector<float> c(static_cast<size_t>(kSide) * kSide, 0.0f);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0, 1);
    const double cell = kSide / 16.0;
    for (int gy = 0; gy < 12; ++gy)
      for (int gx = 0; gx < 16; ++gx) {
        const double cx = (gx + 0.5) * cell + (unit(rng) - 0.5) * cell * 0.2, cy = (gy + 0.5) * cell + (unit(rng) - 0.5) * cell * 0.2;
        const double rx = cell * (0.3 + 0.15 * unit(rng)), ry = cell * (0.3 + 0.15 * unit(rng));
        const bool disc = unit(rng) < 0.5;
        for (int y = std::max(0, static_cast<int>(cy - ry) - 1); y <= std::min(kSide - 1, static_cast<int>(cy + ry) + 1); ++y)
          for (int x = std::max(0, static_cast<int>(cx - rx) - 1); x <= std::min(kSide - 1, static_cast<int>(cx + rx) + 1); ++x) {
            const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            // Signed distance inside the edge, in pixels, turned into a coverage ramp one pixel wide.
            const double inside = disc ? rx - std::sqrt(dx * dx + dy * dy * (rx * rx) / (ry * ry))
                                       : std::min(rx - std::abs(dx), ry - std::abs(dy));
            float& t = c[static_cast<size_t>(y) * kSide + static_cast<size_t>(x)];
            t = std::max(t, static_cast<float>(std::clamp(inside + 0.5, 0.0, 1.0)));
          }
      }
    return c;
  }();
  return cov;
}

void BM_Margin(benchmark::State& state) {
  const auto margin = static_cast<int32_t>(state.range(0));
  const std::vector<float>& cov = coverage();
  ImageBuffers base;
  base.width = base.height = kSide;
  base.coverage = cov;
  base.rgba.resize(cov.size() * 4);
  for (size_t i = 0; i < cov.size(); ++i) base.rgba[i * 4 + 0] = base.rgba[i * 4 + 3] = cov[i];
  base.visibility = base.facing = base.weight = cov;
  size_t filled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ImageBuffers image = base;
    state.ResumeTiming();
    growMargin(image, margin);
    state.PauseTiming();
    filled = 0;
    for (size_t i = 0; i < cov.size(); ++i) filled += cov[i] == 0 && image.rgba[i * 4 + 3] > 0;
    state.ResumeTiming();
  }
  size_t covered = 0;
  for (float c : cov) covered += c > 0;
  state.counters["covered_share"] = static_cast<double>(covered) / static_cast<double>(cov.size());
  state.counters["filled_share"] = static_cast<double>(filled) / static_cast<double>(cov.size());
}
BENCHMARK(BM_Margin)->Arg(16)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// The distance transform alone: what does not depend on how many texels the margin fills.
void BM_NearestCovered(benchmark::State& state) {
  const std::vector<float>& cov = coverage();
  for (auto _ : state) benchmark::DoNotOptimize(pryn::render::nearestCovered(kSide, kSide, cov, static_cast<int32_t>(state.range(0))));
}
BENCHMARK(BM_NearestCovered)->Arg(16)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
