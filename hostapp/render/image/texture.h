#pragma once

// Images as the renderer holds them (linear light, premultiplied RGBA floats, row 0 first) and their
// bilinear lookup, so that filtering and blending happen in linear light. Files are decoded from the
// space they are in (see colour.h's decodeSpace): 8 and 16-bit integer data is sRGB unless the file
// says otherwise, float data linear; their alpha is read straight and colour decoded before it is
// premultiplied.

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
  // Pixels whose file values were not finite (NaN or infinite): read as transparent black, so that
  // they mask what they cover instead of spreading through filtering and blending.
  int64_t nonFinite = 0;

  const float* pixel(int32_t x, int32_t y) const {
    return &rgba[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
  }
};

using Rgba = std::array<float, 4>;

// Bilinear lookup at (x, y) in pixel units: pixel (i, j) has its centre at (i + 0.5, j + 0.5), so a
// lookup at a pixel's centre returns that pixel exactly. An empty image gives transparent black.
Rgba sampleBilinear(const Image& image, double x, double y, Wrap wrapX, Wrap wrapY);

// Reads an image file (any format OpenImageIO reads) into linear premultiplied RGBA; `space`, when
// given, is the colour space of its pixels whatever the file says. False with the reason.
bool readImage(const std::string& path, Image& out, std::string& error, const std::string& space = "");
// The same for a file held in memory; `extension` (e.g. "png") tells its format.
bool readImageMemory(const void* data, size_t size, const std::string& extension, Image& out, std::string& error,
                     const std::string& space = "");
// Straight RGBA of 8-bit texels (held as floats in out.rgba) to linear premultiplied: sRGB unless
// `space` says otherwise.
bool decodeTexels(Image& image, std::string& error, const std::string& space = "");

}  // namespace pryn::render
