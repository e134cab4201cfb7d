#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "import_context.h"

namespace pryn::render::import {

using host::Object;

namespace {

// assimp names an unnamed glTF node or mesh by its index ("nodes[3]", "meshes[0]"), and a
// primitive of a mesh with several by the mesh's name and its number ("Mesh-1").
bool unnamed(const FileContext& ctx, const std::string& name, const char* kind, int32_t& index) {
  if (name.empty()) return true;
  if (ctx.format != Format::Gltf) return false;
  const std::string prefix = std::string(kind) == "node" ? "nodes[" : "meshes[";
  if (name.size() <= prefix.size() + 1 || name.compare(0, prefix.size(), prefix) != 0 || name.back() != ']')
    return false;
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 1);
  if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  index = static_cast<int32_t>(std::stol(digits));
  return true;
}

// A node's name: its own; for an unnamed node with a mesh the mesh's name, else Node_N with N the
// node's index in the file (glTF's own index, else the depth-first count), as common tools do.
std::string nodeName(FileContext& ctx, const aiNode& node) {
  const std::string own = node.mName.C_Str();
  int32_t index = ctx.nodeIndex;
  if (!unnamed(ctx, own, "node", index)) return own;
  if (node.mNumMeshes > 0 && node.mMeshes[0] < ctx.ai->mNumMeshes) {
    std::string mesh = ctx.ai->mMeshes[node.mMeshes[0]]->mName.C_Str();
    int32_t ignored = 0;
    // A mesh of several primitives: "Mesh-0", "Mesh-1" ...
    const size_t dash = mesh.rfind('-');
    if (node.mNumMeshes > 1 && dash != std::string::npos && dash + 1 < mesh.size() &&
        std::all_of(mesh.begin() + static_cast<std::ptrdiff_t>(dash) + 1, mesh.end(),
                    [](unsigned char c) { return std::isdigit(c); }))
      mesh.resize(dash);
    if (!unnamed(ctx, mesh, "mesh", ignored)) return mesh;
  }
  return "Node_" + std::to_string(index);
}

// Every node, depth first, a parent before its children. The walks keep their own stack: a file
// may nest nodes deeper than the call stack reaches.
void collectNodes(const aiNode& root, std::vector<const aiNode*>& out) {
  std::vector<const aiNode*> stack = {&root};
  while (!stack.empty()) {
    const aiNode* node = stack.back();
    stack.pop_back();
    out.push_back(node);
    for (unsigned i = node->mNumChildren; i-- > 0;)
      if (node->mChildren[i]) stack.push_back(node->mChildren[i]);
  }
}

// The object of one node (and of its camera), placed under the parent's.
Object& placeNode(FileContext& ctx, const aiNode& node, Object* parent) {
  const Matrix64 local = toMatrix(node.mTransformation);
  const std::string name = nodeName(ctx, node);
  ++ctx.nodeIndex;
  const auto it = ctx.cameraOf.find(&node);
  const aiCamera* camera = it == ctx.cameraOf.end() ? nullptr : it->second;
  std::unique_ptr<Object> object;
  if (node.mNumMeshes > 0) {
    object = polygonObject(ctx, node, name);
    object->local = local;
  } else if (camera && node.mNumChildren == 0) {
    object = cameraObject(ctx, *camera, name, local);
    camera = nullptr;
  } else {
    object = std::make_unique<Object>(C4D_OBJECT_NULL, name);
    object->local = local;
    if (ctx.lights.count(&node)) ctx.out->lights.insert(object.get());
  }
  Object& placed = ctx.out->doc->addObject(std::move(object), parent);
  // The host's matrices are affine: a projective row is dropped, and remembered for the cameras.
  const aiMatrix4x4& m = node.mTransformation;
  if (m.d1 != 0 || m.d2 != 0 || m.d3 != 0 || m.d4 != 1) ctx.out->projective.insert(&placed);
  // A camera on a node that also carries meshes or children becomes a child, so that the
  // children do not inherit the camera's basis.
  if (camera) ctx.out->doc->addObject(cameraObject(ctx, *camera, name, Matrix64{}), &placed);
  return placed;
}

}  // namespace

// assimp ties cameras and lights to nodes by name only. Each goes to one node: of the nodes with
// its name, the first without meshes (for glTF, the one at the camera's recorded position), else
// the first; a mesh or group that merely shares the name gets no camera of its own.
void assignCamerasAndLights(FileContext& ctx) {
  std::vector<const aiNode*> nodes;
  collectNodes(*ctx.ai->mRootNode, nodes);
  const auto owner = [&](const aiString& name, const aiVector3D* position) {
    const aiNode* first = nullptr;
    const aiNode* bare = nullptr;
    for (const aiNode* n : nodes) {
      if (n->mName != name || ctx.cameraOf.count(n) || ctx.lights.count(n)) continue;
      if (!first) first = n;
      if (n->mNumMeshes > 0) continue;
      if (!bare) bare = n;
      const aiMatrix4x4& m = n->mTransformation;
      if (position && m.a4 == position->x && m.b4 == position->y && m.c4 == position->z) return n;
    }
    return bare ? bare : first;
  };
  for (unsigned i = 0; i < ctx.ai->mNumCameras; ++i) {
    const aiCamera* cam = ctx.ai->mCameras[i];
    if (const aiNode* n = owner(cam->mName, ctx.format == Format::Gltf ? &cam->mPosition : nullptr))
      ctx.cameraOf[n] = cam;
  }
  for (unsigned i = 0; i < ctx.ai->mNumLights; ++i)
    if (const aiNode* n = owner(ctx.ai->mLights[i]->mName, nullptr)) ctx.lights.insert(n);
}

// Depth first, a parent before its children and in their order, as the node count of Node_N counts.
void addNode(FileContext& ctx, const aiNode& root, Object* parent) {
  std::vector<std::pair<const aiNode*, Object*>> stack = {{&root, parent}};
  while (!stack.empty()) {
    const auto [node, under] = stack.back();
    stack.pop_back();
    Object& placed = placeNode(ctx, *node, under);
    for (unsigned i = node->mNumChildren; i-- > 0;)
      if (node->mChildren[i]) stack.push_back({node->mChildren[i], &placed});
  }
}

}  // namespace pryn::render::import
