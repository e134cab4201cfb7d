/*
 * Fills the host's C function table with static entries that work on the scene model, and keeps
 * the process-wide state that those entries and tests share. TableImpl is a friend of Host, so
 * each entry reaches the counters, registries and fault switches directly through
 * Host::instance(). A module receives the table from table(), which stamps the current version
 * just before handing it over. The allocation, clone and resource counters rise and fall as
 * modules allocate and free, so a test can check that they return to where they started.
 */
#include "host.h"

#include <cstdlib>
#include <cstring>

#include "render_driver.h"

namespace pryn::host {

// The function table's entries: each one works on the scene model behind the opaque handles.
struct TableImpl {
  // The entries take no host argument, so each one finds the single instance here.
  static Host& host() { return Host::instance(); }

  // Memory: a counted calloc that tests can make fail.
  static void* allocClear(int64_t size) {
    Host& h = host();
    // A negative size gets null before the fault switches are consulted, so it uses up no pending
    // failure.
    if (size < 0) return nullptr;
    // allocSkip_ counts down on each call only while failures are pending, and once it has reached
    // zero each call uses up one of allocFail_. Example: failAllocations(2, 1) lets two calls
    // succeed (skip 2→1, 1→0), the third sees 0, fails and drops allocFail_ to 0, and later calls
    // succeed.
    if (h.allocFail_ > 0 && h.allocSkip_-- <= 0) {
      --h.allocFail_;
      return nullptr;
    }
    // A zero-byte request still gets one byte, so a successful call never returns null and is
    // always counted as live.
    void* p = std::calloc(1, size == 0 ? 1 : static_cast<size_t>(size));
    if (p) ++h.liveAllocations_;
    return p;
  }
  static void freeMem(void* p) {
    if (!p) return;
    // Only non-null pointers lower the count, pairing with the rise in allocClear.
    --host().liveAllocations_;
    std::free(p);
  }

  static void print(const char* text) {
    Host& h = host();
    std::lock_guard lock(h.mutex_);
    // A null text is recorded as an empty line, so the console keeps one entry per call.
    h.console_.emplace_back(text ? text : "");
  }

  // The pointer stays valid only until startupPath is next assigned.
  static const char* startupPath() { return host().startupPath.c_str(); }

  static C4D_Resource* loadResources(const char* directory) {
    Host& h = host();
    if (!directory) return nullptr;
    {
      std::lock_guard lock(h.mutex_);
      // Recorded before the refuse switch is consulted, so refused and failed loads also appear in
      // resourceRequests().
      h.resourceRequests_.emplace_back(directory);
    }
    if (h.refuseResources) return nullptr;
    std::string error;
    auto res = pryn::host::loadResources(directory, error);
    if (!res) {
      // The loader's reason goes to the host's messages; the module only sees null.
      h.message(error);
      return nullptr;
    }
    // Ownership passes to the module, which must return the resource through freeResources for the
    // live count to fall again.
    ++h.liveResources_;
    return res.release();
  }
  static void freeResources(C4D_Resource* res, int32_t) {
    if (!res) return;
    --host().liveResources_;
    delete res;
  }
  static const char* loadString(C4D_Resource* res, int32_t id) {
    if (res) {
      auto it = res->strings.find(id);
      if (it != res->strings.end()) return it->second.c_str();
    }
    // A null resource or an unknown id yields the empty default string, never null.
    return defaultString();
  }
  static const char* defaultString() { return ""; }

  static int32_t registerDescription(int32_t id, const char* name, C4D_Resource* res) {
    Host& h = host();
    // Returns 0 for a refusal, a null resource or name, or a name the resource does not describe.
    if (h.refuseDescriptions || !res || !name) return 0;
    auto it = res->descriptions.find(name);
    if (it == res->descriptions.end()) {
      h.message(std::string("description ") + name + " not found in " + res->directory);
      return 0;
    }
    // Keyed by plug-in id, so a later registration under the same id replaces the earlier one.
    h.descriptions_[id] = RegisteredDescription{id, it->second};
    return 1;
  }

