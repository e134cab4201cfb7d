#pragma once

// A job's plan: everything its render needs, resolved before it starts (the size, the window written,
// the bands, the UDIM tiles and their files, the views), and then never changed.

#include <cstdint>
#include <string>
#include <vector>

#include "facing.h"
#include "passes.h"
#include "region.h"
#include "scene.h"
#include "texture.h"
#include "views.h"

namespace pryn::render {

// One view of a bake: a camera and, when the view projects one, its photo.
struct View {
  host::Object* camera = nullptr;
  const Image* photo = nullptr;  // null: the scene's materials
};

// A UDIM tile (1001 + u tile + 10 × v tile) and the image file it is written to. A render without
// tiles has one: 1001, the unit square the lens bakes.
struct UdimTile {
  int32_t number = 1001;
  std::string output;
};

struct Plan {
  int32_t width = 0, height = 0, samples = 1;
  Region image;          // the pixels written: the region, else the whole image
  int32_t bandRows = 0;  // rows rendered and written at once
  int32_t margin = 0;
  host::Object* object = nullptr;  // the bake's object; null for the plain view
  std::vector<UVWStruct> uvMap;    // the object's UV map the lens unwraps, before any tile's shift
  bool udim = false;               // the tiles' UVs are shifted onto the unit square
  std::vector<UdimTile> tiles;
  std::vector<View> views;
  BlendSettings blend;
  bool fillUnseen = false;
  bool maskOcclusion = true;
  Falloff falloff;
  std::vector<Pass> passes;

  bool bake() const { return object != nullptr; }
  // Whether the views' buffers go through the blend: several views, or what only the blend makes.
  bool blends() const { return bake() && (views.size() > 1 || fillUnseen || requested(passes, Pass::View)); }
};

}  // namespace pryn::render
