#include "texture.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "colour.h"
#include "input_check.h"

namespace pryn::render {

namespace {

// Brings a coordinate into a range where floor() fits an int: one period for the periodic modes.
double reduce(double x, int32_t n, Wrap wrap) {
  if (!std::isfinite(x)) return 0.5;
  switch (wrap) {
    case Wrap::Repeat:
      return x - n * std::floor(x / n);
    case Wrap::Mirror:
      return x - 2.0 * n * std::floor(x / (2.0 * n));
    case Wrap::Clamp:
      break;
  }
  return std::clamp(x, -1.0, n + 1.0);
}

int32_t texel(int32_t i, int32_t n, Wrap wrap) {
  if (i >= 0 && i < n) return i;  // every wrap keeps the texels inside
  switch (wrap) {
    case Wrap::Repeat:
      return ((i % n) + n) % n;
    case Wrap::Mirror: {
      const int32_t m = ((i % (2 * n)) + 2 * n) % (2 * n);
      return m < n ? m : 2 * n - 1 - m;
    }
    case Wrap::Clamp:
      break;
  }
  return std::clamp(i, 0, n - 1);
}

// One pixel of any channel layout to RGBA: grey, grey + alpha, RGB, RGB + alpha (extras dropped).
void toRgba(const float* p, int nchannels, int alphaChannel, float* q) {
  const bool grey = nchannels < 3;
  q[0] = p[0];
  q[1] = grey ? p[0] : p[1];
  q[2] = grey ? p[0] : p[2];
  q[3] = alphaChannel >= 0 ? p[alphaChannel] : 1.0f;
}

// A pixel with a value that is not finite becomes transparent black; true when it was one.
bool maskNonFinite(float* q) {
  if (std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2]) && std::isfinite(q[3])) return false;
  q[0] = q[1] = q[2] = q[3] = 0;
  return true;
}

// Straight alpha from every reader that can give it (PNG, TIFF with unassociated alpha): colour is
// decoded before it is premultiplied.
OIIO::ImageSpec readConfig() {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  return config;
}

// Opens an image by the reader its name suggests; failing that, by the signatures of the common
// formats. OpenImageIO would otherwise offer a file that is no image to every reader it has, some of
// which read it whole (seconds and gigabytes for a large file of junk).
std::unique_ptr<OIIO::ImageInput> openImage(const std::string& path, std::string& error) {
  static std::once_flag once;
  std::call_once(once, [] { OIIO::attribute("try_all_readers", 0); });
  const OIIO::ImageSpec config = readConfig();
  auto in = OIIO::ImageInput::open(path, &config);
  if (in) return in;
  const std::string first = OIIO::geterror();
  for (const char* format : {"png", "jpeg", "openexr", "tiff", "bmp", "hdr", "webp", "gif", "psd"}) {
    auto candidate = OIIO::ImageInput::create(format);
    if (!candidate || !candidate->valid_file(path)) continue;
    OIIO::ImageSpec layout;
    if (candidate->open(path, layout, config)) return candidate;
  }
  OIIO::geterror();  // the candidates' messages say less than the first one
  error = path + ": " + (first.empty() ? std::string("not an image in a format this program reads") : first);
  return nullptr;
}

// The space the file's pixels are in: the user's, else the file's own statement when it can be
// decoded, else the default for its data.
std::string spaceOf(const OIIO::ImageSpec& layout, const std::string& space) {
  const bool integer = !layout.format.is_floating_point();
  const std::string says = layout.get_string_attribute("oiio:ColorSpace");
  return decodeSpace(space, decodable(says) ? says : "", integer);
}

// Reads the image a strip at a time into linear premultiplied RGBA, after checking its size from the
// header: a whole image at its own layout would cost its channels again on top of the result.

