#pragma once

// The stand-in host's scene model: documents holding an object tree (names, types, local matrices,
// tags), settings containers with typed values and links, and the render settings' video posts.
// The module sees these only as opaque handles (C4D_Node, C4D_Container) through the function table.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "c4d_os.h"

namespace pryn::host {

class Document;
struct Plugin;

// A link names its target by its unique id, so a deleted target resolves to nothing.
struct Link {
  uint64_t target = 0;
};

using Value = std::variant<int32_t, double, std::string, Link>;

}  // namespace pryn::host

struct C4D_Container {
  std::map<int32_t, pryn::host::Value> values;
  void setLink(int32_t id, const C4D_Node* target);
};

// Every node of the scene: documents, objects, tags, video posts.
struct C4D_Node {
  explicit C4D_Node(int32_t type);
  virtual ~C4D_Node() = default;
  C4D_Node(const C4D_Node&) = delete;
  C4D_Node& operator=(const C4D_Node&) = delete;

  const int32_t type;
  const uint64_t uid;  // unique for the life of the process
  std::string name;
  C4D_Container data;
  pryn::host::Document* doc = nullptr;  // the document that holds it, or null
};

namespace pryn::host {

// Tags whose data is one array: points (5600), polygons (5604), UVW coordinates (5671).
template <typename T, int32_t Type>
class ArrayTag : public C4D_Node {
 public:
  ArrayTag() : C4D_Node(Type) {}
  std::vector<T> entries;
};
using PointTag = ArrayTag<Vector64, C4D_TAG_POINT>;
using PolygonTag = ArrayTag<CPolygon, C4D_TAG_POLYGON>;
using UVWTag = ArrayTag<UVWStruct, C4D_TAG_UVW>;

// Pinhole parameters of a camera object; the camera looks along its third axis.
// Its second axis (v2) is up and its first (v1) points to the image's right; image row 0 is the top.
struct CameraParameters {
  double horizontalFov = 0.8575560450;  // radians (about 49 degrees)
  double aspect = 0;                    // width / height; 0 follows the output's aspect
};

class Object : public C4D_Node {
 public:
  explicit Object(int32_t type, std::string name = {});
  ~Object() override;

  Matrix64 local;  // relative to the parent
  Object* parent = nullptr;
  std::vector<std::unique_ptr<Object>> children;
  std::vector<std::unique_ptr<C4D_Node>> tags;
  CameraParameters camera;  // read for camera objects only

  Object& addChild(std::unique_ptr<Object> child);
  C4D_Node& addTag(std::unique_ptr<C4D_Node> tag);
  // The nr-th tag of that type, or null.
  C4D_Node* tag(int32_t type, int32_t nr = 0) const;
  template <typename T>
  T* tagAs(int32_t type) const {
    return static_cast<T*>(tag(type));
  }

  Matrix64 global() const;
  void setGlobal(const Matrix64& mg);
  // A deep copy (children and tags too) with new ids, in no document.
  std::unique_ptr<Object> clone() const;

  // Polygon objects: the arrays of their point and polygon tags (empty when missing).
  const std::vector<Vector64>& points() const;
  const std::vector<CPolygon>& polygons() const;
};

// A polygon object with point and polygon tags, and a UVW tag when uvw is given.
std::unique_ptr<Object> makePolygonObject(std::string name, std::vector<Vector64> points,
                                          std::vector<CPolygon> polygons, const std::vector<UVWStruct>* uvw);

// A video post in the render settings, carrying one node object of a registered plug-in.
class VideoPost : public C4D_Node {
 public:
  VideoPost(const Plugin& plugin, C4D_NodeData* nodeData);
  ~VideoPost() override;
  const Plugin& plugin;
  C4D_NodeData* const nodeData;  // the module's object; settings live in `data`
};

class Document : public C4D_Node {
 public:
  Document();
  ~Document() override;

  std::vector<std::unique_ptr<Object>> objects;  // the roots of the object tree
  std::vector<std::unique_ptr<VideoPost>> videoPosts;

  Object& addObject(std::unique_ptr<Object> object, Object* parent = nullptr);
  // The object with that id anywhere in the tree, or null.
  Object* find(uint64_t uid) const;
  // The first object with that name, depth first, or null.
  Object* findByName(const std::string& name) const;
  // Every object, depth first, a parent before its children.
  std::vector<Object*> allObjects() const;
  // A new video post of a registered plug-in, initialised; null when the plug-in cannot allocate it.
  VideoPost* addVideoPost(int32_t pluginId);
};

// Matrix helpers of the host (the module needs none of them).
Matrix64 multiply(const Matrix64& a, const Matrix64& b);  // a applied after b
Matrix64 inverse(const Matrix64& m);

// Triangulates a polygon object in place: a quad (a, b, c, d) becomes (a, b, c) and (a, c, d), and
// its UVW entry is split the same way; triangles stay as they are. UVW entries beyond the polygon
// count are kept after the rebuilt ones.
void triangulate(Object& object);

}  // namespace pryn::host
