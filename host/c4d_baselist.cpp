/*
 * Forwards each wrapper method to the matching entry of the host table stored in C4DOS, passing
 * the held handle and wrapping any handle that comes back in a new value. Nothing is cached, so
 * every call reaches the host. C4DOS must already be set by the open action, because no method
 * here checks it.
 */
#include "c4d_baselist.h"

Int32 C4DAtom::GetType() const { return C4DOS->nodes.GetType(handle_); }

// The clone belongs to no document, and whoever receives it must call Free on it, since the
// wrapper frees nothing when it goes out of scope.
C4DAtom C4DAtom::GetClone(Int32 flags, void* trans) const {
  return C4DAtom(C4DOS->nodes.GetClone(handle_, flags, trans));
}

// Clearing the handle makes a second Free on this same value do nothing; copies made earlier still
// hold the old handle.
void C4DAtom::Free() {
  if (handle_) C4DOS->nodes.Free(handle_);
  handle_ = nullptr;
}

BaseDocument GeListNode::GetDocument() const { return BaseDocument(C4DOS->nodes.GetDocument(handle_)); }

BaseContainer BaseList2D::GetDataInstance() const {
  return BaseContainer(C4DOS->nodes.GetDataInstance(handle_));
}

BaseList2D BaseContainer::GetLink(Int32 id, const BaseDocument& doc, Int32 instanceOf) const {
  return BaseList2D(C4DOS->containers.GetLink(handle_, id, doc.Get(), instanceOf));
}

Matrix64 BaseObject::GetMg() const {
  // Starts as the identity, and the host then writes the global matrix over it.
  Matrix64 mg;
  C4DOS->objects.GetMg(handle_, &mg);
  return mg;
}

void BaseObject::SetMg(const Matrix64& mg) const { C4DOS->objects.SetMg(handle_, &mg); }

BaseTag BaseObject::GetTag(Int32 type, Int32 nr) const { return BaseTag(C4DOS->objects.GetTag(handle_, type, nr)); }

const Vector64* PointObject::GetPointR() const { return C4DOS->objects.GetPointR(handle_); }

Int32 PointObject::GetPointCount() const { return C4DOS->objects.GetPointCount(handle_); }

const CPolygon* PolygonObject::GetPolygonR() const { return C4DOS->objects.GetPolygonR(handle_); }

Int32 PolygonObject::GetPolygonCount() const { return C4DOS->objects.GetPolygonCount(handle_); }

Int32 VariableTag::GetDataCount() const { return C4DOS->tags.GetDataCount(handle_); }

const void* UVWTag::GetDataAddressR() const { return C4DOS->tags.GetDataAddressR(handle_); }

void UVWTag::Get(const void* address, Int32 index, UVWStruct& out) { C4DOS->tags.UVWGet(address, index, &out); }

// The host may return null, which the bool operator reports; the destructor frees only a non-null
// document.
AutoAlloc<BaseDocument>::AutoAlloc() : doc_(C4DOS->documents.Alloc()) {}

AutoAlloc<BaseDocument>::~AutoAlloc() {
  if (doc_) C4DOS->documents.Free(doc_.Get());
}

Bool SendModelingCommand(Int32 command, ModelingCommandData& data) {
  // Members left null in data become null pointers for the host, and a nonzero host result counts
  // as success.
  C4D_ModelingCommandData raw{data.doc ? data.doc->Get() : nullptr, data.op ? data.op->Get() : nullptr,
                              data.bc ? data.bc->Get() : nullptr, data.mode, data.flags};
  return C4DOS->documents.SendModelingCommand(command, &raw) != 0;
}

Int32 VPBuffer::GetBw() const { return C4DOS->render.GetBw(handle_); }

Int32 VPBuffer::GetBh() const { return C4DOS->render.GetBh(handle_); }

VPBuffer Render::GetBuffer(Int32 id, Int32 subid) const { return VPBuffer(C4DOS->render.GetBuffer(handle_, id, subid)); }
