#pragma once

// Finding objects of an imported scene by name or path, and what the listing says of them.
// A path is the names from the file's root object down, joined by "/" ("ROOT/Base/Ring"); a query
// with a "/" matches any path that ends with it, so "Base/Ring" finds that object in any format.

#include <string>
#include <vector>

#include "scene_import.h"

namespace pryn::render {

std::string objectPath(const host::Object& object);

// A camera's field of view: as its file defines it, else the host camera's.
FieldOfView fieldOfView(const ImportedScene& scene, const host::Object& camera);

// What kind of object this is, in the user's words ("a polygon object", "a camera", "a light" ...).
std::string describe(const ImportedScene& scene, const host::Object& object);

// The one object of that type that the query names; null with a message that says what the scene
// has instead, or, for a name that several objects share, lists their paths.
host::Object* findObject(const ImportedScene& scene, const std::string& query, int32_t type, const std::string& files,
                         std::string& error);

// The index of a polygon object's UV map given by name or index; -1 with a message listing its maps.
int32_t findUvMap(const ImportedScene& scene, const host::Object& object, const std::string& query, std::string& error);

// What of a polygon object is not finite (NaN or infinite): its points (in the file or in the world),
// the polygons whose UV coordinates (of any map) are not, its world matrix; and the polygons that
// touch any of it.
struct NonFinite {
  size_t points = 0, uvPolygons = 0, polygons = 0;
  bool matrix = false;
  bool any() const { return points > 0 || uvPolygons > 0 || matrix; }
};
NonFinite nonFinite(const ImportedScene& scene, const host::Object& object);

// Why a camera gives no sensible view, as its file defines it; Kind::None for a sound camera.
struct CameraFault {
  enum class Kind {
    None,
    FieldOfView,      // its fixed angle is not between 0 and 180 degrees (or not a number): `angle`
    Aspect,           // its aspect is not finite: `aspect`
    MatrixNotFinite,  // its world matrix holds a value that is not finite
    MatrixSingular,   // its world matrix flattens space (a zero scale): no viewing frame
    Projective,       // its file gives it, or a parent, a matrix with a projective row
    ClipPlanes        // its far plane is not beyond its near plane (or one is not a number): `clip`
  };
  Kind kind = Kind::None;
  double angle = 0;  // radians
  double aspect = 0;
  ClipPlanes clip;
};
CameraFault cameraFault(const ImportedScene& scene, const host::Object& camera);

// A name or a path in double quotes, as messages and listings show it.
std::string quoted(const std::string& s);

}  // namespace pryn::render
