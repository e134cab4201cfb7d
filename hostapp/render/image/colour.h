#pragma once

// Colour management through OpenImageIO's colour configuration: images are decoded to linear light
// and the renderer filters, blends and stores linear, premultiplied RGBA; files are encoded as
// their format expects (float formats linear, 8/16-bit integer formats sRGB), or as the user says.

#include <cstddef>
#include <string>
#include <vector>

namespace pryn::render {

// A colour space name the configuration knows ("linear", "sRGB", "Rec709" ...); false with a message
// listing the known names.
bool knownColourSpace(const std::string& name, std::string& error);

// The space a file's pixels are in: the override when given, else the file's own statement
// (fileSays, OpenImageIO's "oiio:ColorSpace"), else sRGB for 8 and 16-bit integer data and linear
// for float data.
std::string decodeSpace(const std::string& override, const std::string& fileSays, bool integerData);
// The space to encode a file in: the override when given, else linear for float data, sRGB for integers.
std::string encodeSpace(const std::string& override, bool integerData);

// Converts the RGB of straight (not premultiplied) interleaved pixels in place; alpha and any
// further channels are left alone. False with the reason when the spaces cannot be converted.
bool convertColour(float* pixels, size_t count, int channels, const std::string& from, const std::string& to,
                   std::string& error);

// Whether a processor from this space to linear light exists: the configuration's names, and the
// ones OpenImageIO gives files it reads ("Gamma2.2" ...).
bool decodable(const std::string& space);

// Pixels of `channels` channels, alpha the fourth (channels >= 4), colour in the first three.
void premultiply(float* pixels, size_t count, int channels = 4);
// Divides colour by alpha; a transparent pixel becomes black.
void unpremultiply(float* pixels, size_t count, int channels = 4);

// Decoding: pixels in `from`, straight or premultiplied, become linear and premultiplied (a
// non-linear curve is applied to straight colour, never to colour times alpha).
bool decodeToLinear(float* pixels, size_t count, int channels, const std::string& from, bool premultiplied,
                    std::string& error);
// Encoding: linear premultiplied pixels become `to`, straight (what integer files hold) or
// premultiplied (float files).
bool encodeFromLinear(float* pixels, size_t count, int channels, const std::string& to, bool straight,
                      std::string& error);

}  // namespace pryn::render
