#pragma once

// Host objects as the module sees them: thin values around opaque handles. Every operation is one
// call through the stored function table.

#include "c4d_general.h"

class BaseContainer;
class BaseDocument;
class BaseTag;

class C4DAtom {
 public:
  C4DAtom(C4D_Node* handle = nullptr) : handle_(handle) {}
  C4D_Node* Get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  Int32 GetType() const;
  // A copy in no document; the caller owns it and frees it with Free.
  C4DAtom GetClone(Int32 flags, void* trans) const;
  // Frees a node that belongs to no document and clears the handle.
  void Free();

 protected:
  C4D_Node* handle_;
};

class GeListNode : public C4DAtom {
 public:
  using C4DAtom::C4DAtom;
  BaseDocument GetDocument() const;
};

class BaseList2D : public GeListNode {
 public:
  using GeListNode::GeListNode;
  BaseContainer GetDataInstance() const;
};

class BaseDocument : public BaseList2D {
 public:
  using BaseList2D::BaseList2D;
};

class BaseContainer {
 public:
  explicit BaseContainer(C4D_Container* handle = nullptr) : handle_(handle) {}
  C4D_Container* Get() const { return handle_; }
  // The linked object resolved in doc, or an empty handle when none or not of type instanceOf.
  BaseList2D GetLink(Int32 id, const BaseDocument& doc, Int32 instanceOf) const;

 private:
  C4D_Container* handle_;
};

class BaseObject : public BaseList2D {
 public:
  using BaseList2D::BaseList2D;
  Matrix64 GetMg() const;
  void SetMg(const Matrix64& mg) const;
  BaseTag GetTag(Int32 type, Int32 nr = 0) const;
};

class PointObject : public BaseObject {
 public:
  using BaseObject::BaseObject;
  const Vector64* GetPointR() const;
  Int32 GetPointCount() const;
};

class PolygonObject : public PointObject {
 public:
  using PointObject::PointObject;
  const CPolygon* GetPolygonR() const;
  Int32 GetPolygonCount() const;
};

class BaseTag : public BaseList2D {
 public:
  using BaseList2D::BaseList2D;
};

class VariableTag : public BaseTag {
 public:
  using BaseTag::BaseTag;
  Int32 GetDataCount() const;
};

class UVWTag : public VariableTag {
 public:
  using VariableTag::VariableTag;
  const void* GetDataAddressR() const;
  static void Get(const void* address, Int32 index, UVWStruct& out);
};

class BaseVideoPost : public BaseList2D {
 public:
  using BaseList2D::BaseList2D;
};

// A document owned by the caller, freed when it goes out of scope.
template <typename T>
class AutoAlloc;

template <>
class AutoAlloc<BaseDocument> {
 public:
  AutoAlloc();
  ~AutoAlloc();
  AutoAlloc(const AutoAlloc&) = delete;
  AutoAlloc& operator=(const AutoAlloc&) = delete;
  BaseDocument* operator->() { return &doc_; }
  BaseDocument& operator*() { return doc_; }
  explicit operator bool() const { return static_cast<bool>(doc_); }

 private:
  BaseDocument doc_;
};

struct ModelingCommandData {
  BaseDocument* doc = nullptr;
  BaseObject* op = nullptr;
  BaseContainer* bc = nullptr;
  Int32 mode = 0;
  Int32 flags = 0;
};

Bool SendModelingCommand(Int32 command, ModelingCommandData& data);

class VPBuffer {
 public:
  explicit VPBuffer(C4D_Buffer* handle = nullptr) : handle_(handle) {}
  explicit operator bool() const { return handle_ != nullptr; }
  Int32 GetBw() const;
  Int32 GetBh() const;

 private:
  C4D_Buffer* handle_;
};

class Render {
 public:
  explicit Render(C4D_Render* handle = nullptr) : handle_(handle) {}
  VPBuffer GetBuffer(Int32 id, Int32 subid) const;

 private:
  C4D_Render* handle_;
};

// What Execute is told: the phase, whether it opens, and the render.
struct VideoPostStruct {
  Int32 vp = 0;
  Bool open = false;
  Render* render = nullptr;
};
