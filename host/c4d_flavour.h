#pragma once

// The two constants that differ between the macOS and the Windows module, defined in the one file
// that is compiled per flavour (c4d_flavour.cpp, with PRYN_FLAVOUR_MACOS for the macOS one).

#include <cstdint>

// Lowest host interface version accepted at open, and the one handed over with registration.
extern const int32_t API_VERSION;
// The version in the start banner.
extern const char* const PRYN_VERSION_TEXT;
