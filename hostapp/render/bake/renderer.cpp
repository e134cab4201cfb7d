#include "renderer.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace pryn::render {

double aimTolerance(const Vector64& origin, const Vector64& aim) {
  const auto maxAbs = [](const Vector64& v) { return std::max({std::abs(v.x), std::abs(v.y), std::abs(v.z)}); };
  const Vector64 d = aim - origin;
  return 1e-4 * std::sqrt(Dot(d, d)) + 1e-6 * (maxAbs(origin) + maxAbs(aim));
}

namespace {

constexpr int32_t kRenderTile = 32;

Rgba shade(const RenderRequest& req, const Surface& s) {
  if (req.photo) {
    double sx = 0, sy = 0;
    if (!req.projector.project(s.position, sx, sy) || sx < 0 || sx > 1 || sy < 0 || sy > 1) return {0, 0, 0, 0};
    return sampleBilinear(*req.photo, sx * req.photo->width, sy * req.photo->height, Wrap::Clamp, Wrap::Clamp);
  }
  static const Material kNone;
  const auto& materials = req.scene->materials;
  const Material& m = s.material >= 0 && static_cast<size_t>(s.material) < materials.size()
                          ? materials[static_cast<size_t>(s.material)]
                          : kNone;
  Rgba t{1, 1, 1, 1};
  if (m.texture >= 0 && s.hasUv) {
    const Image& tex = req.scene->textures[static_cast<size_t>(m.texture)];
    t = sampleBilinear(tex, s.u * tex.width, s.v * tex.height, m.wrapU, m.wrapV);
  }
  // Premultiplied texture times the straight factor.
  const float a = m.factor[3];
  return {t[0] * m.factor[0] * a, t[1] * m.factor[1] * a, t[2] * m.factor[2] * a, t[3] * a};
}

struct Accum {
  float rgba[4] = {0, 0, 0, 0};
  float covered = 0, visible = 0, facing = 0, weight = 0;
  double position[3] = {0, 0, 0}, normal[3] = {0, 0, 0};
  int32_t hits = 0;
  int32_t faced = 0;  // samples whose facing was measured
  Vector64 firstDirection;
};

// A bake's sample on the texel's own surface: the point the lens aimed at, found again from the
// sample's UV point.
struct Own {
  bool found = false;
  Vector64 position, normal;
};

Own ownSurface(const RenderRequest& req, double x, double y) {
  Own own;
  uint32_t triangle = 0;
  double w[3];
  if (!req.locator || !req.locator->find(x / req.width, y / req.height, triangle, w)) return own;
  own.found = true;
  req.tracer->pointAt(req.unwrapped, triangle, w[1], w[2], own.position, own.normal);
  return own;
}

// One sample between its ray and its hit: samples are traced a batch at a time.
struct Pending {
  Vector64 origin, direction, unit;
  Own own;
  int32_t pixel = 0;  // in the row being rendered
  bool first = false;
  bool inside = true;  // its pixel is one of the image's: else it only keeps its packet's company
  bool trace = false;  // a ray to trace: else the sample only counts
};

// Everything of a sample that comes before its trace, in the order the passes sum it.
void begin(const RenderRequest& req, double x, double y, Pending& p, Accum& acc, RenderStats& stats) {
  bool lensRay = true;
  if (req.lens) {
    Ray ray;
    ray.p = ray.v = Vector64{0, 0, 0};
    for (int k = 0; k < 3; ++k) ray.pp[k] = ray.vv[k] = Vector64{0, 0, 0};
    req.lens->createRay(&ray, x, y);
    p.origin = ray.p;
    p.direction = ray.v;
    // The lens's default ray means the sample's UV point is in no triangle. (A lens ray from a
    // camera at the origin aimed straight along +y looks the same; the lens gives no other sign.)
    lensRay = !(p.origin == Vector64{0, 0, 0} && p.direction == Vector64{0, 1, 0});
  } else {
    p.origin = req.camera.basis.off;
    p.direction = req.camera.direction(x / req.width, y / req.height);
  }
  if (p.first) acc.firstDirection = p.direction;
  ++stats.samples;
  if (req.lens && lensRay) {
    ++stats.covered;
    acc.covered += 1;
  }
  // A zero direction (the aimed-at point is the camera's position) sees only the background.
  p.trace = lensRay && !(p.direction == Vector64{0, 0, 0});
  if (!p.trace) return;
  p.unit = p.direction;
  p.unit.Normalize();
  if (req.lens) {
    p.own = ownSurface(req, x, y);
    if (p.own.found) {
      acc.facing += static_cast<float>(-Dot(p.own.normal, p.unit));
      ++acc.faced;
    }
  }
  ++stats.traced;
}

// The rest of a traced sample, once its first hit is known.
void finish(const RenderRequest& req, const Pending& p, const Hit& hit, Accum& acc, RenderStats& stats) {
  if (hit.mesh < 0) return;
  ++stats.hits;
  if (!req.lens) {
    ++stats.covered;
    acc.covered += 1;
  }
  const Surface s = req.tracer->surface(hit);
  Rgba c = shade(req, s);
  if (req.lens) {
    // Seen: the first hit is the aimed-at point, within the rounding of the ray.
    const Own& own = p.own;
    const Vector64 d = s.position - own.position;
    const bool seen = own.found && hit.mesh == req.unwrapped && std::sqrt(Dot(d, d)) <= aimTolerance(p.origin, own.position);
    const float weight = seen ? facingWeight(-Dot(own.normal, p.unit), req.falloff) : 0.0f;
    acc.visible += seen ? 1.0f : 0.0f;
    acc.weight += weight;
    if (req.maskOcclusion)
      for (float& v : c) v *= weight;
  } else {
    acc.facing += static_cast<float>(-Dot(s.normal, p.unit));
    ++acc.faced;
  }
  for (int k = 0; k < 4; ++k) acc.rgba[k] += c[static_cast<size_t>(k)];
  ++acc.hits;
  acc.position[0] += s.position.x;
  acc.position[1] += s.position.y;
  acc.position[2] += s.position.z;
  acc.normal[0] += s.normal.x;
  acc.normal[1] += s.normal.y;
  acc.normal[2] += s.normal.z;
}

// Samples of one row of a tile waiting for their trace, traced a batch at a time and then summed in
// the order they were taken.
class Batch {
 public:
  static constexpr size_t kSize = 64;