  static int32_t registerPlugin(int32_t type, int32_t id, const char* name, const C4D_VideoPostPlugin* record,
                                int32_t version) {
    Host& h = host();
    // Only video post plug-ins are accepted; the record's own size must cover this host's whole
    // struct, and alloc and destroy must both be set.
    if (h.refusePlugins || type != C4D_PLUGINTYPE_VIDEOPOST || !record) return 0;
    if (record->size < static_cast<int32_t>(sizeof(C4D_VideoPostPlugin)) || !record->alloc || !record->destroy) {
      h.message("plug-in " + std::to_string(id) + " refused: incomplete registration record");
      return 0;
    }
    Plugin p;
    p.type = type;
    p.id = id;
    p.name = name ? name : "";
    // The record is copied, so the module's own record need not outlive the call; a repeated id
    // replaces the earlier plug-in.
    std::memcpy(&p.record, record, sizeof p.record);
    p.version = version;
    h.plugins_[id] = p;
    return 1;
  }

  static C4D_Container* getDataInstance(C4D_Node* node) { return &node->data; }
  static C4D_Node* getDocument(C4D_Node* node) { return node->doc; }
  static C4D_Node* getClone(C4D_Node* node, int32_t, void*) {
    // Only Objects can be cloned; any other node gives null and leaves the clone count alone.
    auto* object = dynamic_cast<Object*>(node);
    if (!object) return nullptr;
    ++host().liveClones_;
    return object->clone().release();
  }
  static void freeNode(C4D_Node* node) {
    if (!node) return;
    // The clone count falls for any Object freed here, matching the rise in getClone.
    if (dynamic_cast<Object*>(node)) --host().liveClones_;
    delete node;
  }
  static int32_t getType(C4D_Node* node) { return node->type; }

  // Null when the id holds no Link, doc is not a Document, the target is no longer in it, or
  // instanceOf is non-zero and differs from the target's type.
  static C4D_Node* getLink(C4D_Container* bc, int32_t id, C4D_Node* doc, int32_t instanceOf) {
    auto it = bc->values.find(id);
    if (it == bc->values.end() || !std::holds_alternative<Link>(it->second)) return nullptr;
    auto* document = dynamic_cast<Document*>(doc);
    if (!document) return nullptr;
    Object* target = document->find(std::get<Link>(it->second).target);
    if (!target || (instanceOf != 0 && target->type != instanceOf)) return nullptr;
    return target;
  }

  // Callers of the object entries must pass an Object; the cast is not checked.
  static Object& object(C4D_Node* op) { return static_cast<Object&>(*op); }
  static void getMg(C4D_Node* op, Matrix64* out) { *out = object(op).global(); }
  static void setMg(C4D_Node* op, const Matrix64* mg) { object(op).setGlobal(*mg); }
  static C4D_Node* getTag(C4D_Node* op, int32_t type, int32_t nr) { return object(op).tag(type, nr); }
  static const CPolygon* getPolygonR(C4D_Node* op) {
    const auto& p = object(op).polygons();
    // An empty list gives null, so callers use the count, not the pointer, to see whether there is
    // data.
    return p.empty() ? nullptr : p.data();
  }
  static int32_t getPolygonCount(C4D_Node* op) { return static_cast<int32_t>(object(op).polygons().size()); }
  static const Vector64* getPointR(C4D_Node* op) {
    const auto& p = object(op).points();
    return p.empty() ? nullptr : p.data();
  }
  static int32_t getPointCount(C4D_Node* op) { return static_cast<int32_t>(object(op).points().size()); }

  // The tag's type picks the entry vector; getDataCount gives its matching length, and other tag
  // types give null and 0.
  static const void* getDataAddressR(C4D_Node* tag) {
    switch (tag->type) {
      case C4D_TAG_UVW:
        return static_cast<UVWTag*>(tag)->entries.data();
      case C4D_TAG_POINT:
        return static_cast<PointTag*>(tag)->entries.data();
      case C4D_TAG_POLYGON:
        return static_cast<PolygonTag*>(tag)->entries.data();
      default:
        return nullptr;
    }
  }
  static int32_t getDataCount(C4D_Node* tag) {
    switch (tag->type) {
      case C4D_TAG_UVW:
        return static_cast<int32_t>(static_cast<UVWTag*>(tag)->entries.size());
      case C4D_TAG_POINT:
        return static_cast<int32_t>(static_cast<PointTag*>(tag)->entries.size());
      case C4D_TAG_POLYGON:
        return static_cast<int32_t>(static_cast<PolygonTag*>(tag)->entries.size());
      default:
        return 0;
    }
  }
  // address must come from getDataAddressR on a UVW tag, and index must be below its getDataCount.
  static void uvwGet(const void* address, int32_t index, UVWStruct* out) {
    *out = static_cast<const UVWStruct*>(address)[index];
  }

