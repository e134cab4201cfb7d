/*
 * Prints the --list report: for each object of the imported scene's document, one line with its
 * kind, quoted name and path. Polygon objects add their triangle count and then one line per UV
 * map naming the UDIM tiles the map touches. Cameras add their angles, aspect and world position,
 * or, when cameraFault finds a fault, the words for what makes them unusable. The wording helpers
 * cameraFaultWords, nonFiniteWords and spreadTriangles are declared in the header as well as
 * serving the listing.
 */
#include "listing.h"

#include <cmath>
#include <string>
#include <vector>

#include "polygon_split.h"
#include "scene_query.h"
#include "uv_tiles.h"

namespace pryn::render {

namespace {

// Radians to degrees: an angle of π/2 is printed as 90.
constexpr double kDegrees = 180 / 3.14159265358979323846;

// The sum of triangleCount over the object's polygons, widened to size_t.
size_t trianglesOf(const host::Object& o) {
  size_t n = 0;
  for (const CPolygon& p : o.polygons()) n += static_cast<size_t>(triangleCount(p));
  return n;
}

// Fixed-point with the precision taken from the argument: fixed(1.23456, 3) gives "1.235".
std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

}  // namespace

// Singular or plural by the count: 1 gives "1 triangle ...", 2 gives "2 triangles ...";
// kMaxTileSpan is printed as a whole number.
std::string spreadTriangles(const UvTileAreas& a) {
  return std::to_string(a.spanningTriangles) + (a.spanningTriangles == 1 ? " triangle" : " triangles") +
         " spread over more than " + std::to_string(static_cast<int>(kMaxTileSpan)) + " tiles";
}

namespace {

// The tiles joined by spaces in the map's iteration order, then the outside-UDIM note, then the
// spread triangles, each later part joined with " and ": tiles 1001 and 1002 with outsideUdim > 0
// give "1001 1002 and outside the UDIM range"; nothing at all gives "none (no UV area)".
std::string tileList(const UvTileAreas& a) {
  std::string s;
  for (const auto& [tile, area] : a.tiles) s += std::string(s.empty() ? "" : " ") + std::to_string(tile);
  if (a.outsideUdim > 0) s += s.empty() ? "outside the UDIM range" : " and outside the UDIM range";
  if (a.spanningTriangles > 0) {
    if (!s.empty()) s += " and ";
    s += spreadTriangles(a);
  }
  return s.empty() ? "none (no UV area)" : s;
}

// %g drops trailing zeros and keeps six significant digits: 90.0 gives "90" and 0.5 gives "0.5".
std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

std::string cameraFaultWords(const CameraFault& fault) {
  using Kind = CameraFault::Kind;
  switch (fault.kind) {
    case Kind::None: return "";
    case Kind::FieldOfView:
      // A NaN angle is worded instead of having %g print it; any other angle is shown in degrees.
      return std::isnan(fault.angle) ? "field of view not a number" : "field of view " + number(fault.angle * kDegrees) + " deg";
    case Kind::Aspect: return "aspect " + number(fault.aspect) + " not finite";
    case Kind::MatrixNotFinite: return "world matrix not finite";
    case Kind::MatrixSingular: return "world matrix flattens space (a zero scale)";
    case Kind::Projective: return "projective world matrix";
    case Kind::ClipPlanes:
      return "far clipping plane " + number(fault.clip.far) + " not beyond the near one " + number(fault.clip.near);
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::string nonFiniteWords(const NonFinite& n) {
  std::vector<std::string> parts;
  if (n.points) parts.push_back(std::to_string(n.points) + (n.points == 1 ? " point" : " points"));
  if (n.uvPolygons) parts.push_back("the UVs of " + std::to_string(n.uvPolygons) + (n.uvPolygons == 1 ? " polygon" : " polygons"));
  if (n.matrix) parts.push_back("a world matrix");
  std::string words;
  // The first part stands alone, the last follows " and ", the rest follow ", ": 3 points, 2 UV
  // polygons and a matrix give "3 points, the UVs of 2 polygons and a world matrix"; all zero
  // gives an empty string.
  for (size_t i = 0; i < parts.size(); ++i) words += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return words;
}

void listScene(const ImportedScene& scene, std::FILE* out) {
  for (const host::Object* o : scene.doc->allObjects()) {
    const std::string path = objectPath(*o);
    if (o->type == C4D_OBJECT_POLYGON) {
      std::fprintf(out, "polygon   %s  path %s  %zu triangles\n", quoted(o->name).c_str(), quoted(path).c_str(), trianglesOf(*o));
      const auto it = scene.polygons.find(o);
      // An object missing from scene.polygons is listed the same way as one with no UV maps.
      if (it == scene.polygons.end() || it->second.uvMaps.empty()) {
        std::fprintf(out, "  no UV maps\n");
        continue;
      }
      for (size_t i = 0; i < it->second.uvMaps.size(); ++i) {
        const UvMap& m = it->second.uvMaps[i];
        std::fprintf(out, "  uv %zu%s  tiles %s\n", i, m.name.empty() ? "" : ("  " + quoted(m.name)).c_str(),
                     tileList(uvTileAreas(o->polygons(), m.uvw)).c_str());
      }
    } else if (o->type == C4D_OBJECT_CAMERA) {
      // A faulty camera gets only its fault; fieldOfView is never reached for it.
      if (const CameraFault fault = cameraFault(scene, *o); fault.kind != CameraFault::Kind::None) {
        std::fprintf(out, "camera    %s  path %s  invalid: %s\n", quoted(o->name).c_str(), quoted(path).c_str(),
                     cameraFaultWords(fault).c_str());
        continue;
      }
      const FieldOfView fov = fieldOfView(scene, *o);
      const Vector64 p = o->global().off;
      std::string angles;
      const double a = fov.aspect;
      // The given angle is printed as is and the other is derived from it through the aspect: hfov
      // 90° with aspect 2 gives tan 45° = 1, 1 / 2 = 0.5, 2·atan(0.5) = 53.130 deg of vfov. An
      // aspect of 0 or less derives nothing.
      if (fov.horizontalFov > 0) {
        angles = "hfov " + fixed(fov.horizontalFov * kDegrees, 3) + " deg";
        angles += a > 0 ? ", vfov " + fixed(2 * std::atan(std::tan(fov.horizontalFov / 2) / a) * kDegrees, 3) + " deg" : "";
      } else {
        // The vertical angle is the given one here; a derived hfov is printed first so that hfov
        // always comes before vfov.
        angles = a > 0 ? "hfov " + fixed(2 * std::atan(std::tan(fov.verticalFov / 2) * a) * kDegrees, 3) + " deg, " : "";
        angles += "vfov " + fixed(fov.verticalFov * kDegrees, 3) + " deg";
      }
      angles += a > 0 ? ", aspect " + fixed(a, 4) : ", aspect follows the image";
      std::fprintf(out, "camera    %s  path %s  %s  position (%s, %s, %s)\n", quoted(o->name).c_str(), quoted(path).c_str(),
                   angles.c_str(), fixed(p.x, 4).c_str(), fixed(p.y, 4).c_str(), fixed(p.z, 4).c_str());
    } else {
      // Anything neither polygon nor camera is a light when scene.lights holds it, else a group;
      // %-9s pads the word to the width of "polygon  " and "camera   " so the names line up.
      const bool light = scene.lights.count(o);
      std::fprintf(out, "%-9s %s  path %s\n", light ? "light" : "group", quoted(o->name).c_str(), quoted(path).c_str());
    }
  }
}

}  // namespace pryn::render
