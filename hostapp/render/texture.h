#pragma once

// Images as the renderer holds them (premultiplied RGBA floats, row 0 first) and their bilinear
// lookup. Values pass through as stored: no colour-space conversion anywhere, so a texture that is
// baked and read back keeps its numbers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pryn::render {

enum class Wrap { Repeat, Clamp, Mirror };

struct Image {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<float> rgba;

  const float* pixel(int32_t x, int32_t y) const {
    return &rgba[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
  }
};

using Rgba = std::array<float, 4>;

// Bilinear lookup at (x, y) in pixel units: pixel (i, j) has its centre at (i + 0.5, j + 0.5), so a
// lookup at a pixel's centre returns that pixel exactly. An empty image gives transparent black.
Rgba sampleBilinear(const Image& image, double x, double y, Wrap wrapX, Wrap wrapY);

// Reads an image file (any format OpenImageIO reads) into premultiplied RGBA; false with the reason.
bool readImage(const std::string& path, Image& out, std::string& error);
// The same for a file held in memory; `extension` (e.g. "png") tells its format.
bool readImageMemory(const void* data, size_t size, const std::string& extension, Image& out, std::string& error);

}  // namespace pryn::render
