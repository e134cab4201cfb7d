#pragma once

// The passes a render can write beside its colour, and each pass's behaviour, declared once: its
// channels and storage, when it is computed, how several views make it, whether the margin and the
// unseen fill copy it, and what it needs. Adding a pass is a row here and the code that computes it.

#include <cstdint>
#include <string>
#include <vector>

namespace pryn::render {

enum class Pass { Coverage, Visibility, Facing, Weight, Position, Normal, Direction, View };

// When a render computes a pass.
enum class Kept {
  Always,    // every render: the margin needs it
  InBake,    // every bake (the mask and the blend need it), else when asked for
  WhenAsked  // only when asked for
};

// How several views make one texel of a pass.
enum class ViewMerge {
  First,     // the first view's: coverage does not depend on the camera
  Best,      // the view with the largest blend weight, as the colour when blended best
  Sum,       // summed over the views
  BestIndex  // the index of the best view, -1 where none sees the texel: made by the blend alone
};

struct PassInfo {
  Pass pass;
  const char* name;
  int32_t channels;
  bool floatOnly;   // values outside [0, 1]: written as floats, never as 8 or 16-bit integers
  Kept kept;
  ViewMerge merge;
  bool marginGrows;     // the margin copies it outward (coverage keeps the islands as rendered)
  bool needsBake;       // it compares a hit with the point the lens aimed at
  bool needsOneSample;  // it is the one ray of each pixel
  const char* description;  // what a texel holds, for listings and help
};

const std::vector<PassInfo>& passTable();
const PassInfo& passInfo(Pass pass);

// Whether a render with these requested passes computes pass `p` (`bake`: the lens makes the rays).
bool computes(const std::vector<Pass>& requested, bool bake, Pass p);
bool requested(const std::vector<Pass>& passes, Pass p);

// A comma-separated list of pass names (repeats ignored, in table order); false with a message
// naming an unknown entry and listing the known ones.
bool parsePasses(const std::string& list, std::vector<Pass>& passes, std::string& error);

}  // namespace pryn::render
