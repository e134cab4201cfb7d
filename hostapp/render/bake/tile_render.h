#pragma once

// One UDIM tile's render (the only one when there are no tiles): the object's UVs moved so that the
// tile lies on the unit square the lens bakes, each view's lens opened on them while the ray tracing
// structure (the first time) and the UV locator build, then the image band by band: each band's window
// (grown by the margin, so that the margin across the band's edges is the whole render's) rendered for
// every view, blended, grown, cut to the band and handed on while the next band renders.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image_buffers.h"
#include "lens_session.h"
#include "plan.h"
#include "renderer.h"
#include "tracer.h"
#include "uv_locator.h"

namespace pryn::render {

// Puts a UV map into the object's UVW tag (the map the lens unwraps) for as long as it lives, then
// gives the tag back the file's UVs, so that the next job on the same scene finds them.
class UvMapSwap {
 public:
  UvMapSwap(host::UVWTag& tag, std::vector<UVWStruct> map);
  ~UvMapSwap();
  UvMapSwap(const UvMapSwap&) = delete;
  UvMapSwap& operator=(const UvMapSwap&) = delete;

 private:
  host::UVWTag& tag_;
  std::vector<UVWStruct> saved_;
};

// Where the bands of an image go, in order, from a thread of their own; the first band opens.
class BandSink {
 public:
  virtual ~BandSink() = default;
  virtual bool open(const ImageBuffers& first, std::string& error) = 0;
  virtual bool write(const ImageBuffers& band, std::string& error) = 0;
};

// Why a tile's render stopped.
struct TileFailure {
  enum class Kind { None, Build, Lens, Sink } kind = Kind::None;
  std::string error;  // Build: the ray tracing structure's reason; Sink: the sink's
  size_t view = 0;    // Lens: the view whose lens did not open, as its session says
  LensSession::State lens = LensSession::State::Open;
  int32_t result = 0;
};

class TileRender {
 public:
  TileRender(const Plan& plan, const UdimTile& tile, ImportedScene& scene, Tracer& tracer);
  ~TileRender();
  TileRender(const TileRender&) = delete;
  TileRender& operator=(const TileRender&) = delete;

  // Moves the UVs and opens the lenses; builds the ray tracing structure when `build`. False with
  // the failure.
  bool open(bool build, TileFailure& failure);
  // Renders every band into the sink; `last` keeps the last band (the whole image when it is one
  // band). `waited` gets the seconds the render waited for the sink.
  bool render(BandSink& sink, RenderProgress* progress, ImageBuffers& last, RenderStats& stats, double& waited,
              TileFailure& failure);
  // The lenses' closing phases, once the tile's images are rendered.
  void closeLenses() { lenses_.clear(); }

  // The bake's mesh as traced, with the tile's UVs while the tile is open; null for the plain view.
  const TraceMesh* mesh() const;

 private:
  RenderRequest requestFor(size_t view, const Region& window) const;
  void renderBand(const Region& band, RenderProgress* progress, ImageBuffers& out, RenderStats& stats);

  const Plan& plan_;
  const UdimTile& tile_;
  ImportedScene& scene_;
  Tracer& tracer_;
  int32_t mesh_ = -1;
  // In the order they open; each ends before the one above it.
  std::unique_ptr<UvMapSwap> swap_;
  std::unique_ptr<UvLocator> locator_;
  std::vector<std::unique_ptr<LensSession>> lenses_;
};

}  // namespace pryn::render
