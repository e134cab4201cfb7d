/* The host function table: everything the module asks of its host goes through one of these
 * pointers. Plain C so that both sides compile against the same bytes; only C types cross.
 * New entries are only ever added at the end of a group, and new groups at the end of the table. */
#ifndef PRYN_C4D_OS_H
#define PRYN_C4D_OS_H

#include <stddef.h>
#include <stdint.h>

#include "c4d_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque host objects. The host completes these types; the module only holds pointers. */
typedef struct C4D_Node C4D_Node;           /* documents, objects, tags, video posts */
typedef struct C4D_Container C4D_Container; /* a node's settings */
typedef struct C4D_Render C4D_Render;       /* one running render */
typedef struct C4D_Buffer C4D_Buffer;       /* an output buffer of a render */
typedef struct C4D_Resource C4D_Resource;   /* a loaded resource directory */

/* The module's node object, as the host sees it: a handle it only passes back. */
typedef struct C4D_NodeData C4D_NodeData;

/* Host numbers the module uses. */
enum {
  C4D_OBJECT_POLYGON = 5100,
  C4D_OBJECT_CAMERA = 5103,
  C4D_OBJECT_NULL = 5140,
  C4D_TAG_POINT = 5600,
  C4D_TAG_POLYGON = 5604,
  C4D_TAG_UVW = 5671,
  C4D_COMMAND_TRIANGULATE = 221,
  C4D_PLUGINTYPE_VIDEOPOST = 8,
  C4D_VPBUFFER_RGBA = 1,
  C4D_VIDEOPOSTINFO_LENS = 1024,
  C4D_RENDERRESULT_OK = 0,
  C4D_RENDERRESULT_OUTOFMEMORY = 1,
  C4D_RENDERRESULT_ASSETMISSING = 2
};

/* Render phases, opened in this order and closed in reverse. */
enum {
  C4D_VIDEOPOSTCALL_FRAMESEQUENCE = 1,
  C4D_VIDEOPOSTCALL_FRAME = 2,
  C4D_VIDEOPOSTCALL_SUBFRAME = 3,
  C4D_VIDEOPOSTCALL_RENDER = 4,
  C4D_VIDEOPOSTCALL_INNER = 5
};

/* What a video post's Execute is told about the call. */
typedef struct C4D_VideoPostStruct {
  int32_t vp;         /* the render phase */
  int32_t open;       /* 1 when the phase opens, 0 when it closes */
  C4D_Render* render; /* the render of the call */
} C4D_VideoPostStruct;

/* What the modeling command works on. */
typedef struct C4D_ModelingCommandData {
  C4D_Node* doc;
  C4D_Node* op;
  C4D_Container* bc;
  int32_t mode;
  int32_t flags;
} C4D_ModelingCommandData;

/* The record a video post registers: its own size first, so fields can be added at the end.
 * Every callback gets the node object that alloc returned. Integer results are 0 for false. */
typedef struct C4D_VideoPostPlugin {
  int32_t size;
  int32_t info;
  C4D_NodeData* (*alloc)(void);
  void (*destroy)(C4D_NodeData* data);
  const void* icon;
  int32_t arg1, arg2;
  void* data;
  /* node operations */
  int32_t (*Init)(C4D_NodeData* data, C4D_Node* node);
  void (*Free)(C4D_NodeData* data, C4D_Node* node);
  int32_t (*Message)(C4D_NodeData* data, C4D_Node* node, int32_t type, void* msg);
  int32_t (*CopyTo)(C4D_NodeData* data, C4D_NodeData* dest, C4D_Node* snode, C4D_Node* dnode, int32_t flags);
  /* video-post operations */
  int32_t (*Execute)(C4D_NodeData* data, C4D_Node* node, C4D_VideoPostStruct* vps);
  void (*ExecuteLine)(C4D_NodeData* data, C4D_Node* node, void* line);
  int32_t (*GetRenderInfo)(C4D_NodeData* data, C4D_Node* node);
  void (*CreateRay)(C4D_NodeData* data, Ray* dst, double x, double y);
} C4D_VideoPostPlugin;

typedef struct C4D_MemoryTable {
  void* (*AllocClear)(int64_t size); /* zero-filled, or null */
  void (*Free)(void* p);
} C4D_MemoryTable;

