/*
 * Loads images through OpenImageIO into Image and samples them bilinearly. Both readers open an
 * ImageInput and pass it to readFrom, which checks the spec, reads every channel as float and
 * expands the result to four channels with toRgba. sampleBilinear first brings each coordinate
 * into a small range with reduce, then finds the four neighbouring texels, each wrapped per axis
 * by texel.
 */
#include "texture.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>

namespace pryn::render {

namespace {

// Brings a coordinate into a range where floor() fits an int: one period for the periodic modes.
double reduce(double x, int32_t n, Wrap wrap) {
  // A NaN or infinite coordinate becomes 0.5, the centre of the first pixel along that axis.
  if (!std::isfinite(x)) return 0.5;
  switch (wrap) {
    case Wrap::Repeat:
      // With n = 4 and x = −1.5: −1.5 − 4·floor(−0.375) = −1.5 + 4 = 2.5.
      return x - n * std::floor(x / n);
    case Wrap::Mirror:
      return x - 2.0 * n * std::floor(x / (2.0 * n));
    case Wrap::Clamp:
      break;
  }
  // Clamp keeps a margin of one pixel beyond each edge; texel then clamps the integer neighbours
  // onto the edge pixels.
  return std::clamp(x, -1.0, n + 1.0);
}

int32_t texel(int32_t i, int32_t n, Wrap wrap) {
  switch (wrap) {
    case Wrap::Repeat:
      // C++ % is negative for negative i, so n is added before a second %; i = −1 with n = 4 gives
      // 3.
      return ((i % n) + n) % n;
    case Wrap::Mirror: {
      const int32_t m = ((i % (2 * n)) + 2 * n) % (2 * n);
      // With n = 4: i = −1 gives m = 7 and texel 0, and i = 4 gives m = 4 and texel 3, so each
      // edge pixel is repeated at the mirror line.
      return m < n ? m : 2 * n - 1 - m;
    }
    case Wrap::Clamp:
      break;
  }
  return std::clamp(i, 0, n - 1);
}

// Any channel layout to premultiplied RGBA: grey, grey + alpha, RGB, RGB + alpha (and extras dropped).
void toRgba(const std::vector<float>& in, int nchannels, int alphaChannel, Image& out) {
  const size_t count = static_cast<size_t>(out.width) * static_cast<size_t>(out.height);
  out.rgba.assign(count * 4, 0.0f);
  const auto nc = static_cast<size_t>(nchannels);
  // When OpenImageIO names no alpha channel, a two-channel image takes channel 1 as alpha and an
  // image of four or more channels takes channel 3.
  if (alphaChannel < 0 && (nchannels == 2 || nchannels >= 4)) alphaChannel = nchannels == 2 ? 1 : 3;
  for (size_t i = 0; i < count; ++i) {
    const float* p = &in[i * nc];
    float* q = &out.rgba[i * 4];
    // With one or two channels, the first channel is copied into R, G and B.
    const bool grey = nchannels < 3;
    q[0] = p[0];
    q[1] = grey ? p[0] : p[1];
    q[2] = grey ? p[0] : p[2];
    q[3] = alphaChannel >= 0 ? p[alphaChannel] : 1.0f;
  }
}

bool readFrom(std::unique_ptr<OIIO::ImageInput> in, const std::string& name, Image& out, std::string& error) {
  if (!in) {
    error = name + ": " + OIIO::geterror();
    return false;
  }
  const OIIO::ImageSpec& layout = in->spec();
  // A depth greater than 1 marks a volume image, which is refused.
  if (layout.width <= 0 || layout.height <= 0 || layout.nchannels <= 0 || layout.depth > 1) {
    error = name + ": not a 2D image";
    return false;
  }
  out.width = layout.width;
  out.height = layout.height;
  std::vector<float> pixels(static_cast<size_t>(layout.width) * static_cast<size_t>(layout.height) *
                            static_cast<size_t>(layout.nchannels));
  if (!in->read_image(0, 0, 0, layout.nchannels, OIIO::TypeDesc::FLOAT, pixels.data())) {
    error = name + ": " + in->geterror();
    return false;
  }
  toRgba(pixels, layout.nchannels, layout.alpha_channel, out);
  return true;
}

}  // namespace

Rgba sampleBilinear(const Image& image, double x, double y, Wrap wrapX, Wrap wrapY) {
  if (image.width <= 0 || image.height <= 0) return {0, 0, 0, 0};
  // Subtracting 0.5 puts pixel centres on integers: x = 2.5 gives fx = 2 and tx = 0, so pixel 2
  // alone is returned.
  const double fx = reduce(x, image.width, wrapX) - 0.5;
  const double fy = reduce(y, image.height, wrapY) - 0.5;
  const double x0 = std::floor(fx), y0 = std::floor(fy);
  const auto tx = static_cast<float>(fx - x0), ty = static_cast<float>(fy - y0);
  const auto ix = static_cast<int32_t>(x0), iy = static_cast<int32_t>(y0);
  const float* p00 = image.pixel(texel(ix, image.width, wrapX), texel(iy, image.height, wrapY));
  const float* p10 = image.pixel(texel(ix + 1, image.width, wrapX), texel(iy, image.height, wrapY));
  const float* p01 = image.pixel(texel(ix, image.width, wrapX), texel(iy + 1, image.height, wrapY));
  const float* p11 = image.pixel(texel(ix + 1, image.width, wrapX), texel(iy + 1, image.height, wrapY));
  Rgba c;
  for (int k = 0; k < 4; ++k) {
    const float top = p00[k] + (p10[k] - p00[k]) * tx;
    const float bottom = p01[k] + (p11[k] - p01[k]) * tx;
    c[static_cast<size_t>(k)] = top + (bottom - top) * ty;
  }
  return c;
}

bool readImage(const std::string& path, Image& out, std::string& error) {
  return readFrom(OIIO::ImageInput::open(path), path, out, error);
}

bool readImageMemory(const void* data, size_t size, const std::string& extension, Image& out, std::string& error) {
  OIIO::Filesystem::IOMemReader proxy(data, size);
  // The made-up file name carries only the extension that OpenImageIO uses to choose a reader, and
  // `proxy` supplies the bytes; it must live until readFrom has read the pixels, which happens
  // within this call.
  const std::string name = "embedded." + extension;
  return readFrom(OIIO::ImageInput::open(name, nullptr, &proxy), "embedded image (" + extension + ")", out, error);
}

}  // namespace pryn::render
