#pragma once

// The module's side of the host's general services: the stored function table, memory, console.

#include <cstdint>
#include <new>
#include <utility>

#include "c4d_os.h"

using Int32 = int32_t;
using Int64 = int64_t;
using Bool = bool;

// The host's function table, stored by the first open action.
extern C4D_OS* C4DOS;

// Zero-filled memory from the host, or null.
void* AllocClear(Int64 size);
void DeleteMem(void* p);

// An object built in zero-filled host memory; null when the host has no memory.
template <typename T, typename... Args>
T* NewObjClear(Args&&... args) {
  void* mem = AllocClear(static_cast<Int64>(sizeof(T)));
  return mem ? new (mem) T(std::forward<Args>(args)...) : nullptr;
}

template <typename T>
void DeleteObj(T*& p) {
  if (!p) return;
  p->~T();
  DeleteMem(p);
  p = nullptr;
}

// One console entry; the text may hold line feeds.
void GePrint(const char* text);
