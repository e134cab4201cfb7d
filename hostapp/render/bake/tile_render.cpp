#include "tile_render.h"

#include <tbb/task_group.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "margin.h"
#include "scene_query.h"
#include "udim.h"
#include "views.h"

namespace pryn::render {

UvMapSwap::UvMapSwap(host::UVWTag& tag, std::vector<UVWStruct> map) : tag_(tag), saved_(std::move(tag.entries)) {
  tag_.entries = std::move(map);
}

UvMapSwap::~UvMapSwap() { tag_.entries = std::move(saved_); }

TileRender::TileRender(const Plan& plan, const UdimTile& tile, ImportedScene& scene, Tracer& tracer)
    : plan_(plan), tile_(tile), scene_(scene), tracer_(tracer) {}

TileRender::~TileRender() = default;

const TraceMesh* TileRender::mesh() const { return mesh_ >= 0 ? &tracer_.meshes()[static_cast<size_t>(mesh_)] : nullptr; }

bool TileRender::open(bool build, TileFailure& failure) {
  if (plan_.object) {
    if (auto* tag = plan_.object->tagAs<host::UVWTag>(C4D_TAG_UVW); tag && (plan_.udim || !plan_.uvMap.empty())) {
      std::vector<UVWStruct> map = plan_.uvMap;
      if (plan_.udim) shiftToTile(map, tile_.number);
      swap_ = std::make_unique<UvMapSwap>(*tag, std::move(map));
    }
  }
  // The lenses prepare on the tile's UVs while the ray tracing structure and the bake's UV locator
  // build: all of them only read the scene. Every bake finds its texels' own surface with the
  // locator: visibility, facing and the mask need it.
  bool built = !build;
  std::string error;
  {
    tbb::task_group group;
    group.run([&] {
      const auto locate = [&] {
        if (plan_.object)
          locator_ = std::make_unique<UvLocator>(tracer_.meshes()[static_cast<size_t>(tracer_.meshOf(plan_.object))]);
      };
      if (build)
        built = tracer_.build(scene_, error, locate);
      else
        locate();
    });
    if (plan_.object)
      for (size_t v = 0; v < plan_.views.size() && failure.kind == TileFailure::Kind::None; ++v) {
        lenses_.push_back(std::make_unique<LensSession>(*scene_.doc, *plan_.object, *plan_.views[v].camera, plan_.width,
                                                        plan_.height));
        if (lenses_.back()->state() != LensSession::State::Open)
          failure = {TileFailure::Kind::Lens, "", v, lenses_.back()->state(), lenses_.back()->result()};
      }
    group.wait();
  }
  if (!built) {
    failure = {TileFailure::Kind::Build, error, 0, LensSession::State::Open, 0};
    return false;
  }
  if (plan_.object) mesh_ = tracer_.meshOf(plan_.object);
  return failure.kind == TileFailure::Kind::None;
}

RenderRequest TileRender::requestFor(size_t view, const Region& window) const {
  RenderRequest r;
  r.scene = &scene_;
  r.tracer = &tracer_;
  r.width = plan_.width;
  r.height = plan_.height;
  r.samples = plan_.samples;
  r.window = window;
  r.passes = plan_.passes;
  const View& v = plan_.views[view];
  const FieldOfView fov = fieldOfView(scene_, *v.camera);
  const Matrix64 camera = v.camera->global();
  r.camera = Pinhole::of(camera, fov, static_cast<double>(plan_.width) / plan_.height);
  r.photo = v.photo;
  if (v.photo) r.projector = Pinhole::of(camera, fov, static_cast<double>(v.photo->width) / v.photo->height);
  if (plan_.object) {
    r.lens = lenses_[view].get();
    r.unwrapped = mesh_;
    r.locator = locator_.get();
    r.maskOcclusion = plan_.maskOcclusion;
    r.falloff = plan_.falloff;
  }
  return r;
}

// Every view of one band's window rendered, one after another, and blended into one image.
void TileRender::renderBand(const Region& band, RenderProgress* progress, ImageBuffers& out, RenderStats& stats) {
  const Region window = renderWindow(band, plan_.margin, plan_.width, plan_.height);
  ViewBlender blender(plan_.blend);
  for (size_t v = 0; v < plan_.views.size(); ++v) {
    ImageBuffers one;
    stats += renderView(requestFor(v, window), one, progress);
    // One view is its own blend: only the view pass and the unseen fill need the blender's sums.
    if (!plan_.blends()) {
      out = std::move(one);
      break;
    }
    blender.add(std::move(one));
  }
  if (plan_.blends()) {
    std::vector<float> seen;
    out = blender.finish(seen);
    if (plan_.fillUnseen) fillUnseen(out, seen);
    if (!requested(plan_.passes, Pass::View)) out.view.clear();
  }
  growMargin(out, plan_.margin);
  cropToRegion(out, band);
}

// A band is written while the next one renders: zlib and the file take one core, which the render
// would otherwise leave idle at each band's end.
bool TileRender::render(BandSink& sink, RenderProgress* progress, ImageBuffers& last, RenderStats& stats, double& waited,
                        TileFailure& failure) {
  const Region& image = plan_.image;
  ImageBuffers band, written;  // the band rendering, the band being written
  std::string error;
  std::future<bool> pending;  // declared after what it writes, so that it ends first
  const auto waitForSink = [&] {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = !pending.valid() || pending.get();
    waited += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) failure = {TileFailure::Kind::Sink, error, 0, LensSession::State::Open, 0};
    return ok;
  };
  for (int32_t y = image.y0; y < image.y1; y += plan_.bandRows) {
    renderBand({image.x0, y, image.x1, std::min(image.y1, y + plan_.bandRows)}, progress, band, stats);
    if (!waitForSink()) return false;
    const auto start = std::chrono::steady_clock::now();
    if (y == image.y0 && !sink.open(band, error)) {
      failure = {TileFailure::Kind::Sink, error, 0, LensSession::State::Open, 0};
      return false;
    }
    waited += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::swap(band, written);
    pending = std::async(std::launch::async, [&] { return sink.write(written, error); });
  }
  if (!waitForSink()) return false;
  last = std::move(written);
  return true;
}

}  // namespace pryn::render
