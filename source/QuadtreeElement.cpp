/*
 * Stores a polygon's index together with its UV corners unchanged.
 */
#include "QuadtreeElement.h"

QuadtreeElement::QuadtreeElement(int32_t index, UVWStruct corners) : uvw(corners), polygonIndex(index) {}
