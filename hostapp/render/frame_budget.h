#pragma once

// What a frame costs: its size when --size leaves it to the camera, within the limits of --size, and
// the memory the render will take (the frame's buffers, its passes, the margin and the writer),
// checked against the memory available before any of it is taken.

#include <cstdint>
#include <string>

#include "options.h"

namespace pryn::render {

// Fills in width and height when they are 0: 1024 wide, the height from the camera's aspect (width /
// height; a bake, or an unknown aspect, is square). False with the reason when the derived size lies
// outside the limits of --size.
bool chooseSize(double aspect, bool bake, int32_t& width, int32_t& height, std::string& error);

// Bytes per pixel the render holds at its peak, at most, for these options.
int64_t bytesPerPixel(const Options& options);

// The rows of the image rendered at once: all of them when they fit the band budget (256 MB of frame
// buffers, or a quarter of --max-memory), else as many as fit, at least 64.
int32_t bandRows(const Options& options, int32_t width, int32_t rows);

// Refuses a render whose estimate for the pixels it holds at once exceeds the memory available (or
// --max-memory), with the estimate.
bool checkMemory(const Options& options, int64_t pixelsHeld, std::string& error);

}  // namespace pryn::render
