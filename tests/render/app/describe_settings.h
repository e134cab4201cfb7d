/*
 * Streams each field of a Settings after a short label into one multi-line text, so a test can
 * compare two Settings by one string equality and print both in full when they differ.
 */
#pragma once

// Every field of a Settings as one text, so that two ways of reading a job compare whole and a
// failure shows what differs.

#include <sstream>
#include <string>

#include "settings.h"

namespace pryn::render {

inline std::string describe(const Settings& s) {
  std::ostringstream o;
  o << "scenes:";
  // Brackets mark where each scene name starts and ends, so an empty name or one with spaces still
  // shows.
  for (const std::string& f : s.scenes) o << " [" << f << "]";
  o << "\noutput=" << s.output << " camera=" << s.camera << " object=" << s.object << " uv=" << s.uv
    << " list=" << s.list << " size=" << s.width << "x" << s.height << " samples=" << s.samples
    << " project=" << s.project << " margin=" << s.margin << " mask=" << s.maskOcclusion << " falloff=" << s.falloff.on
    << "," << s.falloff.start << "," << s.falloff.end << " export=" << s.exportModel << "\nviews:";
  for (const ViewSpec& v : s.views) o << " [" << v.camera << "|" << v.photo << "]";
  // The blend enum is written as its underlying number and each pass by the name passInfo gives
  // it.
  o << "\nblend=" << static_cast<int>(s.blend) << " power=" << s.blendPower << " fill=" << s.fillUnseen
    << " udim=" << s.udim << " passes:";
  for (Pass p : s.passes) o << " " << passInfo(p).name;
  o << "\nconfine:";
  for (const std::string& f : s.confine) o << " [" << f << "]";
  o << "\nthreads=" << s.threads << " module=" << s.module << " bits=" << s.bits << " in=" << s.inputColourSpace
    << " out=" << s.outputColourSpace << " memory=" << s.maxMemory << " bands=" << s.bandRows << " region="
    << s.region.x0 << "," << s.region.y0 << "," << s.region.x1 << "," << s.region.y1 << " quiet=" << s.quiet
    << " batch=" << s.batch << " task=" << s.task << " force=" << s.force << " check=" << s.check << "\n";
  return o.str();
}

}  // namespace pryn::render
