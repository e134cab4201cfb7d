#pragma once

// Meshes and textures for generated scenes: a box with one UV island per face, a bumpy sphere with
// quads, non-planar ones included, and n-gon caps, and procedural images.

#include <string>

#include "gen_scene.h"

namespace pryn::scenegen {

// A box of the given edge length centred on the origin; its six faces are quads, laid out as six
// UV islands in a 3 × 2 grid with gaps between them.
Mesh makeBox(double size);

// A sphere of radius 1 with a bump of the given height, `rings` bands of `segments` quads from pole
// to pole; each pole is closed by one polygon of `segments` corners. UVs: the bands fill the upper
// part of the UV square, the caps are two discs below them.
Mesh makeBumpySphere(int rings, int segments, double bump);

enum class Pattern {
  Checker,  // 8 × 8 cells of two colour ramps: sharp edges
  Smooth,   // low-frequency colour waves: survives resampling
  Photo,    // rings, spokes and a colour wheel: the stand-in for a photograph
  Quadrants // red, green / blue, white, first row at the top: shows which way an image is mapped
};

// Writes a width × height RGB PNG (8 bit) of the pattern.
bool writePattern(const std::string& path, int width, int height, Pattern pattern, std::string& error);

}  // namespace pryn::scenegen