  Pending& next() { return pending_[count_]; }
  void push() {
    if (pending_[count_].trace) rays_[traced_++] = static_cast<uint32_t>(count_);
    ++count_;
  }
  bool full() const { return count_ == kSize; }

  void flush(const RenderRequest& req, Accum* accs, RenderStats& stats) {
    RenderStats outside;
    for (size_t i = 0; i < traced_; ++i) {
      origins_[i] = pending_[rays_[i]].origin;
      directions_[i] = pending_[rays_[i]].direction;
    }
    req.tracer->intersect(origins_, directions_, traced_, hits_);
    for (size_t i = 0; i < traced_; ++i) {
      const Pending& p = pending_[rays_[i]];
      finish(req, p, hits_[i], accs[p.pixel], p.inside ? stats : outside);
    }
    count_ = traced_ = 0;
  }

 private:
  Pending pending_[kSize];
  uint32_t rays_[kSize];
  Vector64 origins_[kSize], directions_[kSize];
  Hit hits_[kSize];
  size_t count_ = 0, traced_ = 0;
};

void store(ImageBuffers& f, size_t i, const Accum& acc, size_t samples) {
  const auto n = static_cast<float>(samples);
  for (size_t k = 0; k < 4; ++k) f.rgba[i * 4 + k] = acc.rgba[k] / n;
  f.coverage[i] = acc.covered / n;
  if (!f.visibility.empty()) f.visibility[i] = acc.visible / n;
  if (!f.weight.empty()) f.weight[i] = acc.weight / n;
  if (!f.facing.empty()) f.facing[i] = acc.faced ? acc.facing / static_cast<float>(acc.faced) : 0.0f;
  const float h = acc.hits ? static_cast<float>(acc.hits) : 1.0f;
  for (size_t k = 0; k < 3; ++k) {
    if (!f.position.empty()) f.position[i * 3 + k] = static_cast<float>(acc.position[k] / h);
    if (!f.normal.empty()) f.normal[i * 3 + k] = static_cast<float>(acc.normal[k] / h);
  }
  if (!f.direction.empty()) {
    f.direction[i * 3 + 0] = static_cast<float>(acc.firstDirection.x);
    f.direction[i * 3 + 1] = static_cast<float>(acc.firstDirection.y);
    f.direction[i * 3 + 2] = static_cast<float>(acc.firstDirection.z);
  }
}

}  // namespace

