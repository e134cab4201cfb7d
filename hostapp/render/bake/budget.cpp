#include "budget.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "input_check.h"

namespace pryn::render {

namespace {

// Stacks, the writer's strips and the image libraries' own buffers: a generous constant.
constexpr int64_t kOverhead = int64_t{64} << 20;
// The image buffers of one band; larger images are rendered and written band by band.
constexpr int64_t kBandBudget = int64_t{256} << 20;

// What the process holds now: the scene, its textures and the ray tracing structure.
int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

ChosenSize chooseSize(double aspect, bool bake, int32_t width, int32_t height) {
  if (width > 0) return {width, height, static_cast<double>(height), true};
  if (bake || !(aspect > 0) || !std::isfinite(aspect)) return {1024, 1024, 1024, true};
  const double h = std::max(1.0, std::round(1024 / aspect));
  if (h > static_cast<double>(kMaxSide) || 1024 * h > static_cast<double>(kMaxPixels)) return {0, 0, h, false};
  return {1024, static_cast<int32_t>(h), h, true};
}

int64_t bytesPerPixel(const PixelCost& cost) {
  int64_t floats = 4;  // the colour
  for (const PassInfo& p : passTable())
    if (computes(cost.passes, cost.bake, p.pass)) floats += p.channels;
  // Several views: the next view's buffers beside the blend, its colour sum, weights and best view.
  if (cost.views > 1) floats = 2 * floats + 4 + 3;
  // The margin's ring holds an index and a colour for, at most, every pixel.
  const int64_t margin = cost.margin > 0 ? 24 : 0;
  return floats * static_cast<int64_t>(sizeof(float)) + margin;
}

int32_t bandRows(const PixelCost& cost, bool whole, int32_t asked, double maxMemoryGb, int32_t width, int32_t rows) {
  // A texel's nearest seen texel may lie anywhere, and the model's texture is the whole image.
  if (whole) return rows;
  if (asked > 0) return std::min(asked, rows);
  // Two bands are held when there are several (one is written while the next renders): each gets
  // a quarter of the memory limit, the scene the rest.
  const int64_t budget = maxMemoryGb > 0 ? static_cast<int64_t>(maxMemoryGb * 1e9 / 4) : kBandBudget;
  const int64_t perRow = static_cast<int64_t>(width) * bytesPerPixel(cost);
  const int64_t fit = budget / std::max<int64_t>(perRow, 1) - 2 * std::max(cost.margin, 0);
  return static_cast<int32_t>(std::clamp<int64_t>(fit, std::min<int64_t>(64, rows), rows));
}

MemoryEstimate estimateMemory(const PixelCost& cost, int64_t pixelsHeld, double maxMemoryGb) {
  MemoryEstimate e;
  e.bytesPerPixel = bytesPerPixel(cost);
  e.needed = static_cast<double>(pixelsHeld) * static_cast<double>(e.bytesPerPixel) + static_cast<double>(kOverhead);
  e.held = static_cast<double>(residentBytes());
  const int64_t available = availableMemory();
  if (available >= 0 && e.needed > static_cast<double>(available)) {
    e.exceeds = MemoryEstimate::Limit::Available;
    e.limit = static_cast<double>(available);
  } else if (maxMemoryGb > 0 && e.needed + e.held > maxMemoryGb * 1e9) {
    e.exceeds = MemoryEstimate::Limit::MaxMemory;
    e.limit = maxMemoryGb * 1e9;
  }
  return e;
}

}  // namespace pryn::render
