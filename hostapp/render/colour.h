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

void premultiply(float* rgba, size_t count);
// Divides colour by alpha; a transparent pixel becomes black.
void unpremultiply(float* rgba, size_t count);

}  // namespace pryn::render
