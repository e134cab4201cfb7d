#pragma once

// The extra images a render can write beside its colour, declared once with their help text.

#include <cstdint>
#include <string>
#include <vector>

namespace pryn::render {

enum class Pass { Coverage, Visibility, Facing, Weight, Position, Normal, Direction, View };

struct PassInfo {
  Pass pass;
  const char* name;
  int32_t channels;
  bool floatOnly;  // values outside [0, 1]: written as floats, never as 8 or 16-bit integers
  const char* help;
};

const std::vector<PassInfo>& passTable();
const PassInfo& passInfo(Pass pass);

// A comma-separated list of pass names (repeats ignored, in table order); false with a message
// naming an unknown entry and listing the known ones.
bool parsePasses(const std::string& list, std::vector<Pass>& passes, std::string& error);

}  // namespace pryn::render
