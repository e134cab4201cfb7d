#include "Pryn.h"

#include "Barycentric.h"
#include "c4d_resource.h"

namespace {

constexpr Int32 LINK_POLYOBJECT = 1000;
constexpr Int32 LINK_CAMERA = 1001;

// Origin and direction, and the same in every differential: the ray carries no spread.
void setRay(Ray* ray, const Vector64& origin, const Vector64& direction) {
  ray->p = origin;
  ray->v = direction;
  for (int i = 0; i < 3; ++i) {
    ray->pp[i] = origin;
    ray->vv[i] = direction;
  }
}

}  // namespace

Bool ZeriraruDeri() {
  return RegisterVideoPostPlugin(ID_PRYN, GeLoadString(10000), 0, ZozevarareRavIrer::Alloc, "Ziridazazidurevavad", 0,
                                 0, nullptr);
}

void barycentric(Vector64 p, Vector64 a, Vector64 b, Vector64 c, double& wa, double& wb, double& wc) {
  weightsAt(prepareWeights(a, b, c), p, wa, wb, wc);
}

NodeData* ZozevarareRavIrer::Alloc() { return NewObjClear<ZozevarareRavIrer>(); }

ZozevarareRavIrer::ZozevarareRavIrer() : quadtree(0, 0.0f, 0.0f, 1.0f, 1.0f) {}

ZozevarareRavIrer::~ZozevarareRavIrer() {
  // Nothing can read the copy once the node goes: the host destroys it only after the render.
  polyClone.Free();
}

Bool ZozevarareRavIrer::Init(GeListNode*) { return true; }

Int32 ZozevarareRavIrer::GetRenderInfo(BaseVideoPost*) { return C4D_VIDEOPOSTINFO_LENS; }

Int32 ZozevarareRavIrer::Execute(BaseVideoPost* node, VideoPostStruct* vps) {
  if (vps->vp != C4D_VIDEOPOSTCALL_RENDER || !vps->open) return C4D_RENDERRESULT_OK;
  // Until this preparation succeeds, rays get the default ray: fields and tree may not match.
  ready_ = false;
  const Int32 result = prepare(node, vps->render);
  ready_ = result == C4D_RENDERRESULT_OK;
  return result;
}

Int32 ZozevarareRavIrer::prepare(BaseVideoPost* node, Render* render) {
  BaseContainer data = node->GetDataInstance();
  BaseDocument doc = node->GetDocument();
  const BaseObject linked(data.GetLink(LINK_POLYOBJECT, doc, C4D_OBJECT_POLYGON).Get());
  if (!linked) {
    GePrint("ZozevarareRavIrer: Polyobject missing");
    return C4D_RENDERRESULT_ASSETMISSING;
  }

  // The previous copy serves no ray any more: the last render has ended.
  polyClone.Free();
  polyClone = PolygonObject(linked.GetClone(0, nullptr).Get());
  if (!polyClone) return C4D_RENDERRESULT_OUTOFMEMORY;
  const Matrix64 mg = linked.GetMg();

  // Triangulate in object space, in a document of its own.
  polyClone.SetMg(Matrix64{});
  AutoAlloc<BaseDocument> temp;
  if (!temp) return C4D_RENDERRESULT_OUTOFMEMORY;
  ModelingCommandData mcd;
  mcd.doc = &*temp;
  mcd.op = &polyClone;
  SendModelingCommand(C4D_COMMAND_TRIANGULATE, mcd);
  polyClone.SetMg(mg);
  objMatrix = polyClone.GetMg();

  const UVWTag tag(polyClone.GetTag(C4D_TAG_UVW, 0).Get());
  if (!tag) {
    GePrint("ZozevarareRavIrer: Polyobject has no uvw tag");
    return C4D_RENDERRESULT_ASSETMISSING;
  }
  uvwData = tag.GetDataAddressR();
  uvwCount = tag.GetDataCount();
  polygons = polyClone.GetPolygonR();
  points = polyClone.GetPointR();
  polygonCount = polyClone.GetPolygonCount();
  pointCount = polyClone.GetPointCount();

  const BaseObject camera(data.GetLink(LINK_CAMERA, doc, C4D_OBJECT_CAMERA).Get());
  if (!camera) {
    GePrint("ZozevarareRavIrer: Cam missing");
    return C4D_RENDERRESULT_ASSETMISSING;
  }
  camMatrix = camera.GetMg();
  const VPBuffer buffer = render->GetBuffer(C4D_VPBUFFER_RGBA, 0);
  if (!buffer) return C4D_RENDERRESULT_OUTOFMEMORY;
  bufferWidth = static_cast<double>(buffer.GetBw());
  bufferHeight = static_cast<double>(buffer.GetBh());

  quadtree.clear();
  applyDepthRule(uvwCount);
  for (Int32 i = 0; i < uvwCount; ++i) {
    UVWStruct uvw;
    UVWTag::Get(uvwData, i, uvw);
    quadtree.insert(QuadtreeElement(i, uvw));
  }
  finishPreparation();
  return C4D_RENDERRESULT_OK;
}

// The tree's depth from the entry count. Each pass divides the reduced count by the grown divisor,
// and the limit is only ever lowered: on one node it never rises between preparations.
void ZozevarareRavIrer::applyDepthRule(Int32 n) {
  const Int32 capacity = quadtree.getMaxObjects();
  Int32 level = 1;
  Int32 divisor = 4;
  objectsPerCell = static_cast<Int64>(n / 4);
  if (objectsPerCell <= capacity) {
    quadtree.setMaxLevel(1);
    return;
  }
  do {
    divisor *= 4;
    objectsPerCell /= divisor;
    ++level;
  } while (objectsPerCell > capacity);
  if (level < quadtree.getMaxLevel()) quadtree.setMaxLevel(level);
}

void ZozevarareRavIrer::finishPreparation() {
  // A polygon takes rays only when it exists and names points that exist.
  std::vector<uint8_t> usable(polygons && polygonCount > 0 ? static_cast<size_t>(polygonCount) : 0);
  for (size_t i = 0; i < usable.size(); ++i) {
    const CPolygon& poly = polygons[i];
    const auto valid = [&](Int32 k) { return points && k >= 0 && k < pointCount; };
    usable[i] = valid(poly.a) && valid(poly.b) && valid(poly.c);
  }
  lookup_.build(quadtree, std::move(usable));
  ready_ = true;
}

void ZozevarareRavIrer::CreateRay(Ray* ray, double x, double y) {
  const Vector64 p{x / bufferWidth, y / bufferHeight, 0};
  LensHit hit;
  if (!ready_ || !lookup_.find(p, hit)) {
    // In no triangle: the default ray.
    setRay(ray, Vector64{0, 0, 0}, Vector64{0, 1, 0});
    return;
  }
  const CPolygon& poly = polygons[hit.polygonIndex];
  const Vector64 p1 = objMatrix * points[poly.a];
  const Vector64 p2 = objMatrix * points[poly.b];
  const Vector64 p3 = objMatrix * points[poly.c];
  const Vector64 s = (hit.wa * p1 + hit.wb * p2) + hit.wc * p3;
  const Vector64 origin = camMatrix.off;
  Vector64 direction = s - origin;
  direction.Normalize();
  setRay(ray, origin, direction);
}
