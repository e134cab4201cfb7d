#pragma once

// The hooks every module provides; the entry point calls them.

#include "c4d_general.h"

Bool PluginStart();
void PluginEnd();
Bool PluginMessage(Int32 id, void* data);
