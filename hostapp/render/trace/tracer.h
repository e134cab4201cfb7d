#pragma once

// Ray tracing with Embree against every polygon object of the document, in world space. Each
// polygon becomes the triangles the lens uses (polygon_split.h), so that the traced surface is the
// one the lens aims at. Embree stays inside this layer: its types are behind the tracer's pimpl.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "polygon_split.h"

#include "scene_import.h"

namespace pryn::render {

struct TraceMesh {
  const host::Object* object = nullptr;
  Matrix64 global;
  Matrix64 inverse;  // its columns map object-space normals to world space (the inverse transpose)
  std::vector<Vector64> world;         // the object's points in world space
  std::vector<uint32_t> triangles;     // per traced triangle: polygon index × 2 + its half (halfCorners)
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
  Tracer();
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

 private:
  struct Embree;  // the device, the scene and the first error Embree reported
  std::unique_ptr<Embree> embree_;
  std::vector<TraceMesh> meshes_;
};

}  // namespace pryn::render
