#pragma once

// The projection map lens: every camera ray aims from the linked camera at the surface point of the
// linked polygon object whose UV coordinate the sample stands for.

#include <cstdint>
#include <vector>

#include "Quadtree.h"
#include "RayLookup.h"
#include "c4d_nodedata.h"

inline constexpr Int32 ID_PRYN = 1039113;

// Registers the lens with the host.
Bool ZeriraruDeri();

// Weights of p's projection onto the plane of triangle (a, b, c), with the dot products narrowed to
// single precision and the solve done in single precision.
void barycentric(Vector64 p, Vector64 a, Vector64 b, Vector64 c, double& wa, double& wb, double& wc);

class ZozevarareRavIrer : public VideoPostData {
 public:
  static NodeData* Alloc();

  ZozevarareRavIrer();
  ~ZozevarareRavIrer() override;

  Bool Init(GeListNode* node) override;
  Int32 GetRenderInfo(BaseVideoPost* node) override;
  Int32 Execute(BaseVideoPost* node, VideoPostStruct* vps) override;
  void CreateRay(Ray* dst, double x, double y) override;

  // Makes the prepared fields and the filled tree servable: checks the mesh and builds the lookup.
  // Execute calls it after the fill; fixtures that prepare fields by hand call it after every fill,
  // since the lookup reads the tree's lists as they were when it was built.
  void finishPreparation();

  // Prepared state, read by every ray.
  Matrix64 camMatrix;
  Matrix64 objMatrix;
  const void* uvwData = nullptr;
  Int32 uvwCount = 0;
  PolygonObject polyClone;
  const CPolygon* polygons = nullptr;
  const Vector64* points = nullptr;
  double bufferWidth = 0;
  double bufferHeight = 0;
  Quadtree quadtree;
  Int64 objectsPerCell = 0;
  // Sizes of the two arrays, so that no entry or index is read outside them.
  Int32 polygonCount = 0;
  Int32 pointCount = 0;

 private:
  Int32 prepare(BaseVideoPost* node, Render* render);
  void applyDepthRule(Int32 n);

  // True only between a preparation that succeeded and the next one.
  bool ready_ = false;
  RayLookup lookup_;
};
