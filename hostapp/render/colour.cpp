/*
 * Names the colour spaces of files read and written and converts pixel RGB between them through
 * one shared OpenImageIO colour configuration. Decoding turns straight or premultiplied input into
 * linear premultiplied colour. Encoding divides by alpha, converts, and multiplies again only when
 * the output keeps premultiplication. Space names compare without regard to case.
 */
#include "colour.h"

#include <OpenImageIO/color.h>

#include <algorithm>
#include <cctype>

namespace pryn::render {

namespace {

const OIIO::ColorConfig& config() {
  // Built once on first use and shared by every function here; C++ initialises a function-local
  // static thread-safely.
  static const OIIO::ColorConfig c;
  return c;
}

bool sameName(const std::string& a, const std::string& b) {
  // The lambda takes unsigned char so std::tolower never sees a negative char value.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

bool knownColourSpace(const std::string& name, std::string& error) {
  const std::vector<std::string> names = config().getColorSpaceNames();
  for (const std::string& n : names)
    if (sameName(n, name)) return true;
  error = "unknown colour space \"" + name + "\"; the known ones are";
  for (const std::string& n : names) error += " " + n;
  return false;
}

std::string decodeSpace(const std::string& override, const std::string& fileSays, bool integerData) {
  if (!override.empty()) return override;
  if (!fileSays.empty()) return fileSays;
  return integerData ? "sRGB" : "linear";
}

std::string encodeSpace(const std::string& override, bool integerData) {
  if (!override.empty()) return override;
  return integerData ? "sRGB" : "linear";
}

bool convertColour(float* pixels, size_t count, int channels, const std::string& from, const std::string& to,
                   std::string& error) {
  // Equal names, no pixels, or fewer than three channels leave the buffer as it is and succeed
  // without building a processor.
  if (sameName(from, to) || count == 0 || channels < 3) return true;
  const OIIO::ColorProcessorHandle p = config().createColorProcessor(from, to);
  if (!p) {
    error = "no conversion from colour space \"" + from + "\" to \"" + to + "\"";
    return false;
  }
  if (p->isNoOp()) return true;
  // The processor takes an image; rows of at most 2^20 pixels keep its int sizes in range.
  const auto stride = static_cast<OIIO::stride_t>(sizeof(float)) * channels;
  constexpr size_t kRow = size_t{1} << 20;
  // Example: 3,000,000 pixels go as rows of 1,048,576, 1,048,576 and 902,848. Each row is one
  // image line with a channel stride of one float and a pixel stride of all channels, so only the
  // first three channels change.
  for (size_t at = 0; at < count; at += kRow) {
    const size_t n = std::min(kRow, count - at);
    p->apply(pixels + at * static_cast<size_t>(channels), static_cast<int>(n), 1, 3, sizeof(float), stride,
             stride * static_cast<OIIO::stride_t>(n));
  }
  return true;
}

bool decodable(const std::string& space) {
  if (space.empty()) return false;
  if (sameName(space, "linear")) return true;
  return static_cast<bool>(config().createColorProcessor(space, "linear"));
}

void premultiply(float* pixels, size_t count, int channels) {
  const auto n = static_cast<size_t>(channels);
  for (size_t i = 0; i < count; ++i) {
    float* p = pixels + i * n;
    p[0] *= p[3];
    p[1] *= p[3];
    p[2] *= p[3];
  }
}

void unpremultiply(float* pixels, size_t count, int channels) {
  const auto n = static_cast<size_t>(channels);
  for (size_t i = 0; i < count; ++i) {
    float* p = pixels + i * n;
    const float a = p[3];
    for (int k = 0; k < 3; ++k) p[k] = a > 0 ? p[k] / a : 0.0f;
  }
}

namespace {

// No curve between the two: premultiplied colour may pass as it is.
bool identity(const std::string& from, const std::string& to) {
  if (sameName(from, to)) return true;
  const OIIO::ColorProcessorHandle p = config().createColorProcessor(from, to);
  return p && p->isNoOp();
}

}  // namespace

bool decodeToLinear(float* pixels, size_t count, int channels, const std::string& from, bool premultiplied,
                    std::string& error) {
  // With no curve between the space and linear, premultiplied input is already final, and straight
  // input only needs alpha applied.
  if (identity(from, "linear")) {
    if (!premultiplied) premultiply(pixels, count, channels);
    return true;
  }
  // A curve must act on straight colour, so premultiplied input is divided by alpha, converted,
  // then multiplied again; zero alpha ends black.
  if (premultiplied) unpremultiply(pixels, count, channels);
  if (!convertColour(pixels, count, channels, from, "linear", error)) return false;
  premultiply(pixels, count, channels);
  return true;
}

bool encodeFromLinear(float* pixels, size_t count, int channels, const std::string& to, bool straight,
                      std::string& error) {
  const bool same = identity("linear", to);
  // Linear premultiplied output already matches the buffer. Every other case divides by alpha
  // first, so any curve sees straight colour.
  if (same && !straight) return true;
  unpremultiply(pixels, count, channels);
  if (!same && !convertColour(pixels, count, channels, "linear", to, error)) return false;
  if (!straight) premultiply(pixels, count, channels);
  return true;
}

}  // namespace pryn::render
