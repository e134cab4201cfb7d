/*
 * Finds imported values that cannot be traced. nonFinite counts one object's non-finite points,
 * UVs and polygons. cameraFault reports the first problem it finds with a camera's angle, aspect,
 * transform or clip planes. warnNonFinite walks the root objects a file added and turns the
 * nonFinite counts into warnings. These checks read the scene's polygons, projective and
 * clipPlanes records filled during import.
 */
#include <cmath>
#include <vector>

#include "import_context.h"
#include "scene_query.h"

namespace pryn::render {

namespace {

bool finite(const Vector64& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

bool finite(const Matrix64& m) { return finite(m.off) && finite(m.v1) && finite(m.v2) && finite(m.v3); }

bool finite(const UVWStruct& uv) { return finite(uv.a) && finite(uv.b) && finite(uv.c) && finite(uv.d); }

constexpr double kPi = 3.14159265358979323846;

}  // namespace

NonFinite nonFinite(const ImportedScene& scene, const host::Object& object) {
  NonFinite n;
  const Matrix64 global = object.global();
  // With a non-finite world matrix, only the point values as stored in the file are tested below.
  n.matrix = !finite(global);
  const std::vector<Vector64>& points = object.points();
  // Marks each bad point so that polygons can be judged by their corners.
  std::vector<bool> bad(points.size());
  // A point is counted where it lies in the world (a large one may overflow there), or, with a matrix
  // that is not finite, where the file puts it.
  for (size_t i = 0; i < points.size(); ++i)
    if (!finite(points[i]) || (!n.matrix && !finite(global * points[i]))) bad[i] = true, ++n.points;
  const auto it = scene.polygons.find(&object);
  const auto* tag = object.tagAs<host::UVWTag>(C4D_TAG_UVW);
  const std::vector<CPolygon>& polygons = object.polygons();
  for (size_t p = 0; p < polygons.size(); ++p) {
    const CPolygon& q = polygons[p];
    // A UV fault is looked for both in the object's UVW tag and in every map of its extras; a
    // polygon past an entry list's end counts as sound there.
    bool uv = tag && p < tag->entries.size() && !finite(tag->entries[p]);
    if (it != scene.polygons.end())
      for (const UvMap& map : it->second.uvMaps) uv = uv || (p < map.uvw.size() && !finite(map.uvw[p]));
    // Corner indices outside the point array are not counted as bad here.
    const auto badPoint = [&](int32_t i) { return i >= 0 && static_cast<size_t>(i) < bad.size() && bad[static_cast<size_t>(i)]; };
    const bool point = badPoint(q.a) || badPoint(q.b) || badPoint(q.c) || badPoint(q.d);
    if (uv) ++n.uvPolygons;
    // uvPolygons counts UV faults only, while polygons counts a polygon with a UV fault, a point
    // fault or both exactly once.
    if (uv || point) ++n.polygons;
  }
  return n;
}

CameraFault cameraFault(const ImportedScene& scene, const host::Object& camera) {
  // The checks run in a fixed order and the first one that fails decides the kind; a camera that
  // passes them all gets the fault as constructed.
  CameraFault fault;
  const FieldOfView fov = fieldOfView(scene, camera);
  // The angle the file fixes: the horizontal one where it gives one (a NaN too), else the vertical.
  const double angle = fov.horizontalFov != 0 ? fov.horizontalFov : fov.verticalFov;
  // The negated form also rejects NaN, since NaN > 0 is false. An angle of exactly pi fails and
  // 1.0 passes.
  if (!(angle > 0 && angle < kPi)) {
    fault.kind = CameraFault::Kind::FieldOfView;
    fault.angle = angle;
    return fault;
  }
  if (!std::isfinite(fov.aspect)) {
    fault.kind = CameraFault::Kind::Aspect;
    fault.aspect = fov.aspect;
    return fault;
  }
  // The camera and each ancestor are checked, since a dropped projective row on any of them
  // distorts its view.
  for (const host::Object* o = &camera; o; o = o->parent)
    if (scene.projective.count(o)) {
      fault.kind = CameraFault::Kind::Projective;
      return fault;
    }
  const Matrix64 m = camera.global();
  if (!finite(m)) {
    fault.kind = CameraFault::Kind::MatrixNotFinite;
    return fault;
  }
  // The triple product v1·(v2×v3) is the signed volume of the basis. Dividing by the product of
  // the axis lengths gives 1 for orthogonal axes and near 0 for flat ones. Axes (1,0,0), (0,1,0),
  // (1,1,0) give det 0, so the matrix is singular.
  const Vector64 c = import::cross(m.v2, m.v3);
  const double det = Dot(m.v1, c);
  const double scale = std::sqrt(Dot(m.v1, m.v1) * Dot(m.v2, m.v2) * Dot(m.v3, m.v3));
  // scale is 0 when any axis has zero length; NaN fails the negated comparison as well.
  if (!(std::abs(det) > 1e-12 * scale) || scale == 0) {
    fault.kind = CameraFault::Kind::MatrixSingular;
    return fault;
  }
  if (const auto it = scene.clipPlanes.find(&camera); it != scene.clipPlanes.end()) {
    const ClipPlanes& clip = it->second;
    // The negated form also catches equal planes and NaN.
    if (!(clip.far > clip.near)) {
      fault.kind = CameraFault::Kind::ClipPlanes;
      fault.clip = clip;
    }
  }
  return fault;
}

namespace import {

// Polygons with points or UVs that are not finite are left out of tracing: each object of the file
// that has some is named, with their count.
void warnNonFinite(FileContext& ctx, size_t firstRoot) {
  // Roots from firstRoot on are the ones this file added.
  for (size_t r = firstRoot; r < ctx.out->doc->objects.size(); ++r) {
    std::vector<const host::Object*> stack = {ctx.out->doc->objects[r].get()};
    while (!stack.empty()) {
      const host::Object* o = stack.back();
      stack.pop_back();
      // Children are pushed in reverse so they pop in order, which makes warnings follow
      // depth-first document order.
      for (auto child = o->children.rbegin(); child != o->children.rend(); ++child) stack.push_back(child->get());
      if (o->type != C4D_OBJECT_POLYGON) continue;
      const NonFinite n = nonFinite(*ctx.out, *o);
      // A non-finite matrix gives a single warning for the object, and its polygon count is then
      // not reported.
      if (n.matrix)
        ctx.out->warnings.push_back(ctx.path.string() + ": the world matrix of \"" + o->name +
                                    "\" is not finite (NaN or infinite); the object is left out of tracing");
      else if (n.polygons > 0)
        ctx.out->warnings.push_back(ctx.path.string() + ": " + std::to_string(n.polygons) +
                                    (n.polygons == 1 ? " polygon" : " polygons") + " of \"" + o->name +
                                    "\" with points or UV coordinates that are not finite (NaN or infinite) left out "
                                    "of tracing");
    }
  }
}

}  // namespace import
}  // namespace pryn::render
