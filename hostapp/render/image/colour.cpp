/*
 * Names the colour spaces of files read and written and converts pixel RGB between them through
 * one shared OpenImageIO colour configuration. processorFor settles once per call whether a
 * conversion is a no-op, missing or real. inChunks then splits the pixels into chunks of 16384 and
 * runs them in parallel under TBB. Each chunk does its own unpremultiply, curve and premultiply,
 * so no pass waits on another. Pixels are interleaved, with colour in the first three channels and
 * alpha in the fourth.
 */
#include "colour.h"

#include <OpenImageIO/color.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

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

namespace {

// RGB of `count` straight pixels (one chunk, so that the processor's int sizes stay in range)
// through a processor.
void apply(const OIIO::ColorProcessor& p, float* pixels, size_t count, int channels) {
  const auto stride = static_cast<OIIO::stride_t>(sizeof(float)) * channels;
  // The chunk is treated as an image one line of `count` pixels high, with a channel stride of one
  // float and a pixel stride of all channels. Only the first three channels of each pixel change.
  p.apply(pixels, static_cast<int>(count), 1, 3, sizeof(float), stride, stride * static_cast<OIIO::stride_t>(count));
}

// The conversion between two spaces: null when there is none, with the reason; a no-op leaves the
// handle empty and `same` set.
OIIO::ColorProcessorHandle processorFor(const std::string& from, const std::string& to, bool& same, std::string& error) {
  // A case-insensitive name match needs no configuration lookup. A failed creation sets error and
  // leaves same false, so callers tell a missing conversion (null, not same) from a no-op (null,
  // same).
  same = sameName(from, to);
  if (same) return nullptr;
  OIIO::ColorProcessorHandle p = config().createColorProcessor(from, to);
  if (!p) {
    error = "no conversion from colour space \"" + from + "\" to \"" + to + "\"";
    return nullptr;
  }
  same = p->isNoOp();
  return same ? nullptr : p;
}

// Every pixel converts on its own: large images go in chunks over all cores.
template <typename Convert>
void inChunks(float* pixels, size_t count, int channels, Convert convert) {
  constexpr size_t kChunk = size_t{1} << 14;
  // Rounds up: 40,000 pixels make 3 chunks, the last holding 40,000 − 32,768 = 7,232 pixels.
  // Chunks never overlap, so threads write disjoint pixels; zero pixels make zero chunks.
  const size_t chunks = (count + kChunk - 1) / kChunk;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t c = r.begin(); c != r.end(); ++c) {
      const size_t at = c * kChunk;
      convert(pixels + at * static_cast<size_t>(channels), std::min(kChunk, count - at));
    }
  });
}

}  // namespace

bool convertColour(float* pixels, size_t count, int channels, const std::string& from, const std::string& to,
                   std::string& error) {
  // No pixels or fewer than three channels succeed untouched, before the configuration is
  // consulted.
  if (count == 0 || channels < 3) return true;
  bool same = false;
  const OIIO::ColorProcessorHandle p = processorFor(from, to, same, error);
  if (same) return true;
  if (!p) return false;
  inChunks(pixels, count, channels, [&](float* at, size_t n) { apply(*p, at, n, channels); });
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

bool decodeToLinear(float* pixels, size_t count, int channels, const std::string& from, bool premultiplied,
                    std::string& error) {
  bool same = false;
  const OIIO::ColorProcessorHandle p = processorFor(from, "linear", same, error);
  if (!same && !p) return false;
  // Premultiplied input with no curve to linear is already final; straight input in such a space
  // only gets alpha applied in the chunks below.
  if (same && premultiplied) return true;
  inChunks(pixels, count, channels, [&](float* at, size_t n) {
    if (same) {
      if (!premultiplied) premultiply(at, n, channels);
      return;
    }
    // The curve must act on straight colour, so premultiplied input is divided by alpha first;
    // zero alpha turns the colour black before conversion.
    if (premultiplied) unpremultiply(at, n, channels);
    apply(*p, at, n, channels);
    premultiply(at, n, channels);
  });
  return true;
}

bool encodeFromLinear(float* pixels, size_t count, int channels, const std::string& to, bool straight,
                      std::string& error) {
  bool same = false;
  const OIIO::ColorProcessorHandle p = processorFor("linear", to, same, error);
  if (!same && !p) return false;
  // Premultiplied linear output needs nothing. Straight output, or any curve, divides by alpha
  // first so the curve sees straight colour.
  if (same && !straight) return true;
  inChunks(pixels, count, channels, [&](float* at, size_t n) {
    unpremultiply(at, n, channels);
    if (!same) apply(*p, at, n, channels);
    if (!straight) premultiply(at, n, channels);
  });
  return true;
}

}  // namespace pryn::render
