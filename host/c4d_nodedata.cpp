/*
 * Adapts the host's C callback record to the virtual NodeData and VideoPostData classes. The
 * host's alloc callback takes no argument, so each registered allocator is bound to one of 16
 * fixed slot functions that call it. The node object that an allocator returns is handed to the
 * host as an opaque handle and cast back in every other callback. Registration fills the record
 * with these callbacks and counts a slot as used only after the host accepts the record.
 */
#include "c4d_nodedata.h"

#include "c4d_flavour.h"
#include "c4d_resource.h"

Bool NodeData::Init(GeListNode*) { return true; }
void NodeData::Free(GeListNode*) {}
Bool NodeData::Message(GeListNode*, Int32, void*) { return true; }
Bool NodeData::CopyTo(NodeData*, GeListNode*, GeListNode*, Int32) { return true; }

Int32 VideoPostData::GetRenderInfo(BaseVideoPost*) { return 0; }
Int32 VideoPostData::Execute(BaseVideoPost*, VideoPostStruct*) { return C4D_RENDERRESULT_OK; }
void VideoPostData::ExecuteLine(BaseVideoPost*, void*) {}
void VideoPostData::CreateRay(Ray*, double, double) {}

// The callbacks of the record: each binds a host call to the virtual operation of the node object.
// Nothing may throw across the boundary; the node code does not throw.
namespace {

NodeData* node(C4D_NodeData* d) { return reinterpret_cast<NodeData*>(d); }
// Only video-post records carry the callbacks that use this cast, so the object is taken to be a
// VideoPostData.
VideoPostData* videoPost(C4D_NodeData* d) { return static_cast<VideoPostData*>(node(d)); }

// Slot i of slots calls allocators[i]; only the first allocatorCount entries are taken.
DataAllocator* allocators[16];
int allocatorCount = 0;

template <int Slot>
C4D_NodeData* allocSlot() {
  return reinterpret_cast<C4D_NodeData*>(allocators[Slot]());
}

using SlotFunction = C4D_NodeData*();
SlotFunction* const slots[16] = {allocSlot<0>,  allocSlot<1>,  allocSlot<2>,  allocSlot<3>,
                                 allocSlot<4>,  allocSlot<5>,  allocSlot<6>,  allocSlot<7>,
                                 allocSlot<8>,  allocSlot<9>,  allocSlot<10>, allocSlot<11>,
                                 allocSlot<12>, allocSlot<13>, allocSlot<14>, allocSlot<15>};

void destroyCb(C4D_NodeData* d) {
  NodeData* n = node(d);
  // DeleteObj runs the virtual destructor and returns the memory to the host, so allocators must
  // build their objects in host memory, for example with NewObjClear.
  DeleteObj(n);
}

int32_t initCb(C4D_NodeData* d, C4D_Node* h) {
  GeListNode n(h);
  return node(d)->Init(&n);
}

void freeCb(C4D_NodeData* d, C4D_Node* h) {
  GeListNode n(h);
  node(d)->Free(&n);
}

int32_t messageCb(C4D_NodeData* d, C4D_Node* h, int32_t type, void* msg) {
  GeListNode n(h);
  return node(d)->Message(&n, type, msg);
}

int32_t copyToCb(C4D_NodeData* d, C4D_NodeData* dest, C4D_Node* s, C4D_Node* t, int32_t flags) {
  GeListNode sn(s), dn(t);
  return node(d)->CopyTo(node(dest), &sn, &dn, flags);
}

int32_t executeCb(C4D_NodeData* d, C4D_Node* h, C4D_VideoPostStruct* raw) {
  BaseVideoPost n(h);
  // The Render wrapper lives on this stack frame, so Execute must not keep vps->render after it
  // returns; any nonzero open becomes true.
  Render render(raw->render);
  VideoPostStruct vps{raw->vp, raw->open != 0, &render};
  return videoPost(d)->Execute(&n, &vps);
}

void executeLineCb(C4D_NodeData* d, C4D_Node* h, void* line) {
  BaseVideoPost n(h);
  videoPost(d)->ExecuteLine(&n, line);
}

int32_t getRenderInfoCb(C4D_NodeData* d, C4D_Node* h) {
  BaseVideoPost n(h);
  return videoPost(d)->GetRenderInfo(&n);
}

void createRayCb(C4D_NodeData* d, Ray* dst, double x, double y) { videoPost(d)->CreateRay(dst, x, y); }

}  // namespace

Bool RegisterVideoPostPlugin(Int32 id, const char* name, Int32 info, DataAllocator* g, const char* description,
                             Int32 arg1, Int32 arg2, void* data) {
  // A null or empty description skips description registration, and a missing host entry counts as
  // a refusal.
  if (description && description[0]) {
    if (!C4DOS->descriptions.Register || !C4DOS->descriptions.Register(id, description, resource.handle()))
      return false;
  }
  // One slot per distinct allocator: a module started again reuses the slot it had.
  if (!g) return false;
  int slot = 0;
  while (slot < allocatorCount && allocators[slot] != g) ++slot;
  // All 16 slots already hold other allocators.
  if (slot == 16) return false;
  // This is written before the host answers; if the host refuses, allocatorCount stays the same
  // and the next new allocator overwrites this slot.
  allocators[slot] = g;

  C4D_VideoPostPlugin record{};
  record.size = static_cast<int32_t>(sizeof record);
  record.info = info;
  record.alloc = slots[slot];
  record.destroy = destroyCb;
  record.icon = nullptr;
  record.arg1 = arg1;
  record.arg2 = arg2;
  record.data = data;
  record.Init = initCb;
  record.Free = freeCb;
  record.Message = messageCb;
  record.CopyTo = copyToCb;
  record.Execute = executeCb;
  record.ExecuteLine = executeLineCb;
  record.GetRenderInfo = getRenderInfoCb;
  record.CreateRay = createRayCb;
  if (!C4DOS->plugins.Register(C4D_PLUGINTYPE_VIDEOPOST, id, name, &record, API_VERSION)) return false;
  if (slot == allocatorCount) ++allocatorCount;
  return true;
}
