#pragma once

// One render as the host runs it: the output buffer, every video post's Execute at the opening and
// closing of each phase, then camera rays from the lens for every sample.

#include <cstdint>
#include <string>
#include <vector>

#include "c4d_os.h"
#include "scene.h"

struct C4D_Buffer {
  int32_t width = 0;
  int32_t height = 0;
};

struct C4D_Render {
  C4D_Buffer rgba;
};

namespace pryn::host {

// Sample offsets inside a pixel: the centre for one sample; otherwise a stratified pattern (an
// n×n grid of cell centres when the count is a square, else one sample per row and column).
std::vector<std::pair<double, double>> samplePattern(int32_t count);

class RenderSession {
 public:
  // A render of the document's video posts; with `only`, of that one alone (several sessions of one
  // document, one per camera, can then be open at once).
  RenderSession(Document& doc, int32_t width, int32_t height, const VideoPost* only = nullptr);
  ~RenderSession();
  RenderSession(const RenderSession&) = delete;
  RenderSession& operator=(const RenderSession&) = delete;

  // Opens the phases in order, calling every video post's Execute; on a non-zero result the phases
  // opened so far are closed again and that result is returned.
  int32_t open();
  // Closes the open phases in reverse order.
  void close();

  // The first video post that declares itself a lens, or null.
  const VideoPost* lens() const { return lens_; }
  // The lens's ray for the sample at (x, y) in buffer pixels; safe from many threads.
  void createRay(Ray* ray, double x, double y) const;

  int32_t width() const { return render_.rgba.width; }
  int32_t height() const { return render_.rgba.height; }

 private:
  int32_t execute(int32_t phase, bool open);

  Document& doc_;
  const VideoPost* only_ = nullptr;
  C4D_Render render_;
  const VideoPost* lens_ = nullptr;
  int32_t opened_ = 0;  // phases opened so far
};

}  // namespace pryn::host
