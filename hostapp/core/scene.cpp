#include "scene.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "host.h"

namespace {
std::atomic<uint64_t> nextUid{1};
}

void C4D_Container::setLink(int32_t id, const C4D_Node* target) {
  values[id] = pryn::host::Link{target ? target->uid : 0};
}

C4D_Node::C4D_Node(int32_t type) : type(type), uid(nextUid++) {}

namespace pryn::host {

Object::Object(int32_t type, std::string name) : C4D_Node(type) { this->name = std::move(name); }

// Children are taken apart from the top, one level at a time: a chain of nested objects deeper
// than the call stack would otherwise be destroyed by as many nested destructor calls.
Object::~Object() {
  std::vector<std::unique_ptr<Object>> pending = std::move(children);
  while (!pending.empty()) {
    std::unique_ptr<Object> object = std::move(pending.back());
    pending.pop_back();
    for (auto& child : object->children) pending.push_back(std::move(child));
    object->children.clear();
  }
}

Object& Object::addChild(std::unique_ptr<Object> child) {
  child->parent = this;
  child->doc = doc;
  children.push_back(std::move(child));
  return *children.back();
}

C4D_Node& Object::addTag(std::unique_ptr<C4D_Node> tag) {
  tag->doc = doc;
  tags.push_back(std::move(tag));
  return *tags.back();
}

C4D_Node* Object::tag(int32_t type, int32_t nr) const {
  for (const auto& t : tags)
    if (t->type == type && nr-- == 0) return t.get();
  return nullptr;
}

// From the object up to its root and back, without recursion: a file may nest objects deeper than the
// call stack reaches. The product is formed from the root down, as the nested calls formed it.
Matrix64 Object::global() const {
  if (!parent) return local;
  std::vector<const Object*> chain;
  for (const Object* o = this; o; o = o->parent) chain.push_back(o);
  Matrix64 m = chain.back()->local;
  for (size_t i = chain.size() - 1; i-- > 0;) m = multiply(m, chain[i]->local);
  return m;
}

void Object::setGlobal(const Matrix64& mg) { local = parent ? multiply(inverse(parent->global()), mg) : mg; }

namespace {

template <typename Tag>
std::unique_ptr<C4D_Node> cloneArrayTag(const C4D_Node& tag) {
  auto copy = std::make_unique<Tag>();
  copy->name = tag.name;
  copy->data = tag.data;
  copy->entries = static_cast<const Tag&>(tag).entries;
  return copy;
}

std::unique_ptr<C4D_Node> cloneTag(const C4D_Node& tag) {
  switch (tag.type) {
    case C4D_TAG_POINT:
      return cloneArrayTag<PointTag>(tag);
    case C4D_TAG_POLYGON:
      return cloneArrayTag<PolygonTag>(tag);
    case C4D_TAG_UVW:
      return cloneArrayTag<UVWTag>(tag);
    default:
      return nullptr;
  }
}

// One object without its children.
std::unique_ptr<Object> cloneAlone(const Object& from) {
  auto copy = std::make_unique<Object>(from.type, from.name);
  copy->data = from.data;
  copy->local = from.local;
  copy->camera = from.camera;
  for (const auto& t : from.tags)
    if (auto c = cloneTag(*t)) copy->addTag(std::move(c));
  return copy;
}

}  // namespace

// A stack of (original, its copy) pairs instead of recursion, children in their order.
std::unique_ptr<Object> Object::clone() const {
  auto root = cloneAlone(*this);
  std::vector<std::pair<const Object*, Object*>> stack = {{this, root.get()}};
  while (!stack.empty()) {
    const auto [from, to] = stack.back();
    stack.pop_back();
    for (const auto& child : from->children) stack.push_back({child.get(), &to->addChild(cloneAlone(*child))});
  }
  return root;
}

const std::vector<Vector64>& Object::points() const {
  static const std::vector<Vector64> none;
  const auto* t = tagAs<PointTag>(C4D_TAG_POINT);
  return t ? t->entries : none;
}

const std::vector<CPolygon>& Object::polygons() const {
  static const std::vector<CPolygon> none;
  const auto* t = tagAs<PolygonTag>(C4D_TAG_POLYGON);
  return t ? t->entries : none;
}

std::unique_ptr<Object> makePolygonObject(std::string name, std::vector<Vector64> points,
                                          std::vector<CPolygon> polygons, const std::vector<UVWStruct>* uvw) {
  auto object = std::make_unique<Object>(C4D_OBJECT_POLYGON, std::move(name));
  auto pointTag = std::make_unique<PointTag>();
  pointTag->entries = std::move(points);
  object->addTag(std::move(pointTag));
  auto polygonTag = std::make_unique<PolygonTag>();
  polygonTag->entries = std::move(polygons);
  object->addTag(std::move(polygonTag));
  if (uvw) {
    auto uvwTag = std::make_unique<UVWTag>();
    uvwTag->entries = *uvw;
    object->addTag(std::move(uvwTag));
  }
  return object;
}

VideoPost::VideoPost(const Plugin& plugin, C4D_NodeData* nodeData)
    : C4D_Node(plugin.id), plugin(plugin), nodeData(nodeData) {}

VideoPost::~VideoPost() {
  plugin.record.Free(nodeData, this);
  plugin.record.destroy(nodeData);
}

Document::Document() : C4D_Node(0) {}

Document::~Document() {
  // Video posts first: their node objects may hold copies of the scene's objects.
  videoPosts.clear();
  objects.clear();
}

namespace {

// The walks below keep their own stack: a file may nest objects deeper than the call stack reaches.
void setDocument(Object& object, Document* doc) {
  std::vector<Object*> stack = {&object};
  while (!stack.empty()) {
    Object* o = stack.back();
    stack.pop_back();
    o->doc = doc;
    for (auto& t : o->tags) t->doc = doc;
    for (auto& c : o->children) stack.push_back(c.get());
  }
}

// Depth first, a parent before its children and the children in their order.
void collect(const Object& object, std::vector<Object*>& out) {
  std::vector<const Object*> stack = {&object};
  while (!stack.empty()) {
    const Object* o = stack.back();
    stack.pop_back();
    out.push_back(const_cast<Object*>(o));
    for (auto c = o->children.rbegin(); c != o->children.rend(); ++c) stack.push_back(c->get());
  }
}

}  // namespace

Object& Document::addObject(std::unique_ptr<Object> object, Object* parent) {
  setDocument(*object, this);
  if (parent) return parent->addChild(std::move(object));
  object->parent = nullptr;
  objects.push_back(std::move(object));
  return *objects.back();
}

std::vector<Object*> Document::allObjects() const {
  std::vector<Object*> out;
  for (const auto& o : objects) collect(*o, out);
  return out;
}

Object* Document::find(uint64_t uid) const {
  for (Object* o : allObjects())
    if (o->uid == uid) return o;
  return nullptr;
}

Object* Document::findByName(const std::string& name) const {
  for (Object* o : allObjects())
    if (o->name == name) return o;
  return nullptr;
}

VideoPost* Document::addVideoPost(int32_t pluginId) {
  const Plugin* plugin = Host::instance().plugin(pluginId);
  if (!plugin) return nullptr;
  C4D_NodeData* data = plugin->record.alloc();
  if (!data) return nullptr;
  auto vp = std::make_unique<VideoPost>(*plugin, data);
  vp->doc = this;
  plugin->record.Init(data, vp.get());
  videoPosts.push_back(std::move(vp));
  return videoPosts.back().get();
}

Matrix64 multiply(const Matrix64& a, const Matrix64& b) {
  const auto axis = [&](const Vector64& v) { return a.v1 * v.x + a.v2 * v.y + a.v3 * v.z; };
  return {a * b.off, axis(b.v1), axis(b.v2), axis(b.v3)};
}

Matrix64 inverse(const Matrix64& m) {
  // Inverse of the 3×3 part by cofactors, then the offset moved back through it.
  const Vector64 &a = m.v1, &b = m.v2, &c = m.v3;
  const Vector64 r0{b.y * c.z - b.z * c.y, b.z * c.x - b.x * c.z, b.x * c.y - b.y * c.x};
  const Vector64 r1{c.y * a.z - c.z * a.y, c.z * a.x - c.x * a.z, c.x * a.y - c.y * a.x};
  const Vector64 r2{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
  const double det = Dot(a, r0);
  if (det == 0) return Matrix64{};
  const double s = 1 / det;
  // Rows r0, r1, r2 of the inverse, written as columns.
  Matrix64 inv;
  inv.v1 = Vector64{r0.x, r1.x, r2.x} * s;
  inv.v2 = Vector64{r0.y, r1.y, r2.y} * s;
  inv.v3 = Vector64{r0.z, r1.z, r2.z} * s;
  const Vector64 o = inv.v1 * m.off.x + inv.v2 * m.off.y + inv.v3 * m.off.z;
  inv.off = Vector64{-o.x, -o.y, -o.z};
  return inv;
}

void triangulate(Object& object) {
  auto* polyTag = object.tagAs<PolygonTag>(C4D_TAG_POLYGON);
  if (!polyTag) return;
  auto* uvwTag = object.tagAs<UVWTag>(C4D_TAG_UVW);
  const size_t n = polyTag->entries.size();
  const auto quads = static_cast<size_t>(
      std::count_if(polyTag->entries.begin(), polyTag->entries.end(), [](const CPolygon& p) { return p.c != p.d; }));
  if (quads == 0) return;  // triangles already (every glTF mesh): nothing to split
  std::vector<CPolygon> polys;
  std::vector<UVWStruct> uvws;
  polys.reserve(n + quads);
  if (uvwTag) uvws.reserve(std::max(uvwTag->entries.size(), n) + quads);
  for (size_t i = 0; i < n; ++i) {
    const CPolygon p = polyTag->entries[i];
    const bool quad = p.c != p.d;
    polys.push_back(quad ? CPolygon{p.a, p.b, p.c, p.c} : p);
    if (quad) polys.push_back({p.a, p.c, p.d, p.d});
    if (uvwTag && i < uvwTag->entries.size()) {
      const UVWStruct u = uvwTag->entries[i];
      uvws.push_back(quad ? UVWStruct{u.a, u.b, u.c, u.c} : u);
      if (quad) uvws.push_back({u.a, u.c, u.d, u.d});
    }
  }
  if (uvwTag) {
    for (size_t i = n; i < uvwTag->entries.size(); ++i) uvws.push_back(uvwTag->entries[i]);
    uvwTag->entries = std::move(uvws);
  }
  polyTag->entries = std::move(polys);
}

}  // namespace pryn::host