  static C4D_Node* allocDocument() { return new Document(); }
  static void freeDocument(C4D_Node* doc) { delete doc; }
  static int32_t sendModelingCommand(int32_t command, C4D_ModelingCommandData* data) {
    // Only triangulation of a polygon Object is supported; every other command or node returns 0
    // without changing anything.
    if (command != C4D_COMMAND_TRIANGULATE || !data || !data->op) return 0;
    auto* op = dynamic_cast<Object*>(data->op);
    if (!op || op->type != C4D_OBJECT_POLYGON) return 0;
    triangulate(*op);
    return 1;
  }

  static C4D_Buffer* getBuffer(C4D_Render* render, int32_t id, int32_t subid) {
    // Only the RGBA buffer with sub-id 0 exists; any other request gives null.
    return render && id == C4D_VPBUFFER_RGBA && subid == 0 ? &render->rgba : nullptr;
  }
  static int32_t getBw(C4D_Buffer* buffer) { return buffer->width; }
  static int32_t getBh(C4D_Buffer* buffer) { return buffer->height; }

  // Each group is aggregate-initialised in member order, so the order of functions here must match
  // the field order of the C4D_OS sub-structs.
  static void fill(C4D_OS& t) {
    t.memory = {allocClear, freeMem};
    t.console = {print};
    t.paths = {startupPath};
    t.resources = {loadResources, freeResources, loadString, defaultString};
    t.descriptions = {registerDescription};
    t.plugins = {registerPlugin};
    t.nodes = {getDataInstance, getDocument, getClone, freeNode, getType};
    t.containers = {getLink};
    t.objects = {getMg, setMg, getTag, getPolygonR, getPolygonCount, getPointR, getPointCount};
    t.tags = {getDataAddressR, getDataCount, uvwGet};
    t.documents = {allocDocument, freeDocument, sendModelingCommand};
    t.render = {getBuffer, getBw, getBh};
  }
};

Host& Host::instance() {
  // A function-local static, built on first use; the language makes that initialisation
  // thread-safe.
  static Host host;
  return host;
}

// The table is filled once; only its version field changes afterwards.
Host::Host() { TableImpl::fill(table_); }

C4D_OS* Host::table() {
  // Stamped on every call, so a version changed by a test before a module opens is the one the
  // module sees.
  table_.version = version;
  return &table_;
}

// These are the two counters allocClear reads; a count of 0 turns failures off.
void Host::failAllocations(int64_t after, int64_t count) {
  allocSkip_ = after;
  allocFail_ = count;
}

std::vector<std::string> Host::console() const {
  std::lock_guard lock(mutex_);
  // Returns a copy under the lock, so a caller can read it while modules keep printing.
  return console_;
}

void Host::clearConsole() {
  std::lock_guard lock(mutex_);
  console_.clear();
}

std::vector<std::string> Host::resourceRequests() const {
  std::lock_guard lock(mutex_);
  return resourceRequests_;
}

std::vector<std::string> Host::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

void Host::message(std::string text) {
  std::lock_guard lock(mutex_);
  messages_.push_back(std::move(text));
}

const Plugin* Host::plugin(int32_t id) const {
  auto it = plugins_.find(id);
  // The pointer stays valid until reset() clears the map; a later registration with the same id
  // overwrites what it points to.
  return it == plugins_.end() ? nullptr : &it->second;
}

const RegisteredDescription* Host::description(int32_t pluginId) const {
  auto it = descriptions_.find(pluginId);
  return it == descriptions_.end() ? nullptr : &it->second;
}

// The live counters and startupPath are kept, so anything a previous module left allocated still
// shows.
void Host::reset() {
  std::lock_guard lock(mutex_);
  version = kHostVersion;
  refuseResources = refuseDescriptions = refusePlugins = false;
  allocSkip_ = allocFail_ = 0;
  console_.clear();
  messages_.clear();
  resourceRequests_.clear();
  plugins_.clear();
  descriptions_.clear();
}

}  // namespace pryn::host
