#pragma once

// The texts of the command line's settings that the layers below take as values: sizes, angles and windows.

#include <cstdint>
#include <string>

#include "facing.h"
#include "region.h"

namespace pryn::render {

// "WxH" with two positive integers of at most 65536 and at most 2^28 pixels; false with the reason.
bool parseSize(const std::string& text, int32_t& width, int32_t& height, std::string& error);

// "START,END" in degrees, 0 <= START <= END <= 90; false with the reason.
bool parseFalloff(const std::string& text, Falloff& falloff, std::string& error);

// "X0,Y0,X1,Y1" with 0 <= X0 < X1 and 0 <= Y0 < Y1; false with the reason.
bool parseRegion(const std::string& text, Region& region, std::string& error);

// The message for a region that is not inside a width × height image.
std::string regionOutside(const Region& region, int32_t width, int32_t height);

}  // namespace pryn::render
