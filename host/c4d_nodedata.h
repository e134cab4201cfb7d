#pragma once

// Base classes of the module's nodes, with the host's defaults, and video-post registration.

#include "c4d_baselist.h"

class NodeData {
 public:
  virtual ~NodeData() = default;
  virtual Bool Init(GeListNode* node);
  virtual void Free(GeListNode* node);
  virtual Bool Message(GeListNode* node, Int32 type, void* data);
  virtual Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, Int32 flags);
};

class VideoPostData : public NodeData {
 public:
  virtual Int32 GetRenderInfo(BaseVideoPost* node);
  virtual Int32 Execute(BaseVideoPost* node, VideoPostStruct* vps);
  virtual void ExecuteLine(BaseVideoPost* node, void* line);
  virtual void CreateRay(Ray* dst, double x, double y);
};

using DataAllocator = NodeData*();

// Registers the description (when named) and then the plug-in record with the host.
Bool RegisterVideoPostPlugin(Int32 id, const char* name, Int32 info, DataAllocator* g, const char* description,
                             Int32 arg1, Int32 arg2, void* data);
