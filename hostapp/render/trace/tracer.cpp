/*
 * Builds an Embree triangle scene from every polygon object in an imported document and answers
 * ray queries against it. build splits each usable polygon into one or two triangles and keeps a
 * TraceMesh per object, whose `triangles` table maps Embree's primitive index to polygon × 2 +
 * half. Each geometry is attached under its index in `meshes_`, so a hit's geomID is that index.
 * intersect traces rays in packets of 16; pointAt and surfaceAt turn a hit back into position,
 * normal, UV and material by interpolating the polygon's own data in double precision. build must
 * finish before any query.
 */
#include "tracer.h"

#include <embree3/rtcore.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace pryn::render {

namespace {

Vector64 cross(const Vector64& a, const Vector64& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// k from 0 to 3 picks corner a, b, c or d.
const Vector64& cornerPoint(const TraceMesh& m, const CPolygon& p, int k) {
  const int32_t idx[4] = {p.a, p.b, p.c, p.d};
  return m.world[static_cast<size_t>(idx[k])];
}

bool validPolygon(const CPolygon& p, size_t points) {
  const auto ok = [&](int32_t i) { return i >= 0 && static_cast<size_t>(i) < points; };
  return ok(p.a) && ok(p.b) && ok(p.c) && ok(p.d);
}

bool finite(const Vector64& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A polygon whose corners or UVs are not finite is left out: a ray cannot meet it anywhere sensible
// (the import names the objects that have such polygons).
bool finitePolygon(const TraceMesh& m, size_t i) {
  const CPolygon& p = (*m.polygons)[i];
  for (int k = 0; k < 4; ++k)
    if (!finite(cornerPoint(m, p, k))) return false;
  // UVs are checked only where a list exists and covers polygon i, so missing UV data never
  // excludes a polygon.
  for (const std::vector<UVWStruct>* uv : {m.uvw, m.shadingUv})
    if (uv && i < uv->size()) {
      const UVWStruct& t = (*uv)[i];
      if (!finite(t.a) || !finite(t.b) || !finite(t.c) || !finite(t.d)) return false;
    }
  return true;
}

}  // namespace

// Owns the device and scene and keeps the first error reported by Embree's callback; the
// destructor releases the scene before the device.
struct Tracer::Embree {
  RTCDevice device = nullptr;
  RTCScene scene = nullptr;
  std::mutex errorMutex;
  std::string error;

  ~Embree() {
    if (scene) rtcReleaseScene(scene);
    if (device) rtcReleaseDevice(device);
  }

  static void onError(void* self, RTCError code, const char* message) {
    auto* e = static_cast<Embree*>(self);
    std::lock_guard lock(e->errorMutex);
    // Only the first message is kept; build reads it under the same mutex.
    if (e->error.empty()) e->error = "Embree error " + std::to_string(code) + (message ? std::string(": ") + message : "");
  }
};

Tracer::Tracer() : embree_(std::make_unique<Embree>()) {}
Tracer::~Tracer() = default;

bool Tracer::build(const ImportedScene& scene, std::string& error, const std::function<void()>& alongside) {
  RTCDevice& device = embree_->device;
  RTCScene& rtcScene = embree_->scene;
  device = rtcNewDevice(nullptr);
  if (!device) {
    error = "Embree device not created (error " + std::to_string(rtcGetDeviceError(nullptr)) + ")";
    return false;
  }
  // The callback receives the Embree state, which lives as long as the Tracer.
  rtcSetDeviceErrorFunction(device, &Embree::onError, embree_.get());
  rtcScene = rtcNewScene(device);
  // Robust traversal: a ray aimed at a shared edge must not slip between the two triangles.
  rtcSetSceneFlags(rtcScene, RTC_SCENE_FLAG_ROBUST);
  // The quick (Morton) build: on a 2-million-triangle mesh the preparation takes up to a third of a
  // second less, and rays trace 1 to 2% slower.
  rtcSetSceneBuildQuality(rtcScene, RTC_BUILD_QUALITY_LOW);

  for (const host::Object* object : scene.doc->allObjects()) {
    // Objects of any other type get no TraceMesh and no slot in `meshes_`.
    if (object->type != C4D_OBJECT_POLYGON) continue;
    TraceMesh m;
    m.object = object;
    m.global = object->global();
    m.inverse = host::inverse(m.global);
    m.polygons = &object->polygons();
    if (const auto* uvw = object->tagAs<host::UVWTag>(C4D_TAG_UVW)) m.uvw = &uvw->entries;
    if (auto it = scene.polygons.find(object); it != scene.polygons.end()) m.extras = &it->second;
    // Shading UVs prefer the first imported UV map and fall back to the object's UVW tag.
    m.shadingUv = m.extras && !m.extras->uvMaps.empty() ? &m.extras->uvMaps[0].uvw : m.uvw;
    // Points are moved to world space once; Embree gets float copies of them, and pointAt
    // interpolates these doubles.
    for (const Vector64& p : object->points()) m.world.push_back(m.global * p);
    std::vector<uint32_t> indices;
    for (size_t i = 0; i < m.polygons->size(); ++i) {
      const CPolygon& p = (*m.polygons)[i];
      if (!validPolygon(p, m.world.size()) || !finitePolygon(m, i)) continue;
      indices.insert(indices.end(), {static_cast<uint32_t>(p.a), static_cast<uint32_t>(p.b), static_cast<uint32_t>(p.c)});
      // Entries are polygon × 2 + half: quad 7 gives 14 (a, b, c) and 15 (a, c, d). A skipped
      // polygon leaves no entry, so Embree's primID indexes `m.triangles`, not the polygon list.
      m.triangles.push_back(static_cast<uint32_t>(i * 2));
      if (isQuad(p)) {
        indices.insert(indices.end(), {static_cast<uint32_t>(p.a), static_cast<uint32_t>(p.c), static_cast<uint32_t>(p.d)});
        m.triangles.push_back(static_cast<uint32_t>(i * 2 + 1));
      }
    }
    // `id` is taken before the push_back below, so it equals this mesh's index in `meshes_`;
    // meshes with no triangles are still pushed, which keeps later ids aligned.
    const auto id = static_cast<unsigned>(meshes_.size());
    if (!m.triangles.empty()) {
      RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
      rtcSetGeometryBuildQuality(geom, RTC_BUILD_QUALITY_LOW);
      auto* vb = static_cast<float*>(
          rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), m.world.size()));
      auto* ib = static_cast<uint32_t*>(
          rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(uint32_t), m.triangles.size()));
      // If either buffer is missing, the geometry is not attached; the error comes back through
      // the callback checked at the end.
      if (vb && ib) {
        for (size_t i = 0; i < m.world.size(); ++i) {
          vb[i * 3 + 0] = static_cast<float>(m.world[i].x);
          vb[i * 3 + 1] = static_cast<float>(m.world[i].y);
          vb[i * 3 + 2] = static_cast<float>(m.world[i].z);
        }
        std::copy(indices.begin(), indices.end(), ib);
        rtcCommitGeometry(geom);
        rtcAttachGeometryByID(rtcScene, geom, id);
      }
      // The scene holds its own reference to an attached geometry, so releasing this handle here
      // does not free it.
      rtcReleaseGeometry(geom);
    }
    meshes_.push_back(std::move(m));
  }
  // `alongside` runs as a TBB task while the commit builds the acceleration structure; wait()
  // makes sure it has ended before build returns.
  tbb::task_group group;
  if (alongside) group.run(alongside);
  rtcCommitScene(rtcScene);
  group.wait();
  // Errors from any Embree call in build surface only here.
  std::lock_guard lock(embree_->errorMutex);
  if (!embree_->error.empty()) {
    error = embree_->error;
    return false;
  }
  return true;
}

