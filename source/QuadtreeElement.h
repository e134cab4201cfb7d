#pragma once

#include <cstdint>

#include "c4d_types.h"

// One UV polygon of the lens's mesh: its UV corners and its index. A plain value, copied freely.
class QuadtreeElement {
 public:
  QuadtreeElement(int32_t index, UVWStruct corners);

  UVWStruct uvw;
  int32_t polygonIndex;
};
