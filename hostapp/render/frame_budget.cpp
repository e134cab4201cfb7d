#include "frame_budget.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "input_check.h"
#include "passes.h"

namespace pryn::render {

namespace {

// Stacks, the writer's strips and the image libraries' own buffers: a generous constant.
constexpr int64_t kOverhead = int64_t{64} << 20;
// The frame buffers of one band; larger images are rendered and written band by band.
constexpr int64_t kBandBudget = int64_t{256} << 20;

std::string gigabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
  return text;
}

// What the process holds now: the scene, its textures and the ray tracing structure.
int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

bool chooseSize(double aspect, bool bake, int32_t& width, int32_t& height, std::string& error) {
  if (width > 0) return true;
  width = 1024;
  if (bake || !(aspect > 0) || !std::isfinite(aspect)) {
    height = 1024;
    return true;
  }
  const double h = std::max(1.0, std::round(1024 / aspect));
  if (h > static_cast<double>(kMaxSide) || 1024 * h > static_cast<double>(kMaxPixels)) {
    char text[160];
    std::snprintf(text, sizeof text, "the camera's aspect %g gives an image of 1024x%.0f pixels", aspect, h);
    error = std::string(text) + ", beyond the limits of --size (1 to 65536 pixels a side, at most 268435456 " +
            "pixels in all); give --size";
    width = height = 0;
    return false;
  }
  height = static_cast<int32_t>(h);
  return true;
}

int64_t bytesPerPixel(const Options& o) {
  int64_t floats = 4 + 1;  // colour and coverage, always kept
  const bool bake = !o.object.empty();
  if (bake) floats += 3;  // visibility, facing and weight: the mask and the blend need them
  for (Pass p : o.passes)
    if (p != Pass::Coverage && !(bake && (p == Pass::Visibility || p == Pass::Facing || p == Pass::Weight)))
      floats += passInfo(p).channels;
  // Several views: the next view's frame beside the blend, its colour sum, weights and best view.
  if (o.views.size() > 1) floats = 2 * floats + 4 + 3;
  // The margin's ring holds an index and a colour for, at most, every pixel.
  const int64_t margin = o.margin > 0 ? 24 : 0;
  return floats * static_cast<int64_t>(sizeof(float)) + margin;
}

int32_t bandRows(const Options& o, int32_t width, int32_t rows) {
  // A texel's nearest seen texel may lie anywhere, and the model's texture is the whole image.
  if (o.fillUnseen || !o.exportModel.empty()) return rows;
  if (o.bandRows > 0) return std::min(o.bandRows, rows);
  // Two bands are held when there are several (one is written while the next renders): each gets
  // a quarter of --max-memory, the scene the rest.
  const int64_t budget = o.maxMemory > 0 ? static_cast<int64_t>(o.maxMemory * 1e9 / 4) : kBandBudget;
  const int64_t perRow = static_cast<int64_t>(width) * bytesPerPixel(o);
  const int64_t fit = budget / std::max<int64_t>(perRow, 1) - 2 * std::max(o.margin, 0);
  return static_cast<int32_t>(std::clamp<int64_t>(fit, std::min<int64_t>(64, rows), rows));
}

bool checkMemory(const Options& o, int64_t pixelsHeld, std::string& error) {
  const double pixels = static_cast<double>(pixelsHeld);
  const double frame = pixels * static_cast<double>(bytesPerPixel(o)) + static_cast<double>(kOverhead);
  const double held = static_cast<double>(residentBytes());
  const int64_t available = availableMemory();
  std::string limit;
  if (available >= 0 && frame > static_cast<double>(available))
    limit = gigabytes(static_cast<double>(available)) + " of memory is available";
  else if (o.maxMemory > 0 && frame + held > o.maxMemory * 1e9)
    limit = "--max-memory is " + gigabytes(o.maxMemory * 1e9);
  if (limit.empty()) return true;
  error = "a " + std::to_string(o.width) + "x" + std::to_string(o.height) + " render with these passes needs about " +
          gigabytes(frame) + " (" + std::to_string(bytesPerPixel(o)) + " bytes per pixel) besides the " +
          gigabytes(held) + " the scene holds, and " + limit + "; choose a smaller --size or fewer --passes";
  return false;
}

}  // namespace pryn::render