void Tracer::intersect(const Vector64* origins, const Vector64* directions, size_t count, Hit* hits) const {
  // Embree takes only finite rays within its float range; a ray aimed at a broken point (a NaN
  // or a far-away vertex) meets nothing.
  constexpr double kRange = 1e18;
  // Any NaN fails these comparisons, so a ray with a NaN component counts as invalid, and 1e18
  // lies well within float range.
  const auto valid = [&](const Vector64& v) { return std::abs(v.x) < kRange && std::abs(v.y) < kRange && std::abs(v.z) < kRange; };
  // A batch's rays leave one camera for neighbouring texels: traced as packets, they share the
  // traversal of the nodes they all cross.
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  context.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
  constexpr size_t kLanes = 16;
  for (size_t first = 0; first < count; first += kLanes) {
    const size_t lanes = std::min(kLanes, count - first);
    // A lane is traced only if marked −1; invalid rays and the unused tail lanes after `count`
    // stay 0.
    alignas(64) int active[kLanes] = {};
    alignas(64) RTCRayHit16 rh{};
    for (size_t j = 0; j < lanes; ++j) {
      const Vector64 &o = origins[first + j], &d = directions[first + j];
      if (!valid(o) || !valid(d)) continue;
      active[j] = -1;
      rh.ray.org_x[j] = static_cast<float>(o.x);
      rh.ray.org_y[j] = static_cast<float>(o.y);
      rh.ray.org_z[j] = static_cast<float>(o.z);
      rh.ray.dir_x[j] = static_cast<float>(d.x);
      rh.ray.dir_y[j] = static_cast<float>(d.y);
      rh.ray.dir_z[j] = static_cast<float>(d.z);
      // tnear is left at 0 by the value-initialisation of `rh`; tfar starts at infinity and
      // shrinks to the nearest hit.
      rh.ray.tfar[j] = std::numeric_limits<float>::infinity();
      rh.ray.mask[j] = 0xFFFFFFFFu;
      rh.hit.geomID[j] = RTC_INVALID_GEOMETRY_ID;
      rh.hit.instID[0][j] = RTC_INVALID_GEOMETRY_ID;
    }
    rtcIntersect16(active, embree_->scene, &context, &rh);
    for (size_t j = 0; j < lanes; ++j) {
      Hit& hit = hits[first + j];
      // Every output, including inactive lanes, is reset to Hit{}, which is what a miss returns.
      hit = Hit{};
      if (!active[j] || rh.hit.geomID[j] == RTC_INVALID_GEOMETRY_ID) continue;
      hit.mesh = static_cast<int32_t>(rh.hit.geomID[j]);
      hit.triangle = rh.hit.primID[j];
      hit.u = rh.hit.u[j];
      hit.v = rh.hit.v[j];
      // After the call, tfar holds the distance to the hit along the ray.
      hit.t = rh.ray.tfar[j];
    }
  }
}

