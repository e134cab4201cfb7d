#pragma once

// Regions: only a window of the full image is rendered and written, pixel for
// pixel what the whole render has there, with the window's origin and the full size in the file's
// metadata. The window is rendered grown by the margin, so that the margin fills it as it fills the
// whole image, and cropped after.

#include <cstdint>

namespace pryn::render {

struct ImageBuffers;

struct Region {
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 exclusive
  bool whole() const { return x1 <= x0 || y1 <= y0; }
};

// Whether the region lies inside a width × height image (the whole image always does).
bool regionInside(const Region& region, int32_t width, int32_t height);
// The pixels to render for a region: grown by the margin, inside the image; the whole image for none.
Region renderWindow(const Region& region, int32_t margin, int32_t width, int32_t height);
// Cuts the rendered window down to the region, every pass with it.
void cropToRegion(ImageBuffers& image, const Region& region);

}  // namespace pryn::render
