#include <assimp/version.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "import_context.h"

namespace pryn::render::import {

using host::Object;

namespace {

// The camera's basis in its node's space: v1 right, v2 up, v3 along the look-at direction. glTF
// places a camera at its node's origin looking down -Z; assimp (5.2) also copies the node's
// translation into mPosition, which would count it twice.
Matrix64 cameraBasis(const FileContext& ctx, const aiCamera& cam) {
  Matrix64 f;
  if (ctx.format != Format::Gltf) f.off = toVector(cam.mPosition);
  Vector64 look = toVector(cam.mLookAt), up = toVector(cam.mUp);
  look.Normalize();
  Vector64 right = cross(look, up);
  right.Normalize();
  if (Dot(look, look) == 0) return f;
  if (Dot(right, right) == 0)
    right = std::abs(look.x) < 0.9 ? cross(look, Vector64{1, 0, 0}) : cross(look, Vector64{0, 1, 0});
  right.Normalize();
  f.v1 = right;
  f.v2 = cross(right, look);
  f.v3 = look;
  return f;
}

FieldOfView fieldOfView(FileContext& ctx, const aiCamera& cam, const std::string& name) {
  std::string warning;
  const FieldOfView fov = fieldOfViewFromFile(ctx.format, ctx.blender, cam.mAspect, cam.mHorizontalFOV,
                                              static_cast<int>(aiGetVersionMajor()),
                                              static_cast<int>(aiGetVersionMinor()), &warning);
  if (!warning.empty()) ctx.out->warnings.push_back(ctx.path.string() + ": camera \"" + name + "\" " + warning);
  return fov;
}

// A camera's basis is made orthonormal along its viewing axis; a world matrix with shear or
// non-uniform scale (inherited from a parent, say) means the file meant something else.
void warnIfDistorted(FileContext& ctx, const Object& camera) {
  const Matrix64 m = camera.global();
  const double x = std::sqrt(Dot(m.v1, m.v1)), y = std::sqrt(Dot(m.v2, m.v2)), z = std::sqrt(Dot(m.v3, m.v3));
  const double scale = std::max({x, y, z}), tolerance = 1e-5;
  const bool uneven = scale > 0 && (std::abs(x - y) > tolerance * scale || std::abs(x - z) > tolerance * scale);
  const bool shear = scale > 0 && (std::abs(Dot(m.v1, m.v2)) > tolerance * scale * scale ||
                                   std::abs(Dot(m.v1, m.v3)) > tolerance * scale * scale ||
                                   std::abs(Dot(m.v2, m.v3)) > tolerance * scale * scale);
  if (uneven || shear)
    ctx.out->warnings.push_back(
        ctx.path.string() + ": camera \"" + camera.name + "\" has " + (shear ? "shear" : "non-uniform scale") +
        " in its world matrix; it is rendered from an undistorted frame along its viewing axis");
}

}  // namespace

std::unique_ptr<Object> cameraObject(FileContext& ctx, const aiCamera& cam, const std::string& name,
                                     const Matrix64& local) {
  auto object = std::make_unique<Object>(C4D_OBJECT_CAMERA, name);
  object->local = host::multiply(local, cameraBasis(ctx, cam));
  const FieldOfView fov = fieldOfView(ctx, cam, name);
  object->camera.aspect = fov.aspect;
  if (fov.horizontalFov > 0)
    object->camera.horizontalFov = fov.horizontalFov;
  else if (fov.aspect > 0)
    object->camera.horizontalFov = 2 * std::atan(std::tan(fov.verticalFov / 2) * fov.aspect);
  ctx.out->fieldsOfView[object.get()] = fov;
  ctx.out->clipPlanes[object.get()] = {cam.mClipPlaneNear, cam.mClipPlaneFar};
  return object;
}

// Depth first, a parent before its children, with a stack of its own as the node walk.
void warnDistortedCameras(FileContext& ctx, const Object& root) {
  std::vector<const Object*> stack = {&root};
  while (!stack.empty()) {
    const Object* object = stack.back();
    stack.pop_back();
    if (object->type == C4D_OBJECT_CAMERA) warnIfDistorted(ctx, *object);
    for (auto child = object->children.rbegin(); child != object->children.rend(); ++child)
      stack.push_back(child->get());
  }
}

}  // namespace pryn::render::import
