/*
 * Keeps the single table that describes every pass, and the queries over it. passInfo looks a pass
 * up by its enum value. computes decides from the table's Kept column, the bake flag and the
 * requested list whether a render fills a pass. parsePasses turns a user's comma-separated names
 * into that requested list, in table order.
 */
#include "passes.h"

#include <algorithm>
#include <sstream>

namespace pryn::render {

// The table is built once, on the first call, and its rows must stay in the order of the Pass
// enum, because passInfo indexes it by the enum's value.
const std::vector<PassInfo>& passTable() {
  // clang-format off
  static const std::vector<PassInfo> table = {
      // pass             name          ch  float  kept             merge                 margin bake   one
      {Pass::Coverage,   "coverage",   1, false, Kept::Always,    ViewMerge::First,     false, false, false,
       "share of the samples that got a lens ray, not the default ray (plain view: that hit the scene)"},
      {Pass::Visibility, "visibility", 1, false, Kept::InBake,    ViewMerge::Best,      true,  true,  false,
       "share of the samples whose first hit is the unwrapped object at the point the lens aimed at"},
      {Pass::Facing,     "facing",     1, false, Kept::InBake,    ViewMerge::Best,      true,  false, false,
       "cosine between the surface normal and the direction to the camera; in a bake, of the texel's own surface\n"
       "    (the point the lens aimed at, its interpolated shading normal) whether the camera sees it or not,\n"
       "    negative where it faces away (integer formats clamp it at 0); in the plain view, of the first hit"},
      {Pass::Weight,     "weight",     1, false, Kept::InBake,    ViewMerge::Sum,       true,  true,  false,
       "share of the samples that reach the texel's own surface, each times its facing weight (0 facing away,\n"
       "    faded by the falloff): the bake's alpha before the shading's when occlusion is masked; summed over the\n"
       "    views when there are several"},
      {Pass::Position,   "position",   3, true,  Kept::WhenAsked, ViewMerge::Best,      true,  false, false,
       "world-space position of the first hit"},
      {Pass::Normal,     "normal",     3, true,  Kept::WhenAsked, ViewMerge::Best,      true,  false, false,
       "world-space shading normal of the first hit"},
      {Pass::Direction,  "direction",  3, true,  Kept::WhenAsked, ViewMerge::Best,      true,  false, true,
       "the camera ray's direction as produced (one sample per pixel)"},
      {Pass::View,       "view",       1, true,  Kept::WhenAsked, ViewMerge::BestIndex, true,  false, false,
       "index of the view with the largest blend weight (0 = the first view); -1 where no view sees the texel"},
  };
  // clang-format on
  return table;
}

const PassInfo& passInfo(Pass pass) { return passTable()[static_cast<size_t>(pass)]; }

bool requested(const std::vector<Pass>& passes, Pass p) { return std::find(passes.begin(), passes.end(), p) != passes.end(); }

// By the table: coverage is computed by every render; visibility, facing and weight by every bake,
// and in the plain view only when requested; position, normal, direction and view only when
// requested.
bool computes(const std::vector<Pass>& passes, bool bake, Pass p) {
  const Kept kept = passInfo(p).kept;
  return kept == Kept::Always || (bake && kept == Kept::InBake) || requested(passes, p);
}

bool parsePasses(const std::string& list, std::vector<Pass>& passes, std::string& error) {
  // Names are marked by table index, so repeats collapse and the result comes out in table order
  // whatever order the names were given in.
  std::vector<bool> wanted(passTable().size(), false);
  std::stringstream in(list);
  std::string name;
  while (std::getline(in, name, ',')) {
    // Spaces and tabs are trimmed; an entry of only blanks ends up empty (the first erase clears
    // it, and npos + 1 wraps to 0 in the second), so ",," or a trailing comma is skipped.
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    if (name.empty()) continue;
    // Names must match exactly, case included.
    const auto it = std::find_if(passTable().begin(), passTable().end(), [&](const PassInfo& p) { return name == p.name; });
    if (it == passTable().end()) {
      // On failure `passes` is left as it was.
      error = "unknown pass \"" + name + "\"; the passes are";
      for (const PassInfo& p : passTable()) error += std::string(" ") + p.name;
      return false;
    }
    wanted[static_cast<size_t>(it - passTable().begin())] = true;
  }
  // For example, " normal, position ,normal" gives {Position, Normal}.
  passes.clear();
  for (size_t i = 0; i < wanted.size(); ++i)
    if (wanted[i]) passes.push_back(passTable()[i].pass);
  return true;
}

}  // namespace pryn::render