typedef struct C4D_ConsoleTable {
  void (*Print)(const char* text); /* one console entry; text is UTF-8 and may hold line feeds */
} C4D_ConsoleTable;

typedef struct C4D_PathTable {
  const char* (*GetStartupPath)(void); /* the host's start-up directory; host-owned, lives as long as the host */
} C4D_PathTable;

typedef struct C4D_ResourceTable {
  C4D_Resource* (*Load)(const char* directory); /* null when the directory cannot be loaded */
  void (*Free)(C4D_Resource* res, int32_t arg);
  const char* (*LoadString)(C4D_Resource* res, int32_t id); /* host-owned; the default string when not found */
  const char* (*DefaultString)(void);
} C4D_ResourceTable;

typedef struct C4D_DescriptionTable {
  int32_t (*Register)(int32_t id, const char* name, C4D_Resource* res); /* 0 when refused */
} C4D_DescriptionTable;

typedef struct C4D_PluginTable {
  int32_t (*Register)(int32_t type, int32_t id, const char* name, const C4D_VideoPostPlugin* record,
                      int32_t version); /* 0 when refused */
} C4D_PluginTable;

typedef struct C4D_NodeTable {
  C4D_Container* (*GetDataInstance)(C4D_Node* node);
  C4D_Node* (*GetDocument)(C4D_Node* node);
  C4D_Node* (*GetClone)(C4D_Node* node, int32_t flags, void* trans); /* in no document; free with Free */
  void (*Free)(C4D_Node* node);                                      /* frees a node that is in no document */
  int32_t (*GetType)(C4D_Node* node);
} C4D_NodeTable;

typedef struct C4D_ContainerTable {
  /* The linked object resolved in doc, or null when none or not of type instanceOf. */
  C4D_Node* (*GetLink)(C4D_Container* bc, int32_t id, C4D_Node* doc, int32_t instanceOf);
} C4D_ContainerTable;

typedef struct C4D_ObjectTable {
  void (*GetMg)(C4D_Node* op, Matrix64* out);
  void (*SetMg)(C4D_Node* op, const Matrix64* mg);
  C4D_Node* (*GetTag)(C4D_Node* op, int32_t type, int32_t nr);
  const CPolygon* (*GetPolygonR)(C4D_Node* op);
  int32_t (*GetPolygonCount)(C4D_Node* op);
  const Vector64* (*GetPointR)(C4D_Node* op);
  int32_t (*GetPointCount)(C4D_Node* op);
} C4D_ObjectTable;

typedef struct C4D_TagTable {
  const void* (*GetDataAddressR)(C4D_Node* tag);
  int32_t (*GetDataCount)(C4D_Node* tag);
  void (*UVWGet)(const void* address, int32_t index, UVWStruct* out);
} C4D_TagTable;

typedef struct C4D_DocumentTable {
  C4D_Node* (*Alloc)(void); /* a new empty document, in no application list */
  void (*Free)(C4D_Node* doc);
  int32_t (*SendModelingCommand)(int32_t command, C4D_ModelingCommandData* data);
} C4D_DocumentTable;

typedef struct C4D_RenderTable {
  C4D_Buffer* (*GetBuffer)(C4D_Render* render, int32_t id, int32_t subid);
  int32_t (*GetBw)(C4D_Buffer* buffer);
  int32_t (*GetBh)(C4D_Buffer* buffer);
} C4D_RenderTable;

typedef struct C4D_OS {
  int32_t version; /* the host's interface version; always first */
  C4D_MemoryTable memory;
  C4D_ConsoleTable console;
  C4D_PathTable paths;
  C4D_ResourceTable resources;
  C4D_DescriptionTable descriptions;
  C4D_PluginTable plugins;
  C4D_NodeTable nodes;
  C4D_ContainerTable containers;
  C4D_ObjectTable objects;
  C4D_TagTable tags;
  C4D_DocumentTable documents;
  C4D_RenderTable render;
} C4D_OS;

/* The module's one export. Actions: 1 open, 2 start, 3 close, 4 query, 6 message. */
typedef int32_t (*C4D_MainFunction)(int32_t action, void* p1, void* p2, void* p3);

#ifdef __cplusplus
}
#endif

#endif
