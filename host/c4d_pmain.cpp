// The module's one exported entry point: the host opens, starts, messages, queries and closes it here.

#include <cstdint>

#include "c4d_flavour.h"
#include "c4d_plugin.h"
#include "c4d_resource.h"

#ifdef _WIN32
#define PRYN_EXPORT __declspec(dllexport)
#else
#define PRYN_EXPORT __attribute__((visibility("default")))
#endif

namespace {

enum Action : int32_t { kOpen = 1, kStart = 2, kClose = 3, kQuery = 4, kMessage = 6 };

int32_t open(void* table, void* path) {
  C4DOS = static_cast<C4D_OS*>(table);
  if (!C4DOS || C4DOS->version < API_VERSION) return -3;
  if (!path) return -3;
  path_storage = NewObjClear<Filename>();
  if (path_storage && !path_storage->SetString(static_cast<const char*>(path))) DeleteObj(path_storage);
  return 1;
}

void close() {
  PluginEnd();
  FreeResource();
  DeleteObj(path_storage);
}

}  // namespace

extern "C" PRYN_EXPORT int32_t c4d_main(int32_t action, void* p1, void* p2, void* p3) {
  static int32_t init_count = 0;
  switch (action) {
    case kOpen:
      // A refused open still counts, so the host's close that follows balances it.
      return ++init_count == 1 ? open(p1, p3) : 1;
    case kStart:
      if (!C4DOS) return 0;  // never opened with a table: nothing to register with
      return PluginStart() ? 1 : 0;
    case kClose:
      if (--init_count == 0) close();
      return 1;
    case kQuery:
      return 5;
    case kMessage: {
      if (!C4DOS) return -1;
      const auto id = static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p1)));
      return PluginMessage(id, p2) ? 1 : -1;
    }
    default:
      return -1;
  }
}