RenderStats renderView(const RenderRequest& req, ImageBuffers& image, RenderProgress* progress) {
  const Region window = req.window.whole() ? Region{0, 0, req.width, req.height} : req.window;
  const int32_t left = window.x0, top = window.y0;
  image.x = left;
  image.y = top;
  image.width = window.x1 - window.x0;
  image.height = window.y1 - window.y0;
  image.fullWidth = req.width;
  image.fullHeight = req.height;
  const size_t pixels = image.pixels();
  image.rgba.assign(pixels * 4, 0.0f);
  // The blend makes the view index; every other pass this render computes, the loop does.
  const bool bake = req.lens != nullptr;
  for (const PassInfo& p : passTable())
    if (p.merge != ViewMerge::BestIndex && computes(req.passes, bake, p.pass))
      image.buffer(p.pass).assign(pixels * static_cast<size_t>(p.channels), 0.0f);

  const auto pattern = host::samplePattern(req.samples);
  // Columns of tiles lie on a grid of the whole image, and the samples of a tile's row go into ray
  // packets together: Embree may break a tie between two triangles differently in other company,
  // and any window must be, pixel for pixel, what the whole render has there. The grid's columns
  // outside the window are traced but not kept.
  const int32_t right = left + image.width;
  const int32_t gridLeft = left / kRenderTile * kRenderTile, gridRight = std::min(req.width, (right + kRenderTile - 1) / kRenderTile * kRenderTile);
  const int32_t tilesX = (gridRight - gridLeft + kRenderTile - 1) / kRenderTile, tilesY = (image.height + kRenderTile - 1) / kRenderTile;
  std::atomic<uint64_t> samples{0}, covered{0}, traced{0}, hits{0};
  tbb::parallel_for(tbb::blocked_range<int32_t>(0, tilesX * tilesY, 1), [&](const tbb::blocked_range<int32_t>& r) {
    for (int32_t tile = r.begin(); tile != r.end(); ++tile) {
      RenderStats local;
      // Columns in full-image pixels, rows in window pixels.
      const int32_t x0 = gridLeft + (tile % tilesX) * kRenderTile, y0 = (tile / tilesX) * kRenderTile;
      const int32_t x1 = std::min(x0 + kRenderTile, gridRight), y1 = std::min(y0 + kRenderTile, image.height);
      RenderStats outside;
      Batch batch;
      Accum accs[kRenderTile];
      for (int32_t y = y0; y < y1; ++y) {
        for (int32_t x = x0; x < x1; ++x) {
          Accum& acc = accs[x - x0];
          acc = Accum{};
          const bool inside = x >= left && x < right;
          for (size_t s = 0; s < pattern.size(); ++s) {
            Pending& p = batch.next();
            p.pixel = x - x0;
            p.first = s == 0;
            p.inside = inside;
            begin(req, x + pattern[s].first, top + y + pattern[s].second, p, acc, inside ? local : outside);
            batch.push();
            if (batch.full()) batch.flush(req, accs, local);
          }
        }
        batch.flush(req, accs, local);
        for (int32_t x = std::max(x0, left); x < std::min(x1, right); ++x)
          store(image, static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x - left),
                accs[x - x0], pattern.size());
      }
      samples += local.samples;
      covered += local.covered;
      traced += local.traced;
      hits += local.hits;
      if (progress) progress->add(static_cast<int64_t>(std::max(0, std::min(x1, right) - std::max(x0, left))) * (y1 - y0));
    }
  });
  return {samples.load(), covered.load(), traced.load(), hits.load()};
}

}  // namespace pryn::render
