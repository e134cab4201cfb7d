#pragma once

// Ray tracing with Embree against every polygon object of the document, in world space. Each
// polygon becomes the triangles the lens uses, (a, b, c) and, for a quad, (a, c, d), so that the
// traced surface is the one the lens aims at.

#include <embree3/rtcore.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "scene_import.h"

namespace pryn::render {

struct TraceMesh {
  const host::Object* object = nullptr;
  Matrix64 global;
  Matrix64 inverse;  // its columns map object-space normals to world space (the inverse transpose)
  std::vector<Vector64> world;         // the object's points in world space
  std::vector<uint32_t> triangles;     // per traced triangle: polygon index × 2 + the half of a quad
  const std::vector<CPolygon>* polygons = nullptr;
  const std::vector<UVWStruct>* uvw = nullptr;  // the UVW tag (the map the lens unwraps); null when none
  const std::vector<UVWStruct>* shadingUv = nullptr;  // the map textures use (channel 0); null when none
  const PolygonExtras* extras = nullptr;        // null when the importer recorded none
};

struct Hit {
  int32_t mesh = -1;  // -1: the ray hit nothing
  uint32_t triangle = 0;
  float u = 0, v = 0;  // barycentric weights of the triangle's second and third corner
  double t = 0;        // distance along the unit direction
};

struct Surface {
  Vector64 position;  // world space
  Vector64 normal;    // world-space shading normal, unit length
  double u = 0, v = 0;  // texture coordinates (host convention)
  bool hasUv = false;
  int32_t material = -1;
};

class Tracer {
 public:
  Tracer() = default;
  ~Tracer();
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Builds the acceleration structure over every polygon object of the scene; false with the reason.
  // `alongside`, when given, runs while the structure builds, once meshes() holds every mesh.
  bool build(const ImportedScene& scene, std::string& error, const std::function<void()>& alongside = {});

  // The first hits of `count` rays, nearby ones best (traced in packets); safe from many threads.
  void intersect(const Vector64* origins, const Vector64* directions, size_t count, Hit* hits) const;
  // The surface at a hit.
  Surface surface(const Hit& hit) const;
  // The surface at weights w1, w2 of the second and third corner of a mesh's traced triangle.
  Surface surfaceAt(int32_t mesh, uint32_t triangle, double w1, double w2) const;
  // Only the position and the normal of surfaceAt.
  void pointAt(int32_t mesh, uint32_t triangle, double w1, double w2, Vector64& position, Vector64& normal) const;

  // The mesh index of an object, or -1.
  int32_t meshOf(const host::Object* object) const;
  const std::vector<TraceMesh>& meshes() const { return meshes_; }
  size_t triangleCount() const;

  // The corners (0 to 3) of a polygon that a traced triangle uses.
  static void corners(uint32_t triangle, int (&k)[3]) {
    const bool second = triangle & 1u;
    k[0] = 0;
    k[1] = second ? 2 : 1;
    k[2] = second ? 3 : 2;
  }

 private:
  static void onError(void* self, RTCError code, const char* message);

  RTCDevice device_ = nullptr;
  RTCScene scene_ = nullptr;
  std::vector<TraceMesh> meshes_;
  std::mutex errorMutex_;
  std::string error_;
};

}  // namespace pryn::render
