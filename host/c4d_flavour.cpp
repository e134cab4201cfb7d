/*
 * Defines the interface version and banner text for each build flavour.
 */
#include "c4d_flavour.h"

#ifdef PRYN_FLAVOUR_MACOS
const int32_t API_VERSION = 16049;
const char* const PRYN_VERSION_TEXT = "V. 1.0";
#else
const int32_t API_VERSION = 17039;
const char* const PRYN_VERSION_TEXT = "V. 1.1";
#endif
