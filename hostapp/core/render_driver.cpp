/*
 * Drives a session's video posts through five nested phases and supplies sample offsets. open
 * walks kPhases forward calling execute with open set; close walks back from opened_ with it
 * cleared, so each opened phase closes once, in reverse.
 */
#include "render_driver.h"

#include <cmath>
#include <numeric>

#include "host.h"

namespace pryn::host {

namespace {
// Outermost to innermost: this order gives the opening sequence and, reversed, the closing one.
constexpr int32_t kPhases[] = {C4D_VIDEOPOSTCALL_FRAMESEQUENCE, C4D_VIDEOPOSTCALL_FRAME, C4D_VIDEOPOSTCALL_SUBFRAME,
                               C4D_VIDEOPOSTCALL_RENDER, C4D_VIDEOPOSTCALL_INNER};
// Must equal the number of entries in kPhases.
constexpr int32_t kPhaseCount = 5;
}  // namespace

std::vector<std::pair<double, double>> samplePattern(int32_t count) {
  std::vector<std::pair<double, double>> pattern;
  // Zero, negative and one all give the pixel centre.
  if (count <= 1) return {{0.5, 0.5}};
  const auto side = static_cast<int32_t>(std::lround(std::sqrt(count)));
  // Example: 9 gives side 3, a grid at 1/6, 1/2 and 5/6.
  if (side * side == count) {
    for (int32_t j = 0; j < side; ++j)
      for (int32_t i = 0; i < side; ++i) pattern.emplace_back((i + 0.5) / side, (j + 0.5) / side);
    return pattern;
  }
  // One sample in each row and each column, the columns spread by a stride coprime with the count.
  int32_t stride = static_cast<int32_t>(std::lround(count * 0.618034));
  while (std::gcd(stride, count) != 1) ++stride;
  for (int32_t i = 0; i < count; ++i)
    pattern.emplace_back((((i * stride) % count) + 0.5) / count, (i + 0.5) / count);
  return pattern;
}

RenderSession::RenderSession(Document& doc, int32_t width, int32_t height, const VideoPost* only) : doc_(doc), only_(only) {
  render_.rgba.width = width;
  render_.rgba.height = height;
  // GetRenderInfo is asked only until a lens is found.
  for (const auto& vp : doc_.videoPosts)
    if (!lens_ && (!only_ || vp.get() == only_) && (vp->plugin.record.GetRenderInfo(vp->nodeData, vp.get()) & C4D_VIDEOPOSTINFO_LENS))
      lens_ = vp.get();
}

RenderSession::~RenderSession() { close(); }

int32_t RenderSession::execute(int32_t phase, bool open) {
  C4D_VideoPostStruct vps{phase, open ? 1 : 0, &render_};
  int32_t result = C4D_RENDERRESULT_OK;
  for (const auto& vp : doc_.videoPosts) {
    if (only_ && vp.get() != only_) continue;
    const int32_t r = vp->plugin.record.Execute(vp->nodeData, vp.get(), &vps);
    // Every video post runs even after a failure; the first non-OK result is returned.
    if (r != C4D_RENDERRESULT_OK && result == C4D_RENDERRESULT_OK) result = r;
  }
  return result;
}

int32_t RenderSession::open() {
  for (; opened_ < kPhaseCount; ++opened_) {
    const int32_t result = execute(kPhases[opened_], true);
    if (result != C4D_RENDERRESULT_OK) {
      ++opened_;  // the phase that failed was opened and is closed with the others
      close();
      return result;
    }
  }
  return C4D_RENDERRESULT_OK;
}

void RenderSession::close() {
  while (opened_ > 0) execute(kPhases[--opened_], false);
}

void RenderSession::createRay(Ray* ray, double x, double y) const {
  // Valid only when lens() is non-null.
  lens_->plugin.record.CreateRay(lens_->nodeData, ray, x, y);
}

}  // namespace pryn::host
