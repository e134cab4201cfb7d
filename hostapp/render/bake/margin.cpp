#include "margin.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstddef>

namespace pryn::render {

namespace {

constexpr uint32_t kNone = UINT32_MAX;

// Along each column, the row of the nearest covered texel (the upper one on a tie), or kNone.
// Rows are swept down then up so that memory is read in order; columns go in parallel blocks.
void nearestInColumns(int32_t width, int32_t height, const std::vector<float>& coverage, std::vector<uint32_t>& row) {
  const auto w = static_cast<size_t>(width);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, w, 256), [&](const tbb::blocked_range<size_t>& cols) {
    std::vector<uint32_t> last(cols.size(), kNone);
    for (size_t y = 0; y < static_cast<size_t>(height); ++y)
      for (size_t x = cols.begin(); x < cols.end(); ++x) {
        if (coverage[y * w + x] > 0) last[x - cols.begin()] = static_cast<uint32_t>(y);
        row[y * w + x] = last[x - cols.begin()];
      }
    std::fill(last.begin(), last.end(), kNone);
    for (size_t y = static_cast<size_t>(height); y-- > 0;)
      for (size_t x = cols.begin(); x < cols.end(); ++x) {
        if (coverage[y * w + x] > 0) last[x - cols.begin()] = static_cast<uint32_t>(y);
        const uint32_t above = row[y * w + x], below = last[x - cols.begin()];
        if (below != kNone && (above == kNone || below - y < y - above)) row[y * w + x] = below;
      }
  });
}

// One row: the lower envelope of the parabolas f(q) + (x - q)², f(q) the squared distance from
// (q, y) to its column's nearest covered texel. Boundaries between parabolas are kept as exact
// fractions, so that ties go to the leftmost column whatever the rounding would have done.
struct Envelope {
  std::vector<int64_t> column, key, num, den;  // parabola q; f(q) + q²; its left boundary num / den
  std::vector<uint32_t> out;                    // the row's sources, before they replace its column rows

  void reset(size_t width) {
    for (auto* v : {&column, &key, &num, &den}) v->resize(width);
    out.resize(width);
  }
};

void nearestInRow(size_t y, int32_t width, int64_t margin2, std::vector<uint32_t>& row, Envelope& e) {
  const auto w = static_cast<size_t>(width);
  uint32_t* r = &row[y * w];
  int64_t k = -1;
  for (int64_t q = 0; q < width; ++q) {
    if (r[q] == kNone) continue;
    const int64_t dy = static_cast<int64_t>(y) - r[q];
    const int64_t key = dy * dy + q * q;
    int64_t num = 0, den = 1;
    while (k >= 0) {
      num = key - e.key[static_cast<size_t>(k)];
      den = 2 * (q - e.column[static_cast<size_t>(k)]);
      // Parabola k is nowhere strictly lowest once q takes over at or before its left boundary.
      if (k > 0 && num * e.den[static_cast<size_t>(k)] <= e.num[static_cast<size_t>(k)] * den)
        --k;
      else
        break;
    }
    ++k;
    e.column[static_cast<size_t>(k)] = q;
    e.key[static_cast<size_t>(k)] = key;
    e.num[static_cast<size_t>(k)] = num;
    e.den[static_cast<size_t>(k)] = den;
  }
  const int64_t count = k + 1;
  int64_t j = 0;
  for (int64_t x = 0; x < width; ++x) {
    uint32_t source = kNone;
    if (count > 0) {
      // On a boundary the left parabola (the smaller column) keeps the texel.
      while (j + 1 < count && e.num[static_cast<size_t>(j + 1)] < x * e.den[static_cast<size_t>(j + 1)]) ++j;
      const int64_t q = e.column[static_cast<size_t>(j)], dx = x - q;
      const int64_t d2 = e.key[static_cast<size_t>(j)] - q * q + dx * dx;
      if (d2 <= margin2) source = r[q] * static_cast<uint32_t>(width) + static_cast<uint32_t>(q);
    }
    e.out[static_cast<size_t>(x)] = source;
  }
  std::copy(e.out.begin(), e.out.end(), r);
}

}  // namespace

std::vector<uint32_t> nearestCovered(int32_t width, int32_t height, const std::vector<float>& coverage, int32_t margin) {
  std::vector<uint32_t> nearest(static_cast<size_t>(width) * static_cast<size_t>(height), kNone);
  if (nearest.empty()) return nearest;
  nearestInColumns(width, height, coverage, nearest);
  const int64_t margin2 = static_cast<int64_t>(margin) * margin;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, static_cast<size_t>(height), 16), [&](const tbb::blocked_range<size_t>& rows) {
    Envelope e;
    e.reset(static_cast<size_t>(width));
    for (size_t y = rows.begin(); y < rows.end(); ++y) nearestInRow(y, width, margin2, nearest, e);
  });
  return nearest;
}

void fillFromNearest(const std::vector<uint32_t>& nearest, size_t channels, std::vector<float>& buffer) {
  tbb::parallel_for(tbb::blocked_range<size_t>(0, nearest.size(), 4096), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) {
      const uint32_t s = nearest[i];
      if (s == kNone || s == i) continue;
      for (size_t k = 0; k < channels; ++k) buffer[i * channels + k] = buffer[s * channels + k];
    }
  });
}

void growMargin(ImageBuffers& image, int32_t margin) {
  if (margin <= 0) return;
  const std::vector<uint32_t> nearest = nearestCovered(image.width, image.height, image.coverage, margin);
  fillFromNearest(nearest, 4, image.rgba);
  for (const PassInfo& info : passTable()) {
    std::vector<float>& b = image.buffer(info.pass);
    if (info.marginGrows && !b.empty()) fillFromNearest(nearest, static_cast<size_t>(info.channels), b);
  }
}

}  // namespace pryn::render
