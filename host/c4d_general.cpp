/*
 * Holds the host table pointer and forwards memory and console calls through it.
 */
#include "c4d_general.h"

C4D_OS* C4DOS = nullptr;

void* AllocClear(Int64 size) { return C4DOS->memory.AllocClear(size); }

void DeleteMem(void* p) {
  if (p) C4DOS->memory.Free(p);
}

void GePrint(const char* text) { C4DOS->console.Print(text); }
