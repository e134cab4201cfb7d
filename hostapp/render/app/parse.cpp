/*
 * Turns the texts of --size, --falloff and --region into checked values with std::from_chars. Each
 * parser returns false and fills a message that quotes the option and the text, telling a bad form
 * apart from values out of range. regionOutside words the fault of a region that does not fit the
 * image.
 */
#include "parse.h"

#include <charconv>

namespace pryn::render {

namespace {

// The whole text as one number.
template <class T>
bool number(const std::string& text, T& out) {
  // Succeeds only when the whole text is one number: "12a" and "" both fail, and so does a value
  // out of T's range.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Only the digits 0 to 9 count; a sign or a space fails.
bool digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

bool parseSize(const std::string& text, int32_t& width, int32_t& height, std::string& error) {
  // The first x or X splits the sides: "2048x2048" gives "2048" and "2048", while "2048" alone has
  // no split and fails.
  const size_t x = text.find_first_of("xX");
  const std::string w = x == std::string::npos ? text : text.substr(0, x);
  const std::string h = x == std::string::npos ? "" : text.substr(x + 1);
  int64_t wide = 0, high = 0;
  const bool read = x != std::string::npos && number(w, wide) && number(h, high);
  // Digits too many for a number are a size too large, not a bad form.
  if (!read && !(x != std::string::npos && digits(w) && digits(h))) {
    error = "--size \"" + text + "\": expected WIDTHxHEIGHT, e.g. 2048x2048";
    return false;
  }
  // Both sides at most 65536 keep the product within int64; 65536x4096 is exactly 2^28 and passes,
  // 65536x4097 fails. A side of too many digits to read reaches here as !read and gets this
  // message.
  if (!read || wide < 1 || high < 1 || wide > 65536 || high > 65536 || wide * high > (int64_t{1} << 28)) {
    error = "--size " + text + ": each side must be 1 to 65536 pixels, at most 268435456 pixels in all";
    return false;
  }
  width = static_cast<int32_t>(wide);
  height = static_cast<int32_t>(high);
  return true;
}

bool parseFalloff(const std::string& text, Falloff& falloff, std::string& error) {
  const size_t comma = text.find(',');
  double start = 0, end = 0;
  // Both angles must be whole numbers as text around one comma, e.g. "60,85".
  if (comma == std::string::npos || !number(text.substr(0, comma), start) || !number(text.substr(comma + 1), end)) {
    error = "--falloff \"" + text + "\": expected START,END in degrees, e.g. 60,85";
    return false;
  }
  // Written negated so that a NaN, for which every comparison is false, is refused too.
  if (!(start >= 0 && start <= end && end <= 90)) {
    error = "--falloff " + text + ": the angles must satisfy 0 <= START <= END <= 90 degrees";
    return false;
  }
  falloff = {true, start, end};
  return true;
}

bool parseRegion(const std::string& text, Region& r, std::string& error) {
  int32_t v[4] = {};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  // Each of the first three numbers must be followed by a comma and the fourth must end the text;
  // p then skips the comma. "0,0,512,512" passes, "0,0,512" and "0,0,512,512," fail.
  for (int i = 0; i < 4; ++i) {
    const auto [next, ec] = std::from_chars(p, end, v[i]);
    const bool last = i == 3;
    if (ec != std::errc() || (last ? next != end : next == end || *next != ',')) {
      error = "--region \"" + text +
              "\": expected X0,Y0,X1,Y1 (four whole numbers, X1 and Y1 exclusive), e.g. 0,0,512,512";
      return false;
    }
    p = next + 1;
  }
  r = {v[0], v[1], v[2], v[3]};
  // X1 and Y1 are exclusive, so an empty window (X0 == X1) is refused like a reversed one.
  if (r.x0 < 0 || r.y0 < 0 || r.x0 >= r.x1 || r.y0 >= r.y1) {
    error = "--region " + text + ": needs 0 <= X0 < X1 and 0 <= Y0 < Y1";
    return false;
  }
  return true;
}

// e.g. region 0,0,512,512 in a 256x256 image gives "--region 0,0,512,512: outside the 256x256
// image".
std::string regionOutside(const Region& r, int32_t width, int32_t height) {
  return "--region " + std::to_string(r.x0) + "," + std::to_string(r.y0) + "," + std::to_string(r.x1) + "," +
         std::to_string(r.y1) + ": outside the " + std::to_string(width) + "x" + std::to_string(height) + " image";
}

}  // namespace pryn::render