Surface Tracer::surface(const Hit& hit) const { return surfaceAt(hit.mesh, hit.triangle, hit.u, hit.v); }

void Tracer::pointAt(int32_t mesh, uint32_t triangle, double w1, double w2, Vector64& position, Vector64& normal) const {
  const TraceMesh& m = meshes_[static_cast<size_t>(mesh)];
  const uint32_t tri = m.triangles[triangle];
  // Triangle entry 15, for example, is half 1 of polygon 7.
  const size_t poly = tri >> 1;
  const CPolygon& p = (*m.polygons)[poly];
  int k[3];
  halfCorners(tri & 1u, k);
  // Embree's u and v weight the second and third corners of the half, and w0 is the remainder.
  const double w0 = 1.0 - w1 - w2;
  const Vector64 &p0 = cornerPoint(m, p, k[0]), &p1 = cornerPoint(m, p, k[1]), &p2 = cornerPoint(m, p, k[2]);
  position = p0 * w0 + p1 * w1 + p2 * w2;

  Vector64 n{};
  if (m.extras && poly < m.extras->normals.size()) {
    const auto& cn = m.extras->normals[poly];
    const auto corner = [&](int c) {
      // Imported normals are stored flat, three values per polygon corner, so corner k starts at k
      // × 3.
      const auto i = static_cast<size_t>(k[c] * 3);
      return Vector64{cn[i], cn[i + 1], cn[i + 2]};
    };
    const Vector64 local = corner(0) * w0 + corner(1) * w1 + corner(2) * w2;
    // Dotting with the inverse's axes applies its transpose, which keeps normals perpendicular to
    // the surface under non-uniform scale.
    n = {Dot(m.inverse.v1, local), Dot(m.inverse.v2, local), Dot(m.inverse.v3, local)};
    n.Normalize();
  }
  // The negated test also catches NaN: a missing, zero or broken normal falls back to the face
  // normal of the world-space triangle, following its corner order.
  if (!(Dot(n, n) > 0.5)) {
    n = cross(p1 - p0, p2 - p0);
    n.Normalize();
  }
  normal = n;
}

Surface Tracer::surfaceAt(int32_t mesh, uint32_t triangle, double w1, double w2) const {
  Surface s;
  pointAt(mesh, triangle, w1, w2, s.position, s.normal);
  const TraceMesh& m = meshes_[static_cast<size_t>(mesh)];
  const uint32_t tri = m.triangles[triangle];
  const size_t poly = tri >> 1;
  int k[3];
  halfCorners(tri & 1u, k);
  const double w0 = 1.0 - w1 - w2;
  // Without UVs covering this polygon, hasUv stays false and u and v keep their defaults.
  if (m.shadingUv && poly < m.shadingUv->size()) {
    const UVWStruct& t = (*m.shadingUv)[poly];
    const Vector64 c[4] = {t.a, t.b, t.c, t.d};
    s.u = c[k[0]].x * w0 + c[k[1]].x * w1 + c[k[2]].x * w2;
    s.v = c[k[0]].y * w0 + c[k[1]].y * w1 + c[k[2]].y * w2;
    s.hasUv = true;
  }
  if (m.extras && poly < m.extras->material.size()) s.material = m.extras->material[poly];
  return s;
}

// This is a linear search; it returns −1 for an object that is not in `meshes_`, such as a
// non-polygon object.
int32_t Tracer::meshOf(const host::Object* object) const {
  for (size_t i = 0; i < meshes_.size(); ++i)
    if (meshes_[i].object == object) return static_cast<int32_t>(i);
  return -1;
}

// The sum counts the triangles handed to Embree, two per quad and one per triangle.
size_t Tracer::triangleCount() const {
  size_t n = 0;
  for (const TraceMesh& m : meshes_) n += m.triangles.size();
  return n;
}

}  // namespace pryn::render