bool readFrom(std::unique_ptr<OIIO::ImageInput> in, const std::string& name, const std::string& space, Image& out,
              std::string& error) {
  if (!in) {
    if (error.empty()) error = name + ": " + OIIO::geterror();
    return false;
  }
  const OIIO::ImageSpec& layout = in->spec();
  if (layout.width <= 0 || layout.height <= 0 || layout.nchannels <= 0 || layout.depth > 1) {
    error = name + ": not a 2D image";
    return false;
  }
  if (!imageFits(name, layout.width, layout.height, 4 * sizeof(float), error)) return false;
  const int nc = layout.nchannels;
  int alpha = layout.alpha_channel;
  if (alpha < 0 && (nc == 2 || nc >= 4)) alpha = nc == 2 ? 1 : 3;
  const std::string from = spaceOf(layout, space);
  // Readers that could not leave alpha straight (associated alpha in TIFF, OpenEXR) give colour times alpha.
  const bool premultiplied = alpha >= 0 && layout.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;
  out.width = layout.width;
  out.height = layout.height;
  out.nonFinite = 0;
  out.rgba.assign(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4, 0.0f);
  const int rows = std::clamp(static_cast<int>((size_t{4} << 20) / (static_cast<size_t>(layout.width) * static_cast<size_t>(nc) * 4)), 1, layout.height);
  std::vector<float> strip(static_cast<size_t>(rows) * static_cast<size_t>(layout.width) * static_cast<size_t>(nc));
  for (int y0 = 0; y0 < layout.height; y0 += rows) {
    const int y1 = std::min(layout.height, y0 + rows);
    if (!in->read_scanlines(0, 0, layout.y + y0, layout.y + y1, 0, 0, nc, OIIO::TypeDesc::FLOAT, strip.data())) {
      error = name + ": " + in->geterror();
      return false;
    }
    const size_t first = static_cast<size_t>(y0) * static_cast<size_t>(layout.width);
    const size_t count = static_cast<size_t>(y1 - y0) * static_cast<size_t>(layout.width);
    for (size_t i = 0; i < count; ++i) {
      float* q = &out.rgba[(first + i) * 4];
      toRgba(&strip[i * static_cast<size_t>(nc)], nc, alpha, q);
      if (maskNonFinite(q)) ++out.nonFinite;
    }
    if (!decodeToLinear(&out.rgba[first * 4], count, 4, from, premultiplied, error)) {
      error = name + ": " + error;
      return false;
    }
    // Finite values beyond a conversion's range may still come out as none.
    for (size_t i = 0; i < count; ++i)
      if (maskNonFinite(&out.rgba[(first + i) * 4])) ++out.nonFinite;
  }
  return true;
}

}  // namespace

Rgba sampleBilinear(const Image& image, double x, double y, Wrap wrapX, Wrap wrapY) {
  if (image.width <= 0 || image.height <= 0) return {0, 0, 0, 0};
  const double fx = reduce(x, image.width, wrapX) - 0.5;
  const double fy = reduce(y, image.height, wrapY) - 0.5;
  const double x0 = std::floor(fx), y0 = std::floor(fy);
  const auto tx = static_cast<float>(fx - x0), ty = static_cast<float>(fy - y0);
  const auto ix = static_cast<int32_t>(x0), iy = static_cast<int32_t>(y0);
  const int32_t x0i = texel(ix, image.width, wrapX), x1i = texel(ix + 1, image.width, wrapX);
  const int32_t y0i = texel(iy, image.height, wrapY), y1i = texel(iy + 1, image.height, wrapY);
  const float* p00 = image.pixel(x0i, y0i);
  const float* p10 = image.pixel(x1i, y0i);
  const float* p01 = image.pixel(x0i, y1i);
  const float* p11 = image.pixel(x1i, y1i);
  Rgba c;
  for (int k = 0; k < 4; ++k) {
    const float top = p00[k] + (p10[k] - p00[k]) * tx;
    const float bottom = p01[k] + (p11[k] - p01[k]) * tx;
    c[static_cast<size_t>(k)] = top + (bottom - top) * ty;
  }
  return c;
}

bool readImage(const std::string& path, Image& out, std::string& error, const std::string& space) {
  error.clear();
  if (!checkInputFile(path, error)) return false;
  return readFrom(openImage(path, error), path, space, out, error);
}

bool readImageMemory(const void* data, size_t size, const std::string& extension, Image& out, std::string& error,
                     const std::string& space) {
  OIIO::Filesystem::IOMemReader proxy(data, size);
  const std::string name = "embedded." + extension;
  OIIO::ImageSpec config = readConfig();
  // With a configuration, readers take their stream from it.
  void* stream = &proxy;
  config.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &stream);
  error.clear();
  return readFrom(OIIO::ImageInput::open(name, &config, &proxy), "embedded image (" + extension + ")", space, out, error);
}

bool decodeTexels(Image& image, std::string& error, const std::string& space) {
  const size_t count = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  return decodeToLinear(image.rgba.data(), count, 4, decodeSpace(space, "", true), false, error);
}

}  // namespace pryn::render
