#pragma once

// PNG files built byte by byte (not by the library that reads them), for tests of the decoding
// rules, and the published sRGB curve to check them against.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace pryn::render::testing {

inline double srgbToLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
inline double linearToSrgb(double l) { return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055; }

inline std::string bigEndian32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline uint32_t crc32(const std::string& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Bytes in a zlib stream of one stored (uncompressed) deflate block.
inline std::string zlibStored(const std::string& data) {
  uint32_t a = 1, b = 0;
  for (unsigned char c : data) a = (a + c) % 65521, b = (b + a) % 65521;
  const auto n = static_cast<uint16_t>(data.size());
  std::string z = {'\x78', '\x01', '\x01', static_cast<char>(n & 0xFF), static_cast<char>(n >> 8),
                   static_cast<char>(~n & 0xFF), static_cast<char>((~n >> 8) & 0xFF)};
  return z + data + bigEndian32(b << 16 | a);
}

inline std::string chunk(const std::string& type, const std::string& data) {
  return bigEndian32(static_cast<uint32_t>(data.size())) + type + data + bigEndian32(crc32(type + data));
}

// A one-row PNG: `samples` per pixel of `depth` bits (16-bit samples big-endian), colour type 6
// (RGBA) or 2 (RGB), with `extra` chunks before the pixels.
inline std::string handPng(int width, int depth, int colourType, const std::vector<uint16_t>& samples,
                    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string ihdr = bigEndian32(static_cast<uint32_t>(width)) + bigEndian32(1);
  ihdr += {static_cast<char>(depth), static_cast<char>(colourType), 0, 0, 0};
  std::string row(1, '\0');  // filter: none
  for (uint16_t s : samples) {
    if (depth == 16) row += static_cast<char>(s >> 8);
    row += static_cast<char>(s & 0xFF);
  }
  std::string png = "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr);
  for (const auto& [type, data] : extra) png += chunk(type, data);
  return png + chunk("IDAT", zlibStored(row)) + chunk("IEND", "");
}

// The smallest ICC profile header libpng accepts: an RGB display profile with no tags.
inline std::string iccProfile() {
  std::string p(132, '\0');
  p[3] = static_cast<char>(132);
  p[8] = 2, p[9] = 0x10;
  p.replace(12, 4, "mntr");
  p.replace(16, 4, "RGB ");
  p.replace(20, 4, "XYZ ");
  p.replace(36, 4, "acsp");
  p[70] = static_cast<char>(0xF6), p[71] = static_cast<char>(0xD6), p[73] = 1, p[78] = static_cast<char>(0xD3), p[79] = 0x2D;
  return p;
}

inline bool writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace pryn::render::testing
