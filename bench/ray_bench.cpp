// Camera-ray throughput of the lens on unwrapped meshes, single thread: the literal scan of the tree's
// candidates, the production lookup at the depth the lens chooses and at depth 1, and a per-texel
// table of winning triangles as the practical ceiling. Also what building the lookup adds to the
// preparation. A summary table follows the benchmark output.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Pryn.h"

namespace {

// Each full image is 1024 × 1024 = 1,048,576 pixel centres, the ray count of one iteration of the
// production and table benchmarks.
constexpr int kImage = 1024;
// Each size gets its own scene, island grid and depth from depthRule, and its own row in every
// summary table.
constexpr int64_t kSizes[] = {1000, 100000, 1000000};
// Candidate tests per benchmark iteration that the literal path is allowed; beyond it, it samples.
constexpr double kLiteralWork = 4e7;

// The lens's depth rule for n entries on a fresh node.
int32_t depthRule(int64_t n) {
  // Worked through: n = 1000 gives 250, then 250 / 16 = 15 at level 2, then 15 / 64 = 0 at level
  // 3, so 3. n = 100000 and n = 1000000 both end at level 4. n = 16 stops at once with 4 per cell
  // and returns 1.
  int32_t level = 1;
  int64_t divisor = 4;
  // Each pass divides the already reduced count by a divisor that is itself four times larger, so
  // the count falls by 16, then 64, then 256, and the depth grows slowly with n.
  int64_t perCell = static_cast<int32_t>(n) / 4;
  if (perCell <= 4) return 1;
  do {
    divisor *= 4;
    perCell /= divisor;
    ++level;
  } while (perCell > 4);
  return level;
}

// Owns every buffer that lend points a node at, so a Scene must outlive each node that borrows
// from it.
struct Scene {
  std::vector<Vector64> points;
  std::vector<CPolygon> polygons;
  std::vector<UVWStruct> uvw;
  Matrix64 objMatrix;
  Matrix64 camMatrix;
  int islands = 0;
};

// A G × G layout of rectangular islands with gaps between them, each a grid of quads split into two
// triangles; quads per island in proportion to its area, about n triangles in all.
Scene makeScene(int64_t n) {
  // Seeded with n, so each size always yields the same layout from run to run.
  std::mt19937_64 rng(static_cast<uint64_t>(n));
  std::uniform_real_distribution<double> fill(0.7, 0.92), jitter(-1, 1);
  // The island grid grows with the size: 3 × 3 = 9 islands up to 1000 triangles, 4 × 4 = 16 up to
  // 100000, and 25 beyond.
  const int g = n <= 1000 ? 3 : n <= 100000 ? 4 : 5;
  const double slot = 1.0 / g;
  struct Island {
    double u0, v0, w, h;
  };
  std::vector<Island> islands;
  double area = 0;
  for (int gy = 0; gy < g; ++gy) {
    for (int gx = 0; gx < g; ++gx) {
      const double w = slot * fill(rng), h = slot * fill(rng);
      // The offset is (slot − w) / 2 scaled by a factor from 0.5 to 1.5, so it stays between a
      // quarter and three quarters of the spare room and the island never leaves its slot.
      const double u0 = gx * slot + (slot - w) / 2 * (1 + 0.5 * jitter(rng));
      const double v0 = gy * slot + (slot - h) / 2 * (1 + 0.5 * jitter(rng));
      islands.push_back({u0, v0, w, h});
      area += w * h;
    }
  }
  Scene s;
  s.islands = static_cast<int>(islands.size());
  int k = 0;
  for (const Island& is : islands) {
    // Quads go to islands by their share of the total area, so the triangle count comes out near
    // n.
    const double quads = static_cast<double>(n) / 2 * is.w * is.h / area;
    // Picks nx and ny so that nx × ny ≈ quads and the cells are close to square in UV. For
    // example, with n = 1000 and nine equal square islands, quads ≈ 55.6, nx = round(7.45) = 7 and
    // ny = round(7.94) = 8, giving 56 quads, or 112 triangles.
    const int nx = std::max(1, static_cast<int>(std::lround(std::sqrt(quads * is.w / is.h))));
    const int ny = std::max(1, static_cast<int>(std::lround(quads / nx)));
    // Indices in the polygons are global, so every island's local grid index is offset by the
    // number of points already emitted.
    const auto base = static_cast<int32_t>(s.points.size());
    std::vector<Vector64> uv;
    // Each island is a patch of a cylinder in world space.
    for (int j = 0; j <= ny; ++j) {
      for (int i = 0; i <= nx; ++i) {
        const double u = is.u0 + is.w * i / nx, v = is.v0 + is.h * j / ny;
        uv.push_back({u, v, 0});
        // The angle and the height both shift with the island number k, so islands land on
        // different parts of the cylinder rather than on top of one another.
        const double angle = 0.4 * k + u * 2.5;
        s.points.push_back({std::cos(angle) * 2, std::sin(angle) * 2, v * 4 - 2 + 0.1 * k});
      }
    }
    const auto at = [&](int i, int j) { return j * (nx + 1) + i; };
    for (int j = 0; j < ny; ++j) {
      for (int i = 0; i < nx; ++i) {
        const int a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
        for (const auto& t : {std::array<int, 3>{a, b, c}, std::array<int, 3>{a, c, d}}) {
          // Each triangle is stored as a four-corner polygon whose last corner repeats the third,
          // and its UVW entry repeats the third coordinate the same way, so polygon i and uvw i
          // always describe the same triangle.
          s.polygons.push_back({base + t[0], base + t[1], base + t[2], base + t[2]});
          const Vector64& c2 = uv[static_cast<size_t>(t[2])];
          s.uvw.push_back({uv[static_cast<size_t>(t[0])], uv[static_cast<size_t>(t[1])], c2, c2});
        }
      }
    }
    ++k;
  }
  // Only camMatrix's offset is set here, and aim reads only that offset, as the origin of every
  // ray.
  s.objMatrix = {{0.5, -1, 3}, {0.8, 0.6, 0}, {-0.6, 0.8, 0}, {0, 0, 1}};
  s.camMatrix.off = {7, -3, 12};
  return s;
}

const Scene& scene(int64_t n) {
  // Held in unique_ptrs inside a static map, so references returned to callers stay valid however
  // many sizes are added later; each scene is built once.
  static std::map<int64_t, std::unique_ptr<Scene>> cache;
  auto& slot = cache[n];
  if (!slot) slot = std::make_unique<Scene>(makeScene(n));
  return *slot;
}

// The node gets raw pointers into the scene's vectors rather than copies of them.
void lend(ZozevarareRavIrer& node, const Scene& s) {
  node.polygons = s.polygons.data();
  node.polygonCount = static_cast<Int32>(s.polygons.size());
  node.points = s.points.data();
  node.pointCount = static_cast<Int32>(s.points.size());
  node.uvwCount = static_cast<Int32>(s.uvw.size());
  node.bufferWidth = kImage;
  node.bufferHeight = kImage;
  node.objMatrix = s.objMatrix;
  node.camMatrix = s.camMatrix;
}

void fill(ZozevarareRavIrer& node, const Scene& s, int32_t level) {
  // Clearing first lets the same node be refilled on every iteration of prepare. Elements go in by
  // ascending index, which sets the order in which candidates come back from the tree.
  node.quadtree.clear();
  node.quadtree.setMaxLevel(level);
  for (Int32 i = 0; i < node.uvwCount; ++i)
    node.quadtree.insert(QuadtreeElement(i, s.uvw[static_cast<size_t>(i)]));
}

// Prepared nodes, kept for every benchmark that renders with them.
ZozevarareRavIrer& preparedNode(int64_t n, int32_t level) {
  // Keyed by size and depth, so the literal and production benchmarks at one depth share a node
  // that has been filled and prepared only once.
  static std::map<std::pair<int64_t, int32_t>, std::unique_ptr<ZozevarareRavIrer>> cache;
  auto& slot = cache[{n, level}];
  if (!slot) {
    slot = std::make_unique<ZozevarareRavIrer>();
    lend(*slot, scene(n));
    fill(*slot, scene(n), level);
    // Called only after the tree is full; prepare times this same call as the lookup build.
    slot->finishPreparation();
  }
  return *slot;
}

void setRay(Ray& ray, const Vector64& origin, const Vector64& direction) {
  ray.p = origin;
  ray.v = direction;
  // Every one of the three pp and vv entries receives the same origin and direction as p and v.
  for (int i = 0; i < 3; ++i) {
    ray.pp[i] = origin;
    ray.vv[i] = direction;
  }
}

void aim(Ray& ray, const ZozevarareRavIrer& node, const CPolygon& poly, double wa, double wb, double wc) {
  const Vector64 p1 = node.objMatrix * node.points[poly.a];
  const Vector64 p2 = node.objMatrix * node.points[poly.b];
  const Vector64 p3 = node.objMatrix * node.points[poly.c];
  // The grouping fixes the rounding order. renderTable counts a table ray as matching only when
  // its bytes equal the production ray's.
  const Vector64 s = (wa * p1 + wb * p2) + wc * p3;
  Vector64 direction = s - node.camMatrix.off;
  direction.Normalize();
  setRay(ray, node.camMatrix.off, direction);
}

// The algorithm as written: a new list per ray, the tree's candidates, the first that passes.
size_t literalRay(const ZozevarareRavIrer& node, Ray& ray, double x, double y) {
  // Resetting first means a pixel where no candidate passes still ends up with this fixed default
  // ray.
  setRay(ray, {0, 0, 0}, {0, 1, 0});
  // Dividing the pixel coordinates by the buffer size turns them into a UV point in the unit
  // square.
  const Vector64 p{x / node.bufferWidth, y / node.bufferHeight, 0};
  std::vector<QuadtreeElement> list;
  node.quadtree.retrieve(&list, p);
  for (const QuadtreeElement& e : list) {
    // Candidates whose polygon or point indices fall out of range are skipped instead of being
    // read.
    if (e.polygonIndex >= node.polygonCount) continue;
    const CPolygon& poly = node.polygons[e.polygonIndex];
    const auto valid = [&](Int32 k) { return k >= 0 && k < node.pointCount; };
    if (!valid(poly.a) || !valid(poly.b) || !valid(poly.c)) continue;
    double wa, wb, wc;
    barycentric(p, e.uvw.a, e.uvw.b, e.uvw.c, wa, wb, wc);
    // The pixel is inside the triangle when wa and wb lie in [0, 1] and their sum is at most 1.
    // The third weight then follows from the first two.
    if (wa >= 0 && wa <= 1 && wb >= 0 && wb <= 1 && wa + wb <= 1) {
      aim(ray, node, poly, wa, wb, wc);
      break;
    }
  }
  // Returns the length of the candidate list, whether or not a triangle was hit.
  return list.size();
}

// Pixel strides for the literal path: every pixel unless its candidate lists are too long for that.
struct Strides {
  int rows = 1, cols = 1;
  double candidatesPerRay = 0;
};

// Candidates of p: the size of the leaf that retrieve would copy, read without copying it.
size_t leafSize(const Quadtree& tree, Vector64 p) {
  const Quadtree* q = &tree;
  while (!q->getChildren().empty()) q = q->getChildren()[static_cast<size_t>(q->getIndexForInput(p))].get();
  return q->getObjects().size();
}

Strides literalStrides(const ZozevarareRavIrer& node) {
  size_t total = 0;
  int samples = 0;
  // Samples every 8th pixel in both directions, 128 × 128 = 16384 points, to estimate the mean
  // candidate count per ray.
  for (int y = 0; y < kImage; y += 8) {
    for (int x = 0; x < kImage; x += 8, ++samples) {
      total += leafSize(node.quadtree, {(x + 0.5) / kImage, (y + 0.5) / kImage, 0});
    }
  }
  Strides s;
  s.candidatesPerRay = static_cast<double>(total) / samples;
  // The ray budget per iteration. For example, 400 candidates per ray gives 1e5 rays. Rows then
  // double from 1 until 1024 / 16 × 1024 = 65536 fits, and cols stays at 1.
  const double rays = kLiteralWork / std::max(1.0, s.candidatesPerRay);
  while (static_cast<double>(kImage / s.rows) * (kImage / s.cols) > rays && s.rows < 64) s.rows *= 2;
  while (static_cast<double>(kImage / s.rows) * (kImage / s.cols) > rays && s.cols < 64) s.cols *= 2;
  return s;
}

// ---- Results gathered for the summary.

struct Figures {
  // Rays per second taken from the counters by SummaryReporter. A zero means the benchmark did not
  // run, and the summary shows it as "-".
  double literal = 0, literalDepth1 = 0, production = 0, productionDepth1 = 0, table = 0, tableWeights = 0;
  Strides literalStride, literalDepth1Stride;
  double fillMs = 0, fillAndLookupMs = 0;
  size_t triangles = 0, tableMismatches = 0;
  int islands = 0;
};
// Filled from two sides: the benchmark bodies write the strides and mismatch counts, and the
// reporter writes the rates and times after each run.
std::map<int64_t, Figures> figures;
// The key is the registered name, and the value is the size plus a member pointer into that size's
// Figures.
std::map<std::string, std::pair<int64_t, double Figures::*>> rateOf;  // benchmark name → where its rate goes
std::map<std::string, std::pair<int64_t, double Figures::*>> timeOf;  // benchmark name → where its ms go

void renderLiteral(benchmark::State& state, int64_t n, int32_t level, Strides Figures::*stride) {
  const ZozevarareRavIrer& node = preparedNode(n, level);
  const Strides s = literalStrides(node);
  // The stride member pointer lets the lens's depth and depth 1 keep their strides in separate
  // fields.
  figures[n].*stride = s;
  Ray ray;
  int64_t rays = 0;
  for (auto _ : state) {
    for (int y = 0; y < kImage; y += s.rows) {
      for (int x = 0; x < kImage; x += s.cols) {
        literalRay(node, ray, x + 0.5, y + 0.5);
        benchmark::DoNotOptimize(ray);
        // Counted per traced ray rather than per image, so the rate stays per ray when strides
        // skip pixels.
        ++rays;
      }
    }
  }
  state.counters["rays_per_s"] = benchmark::Counter(static_cast<double>(rays), benchmark::Counter::kIsRate);
  state.counters["candidates_per_ray"] = s.candidatesPerRay;
  state.counters["row_stride"] = s.rows;
  state.counters["col_stride"] = s.cols;
}

void renderProduction(benchmark::State& state, int64_t n, int32_t level) {
  ZozevarareRavIrer& node = preparedNode(n, level);
  Ray ray;
  int64_t rays = 0;
  for (auto _ : state) {
    for (int y = 0; y < kImage; ++y) {
      for (int x = 0; x < kImage; ++x) {
        node.CreateRay(&ray, x + 0.5, y + 0.5);
        benchmark::DoNotOptimize(ray);
      }
    }
    // Every pixel is traced, so the count rises by a whole image per iteration.
    rays += int64_t{kImage} * kImage;
  }
  state.counters["rays_per_s"] = benchmark::Counter(static_cast<double>(rays), benchmark::Counter::kIsRate);
}

// Winning triangle and weights per pixel centre, found once by rasterising the triangles in index order
// (the lowest index that passes wins, as in the scan).
struct Texel {
  // An index of −1 marks a pixel centre that no triangle covers.
  int32_t index = -1;
  double wa = 0, wb = 0, wc = 0;
};

std::vector<Texel> buildTable(const Scene& s) {
  std::vector<Texel> table(size_t{kImage} * kImage);
  for (size_t i = 0; i < s.uvw.size(); ++i) {
    const UVWStruct& t = s.uvw[i];
    const double u0 = std::min({t.a.x, t.b.x, t.c.x}), u1 = std::max({t.a.x, t.b.x, t.c.x});
    const double v0 = std::min({t.a.y, t.b.y, t.c.y}), v1 = std::max({t.a.y, t.b.y, t.c.y});
    // The pixel range is the bounding box in pixel-centre units widened by one pixel and clamped
    // to the image. For example, u0 = 0.25 gives floor(256 − 0.5) − 1 = 254.
    const int x0 = std::max(0, static_cast<int>(std::floor(u0 * kImage - 0.5)) - 1);
    const int x1 = std::min(kImage - 1, static_cast<int>(std::ceil(u1 * kImage - 0.5)) + 1);
    const int y0 = std::max(0, static_cast<int>(std::floor(v0 * kImage - 0.5)) - 1);
    const int y1 = std::min(kImage - 1, static_cast<int>(std::ceil(v1 * kImage - 0.5)) + 1);
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        Texel& texel = table[static_cast<size_t>(y) * kImage + static_cast<size_t>(x)];
        // A texel that is already set is never overwritten, so later triangles cannot replace
        // earlier ones.
        if (texel.index >= 0) continue;
        const Vector64 p{(x + 0.5) / kImage, (y + 0.5) / kImage, 0};
        double wa, wb, wc;
        barycentric(p, t.a, t.b, t.c, wa, wb, wc);
        // Uses the same inside test as literalRay, so the table and the scan accept the same
        // points.
        if (wa >= 0 && wa <= 1 && wb >= 0 && wb <= 1 && wa + wb <= 1)
          texel = {static_cast<int32_t>(i), wa, wb, wc};
      }
    }
  }
  return table;
}

// withWeights: the table also holds each texel's weights, so a ray costs only its aiming. Without,
// it holds the triangle id alone, as a baked id map would, and each sample still forms its UV point
// and weighs it in that triangle exactly as the lens does: the ceiling for a lookup of any kind.
void renderTable(benchmark::State& state, int64_t n, bool withWeights) {
  // Uses the node at the lens's depth, the one CreateRay is checked against below.
  ZozevarareRavIrer& node = preparedNode(n, depthRule(n));
  const Scene& s = scene(n);
  // Built outside the timed loop, so only tracing is measured.
  const std::vector<Texel> table = buildTable(s);
  const auto trace = [&](Ray& ray, int x, int y, const Texel& t) {
    if (t.index < 0) {
      // An empty texel gets the same default ray as literalRay.
      setRay(ray, {0, 0, 0}, {0, 1, 0});
    } else if (withWeights) {
      aim(ray, node, node.polygons[t.index], t.wa, t.wb, t.wc);
    } else {
      const Vector64 p{(x + 0.5) / node.bufferWidth, (y + 0.5) / node.bufferHeight, 0};
      const UVWStruct& uvw = s.uvw[static_cast<size_t>(t.index)];
      double wa, wb, wc;
      barycentric(p, uvw.a, uvw.b, uvw.c, wa, wb, wc);
      aim(ray, node, node.polygons[t.index], wa, wb, wc);
    }
  };
  // The table stands in for the lens only if it gives the lens's rays.
  size_t mismatches = 0;
  Ray ray, want;
  for (int y = 0; y < kImage; ++y) {
    for (int x = 0; x < kImage; ++x) {
      // Every pixel is checked once, untimed, before measuring begins.
      trace(ray, x, y, table[static_cast<size_t>(y) * kImage + static_cast<size_t>(x)]);
      node.CreateRay(&want, x + 0.5, y + 0.5);
      mismatches += std::memcmp(&ray, &want, sizeof ray) != 0;
    }
  }
  // Both table variants and every call of this function add to the same total.
  figures[n].tableMismatches += mismatches;

  int64_t rays = 0;
  for (auto _ : state) {
    for (int y = 0; y < kImage; ++y) {
      for (int x = 0; x < kImage; ++x) {
        trace(ray, x, y, table[static_cast<size_t>(y) * kImage + static_cast<size_t>(x)]);
        benchmark::DoNotOptimize(ray);
      }
    }
    rays += int64_t{kImage} * kImage;
  }
  state.counters["rays_per_s"] = benchmark::Counter(static_cast<double>(rays), benchmark::Counter::kIsRate);
  state.counters["table_mismatches"] = static_cast<double>(mismatches);
}

void prepare(benchmark::State& state, int64_t n, bool withLookup) {
  const Scene& s = scene(n);
  // A fresh local node, borrowed from the cached scene, so what is timed is filling, plus the
  // lookup build when asked for, and never scene construction.
  ZozevarareRavIrer node;
  lend(node, s);
  for (auto _ : state) {
    // Each iteration refills from empty because fill clears first.
    fill(node, s, depthRule(n));
    if (withLookup) node.finishPreparation();
    benchmark::ClobberMemory();
  }
  state.counters["triangles"] = static_cast<double>(s.uvw.size());
}

// ---- Registration and the summary.

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal: the summary is meant to be kept in logs.
  SummaryReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

  // Prints as usual first, then copies the figures out of the plain iteration runs. Aggregates and
  // failed runs are skipped, and a later run of the same name overwrites an earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // For benchmarks registered by name this is the full registered name, such as
      // "literal/n:1000/depth:3", which is the key in rateOf and timeOf.
      const std::string& name = run.run_name.function_name;
      if (auto it = rateOf.find(name); it != rateOf.end()) {
        const auto counter = run.counters.find("rays_per_s");
        if (counter != run.counters.end())
          figures[it->second.first].*(it->second.second) = counter->second.value;
      }
      if (auto it = timeOf.find(name); it != timeOf.end()) {
        // Per iteration, in milliseconds whatever the display unit.
        const double ms = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
        figures[it->second.first].*(it->second.second) = ms;
      }
    }
  }
};

// Must run after benchmark::Initialize and before RunSpecifiedBenchmarks, so that command-line
// filters apply to these benchmarks.
void registerAll() {
  for (int64_t n : kSizes) {
    const std::string size = std::to_string(n);
    const int32_t rule = depthRule(n);
    // Captures by reference, but it is used only while registerAll runs. The benchmark lambdas
    // passed to it capture n and rule by value because they run later.
    const auto addRate = [&](const std::string& name, double Figures::*field, auto fn) {
      auto* b = benchmark::RegisterBenchmark(name.c_str(), fn);
      // Each benchmark runs for at least half a second.
      b->Unit(benchmark::kMillisecond)->MinTime(0.5);
      rateOf[name] = {n, field};
    };
    addRate("literal/n:" + size + "/depth:" + std::to_string(rule), &Figures::literal,
            [n, rule](benchmark::State& s) { renderLiteral(s, n, rule, &Figures::literalStride); });
    addRate("literal/n:" + size + "/depth:1", &Figures::literalDepth1,
            [n](benchmark::State& s) { renderLiteral(s, n, 1, &Figures::literalDepth1Stride); });
    addRate("production/n:" + size + "/depth:" + std::to_string(rule), &Figures::production,
            [n, rule](benchmark::State& s) { renderProduction(s, n, rule); });
    addRate("production/n:" + size + "/depth:1", &Figures::productionDepth1,
            [n](benchmark::State& s) { renderProduction(s, n, 1); });
    addRate("table/n:" + size, &Figures::table, [n](benchmark::State& s) { renderTable(s, n, false); });
    addRate("table_weights/n:" + size, &Figures::tableWeights, [n](benchmark::State& s) { renderTable(s, n, true); });
    const auto addTime = [&](const std::string& name, double Figures::*field, auto fn) {
      auto* b = benchmark::RegisterBenchmark(name.c_str(), fn);
      b->Unit(benchmark::kMillisecond)->MinTime(0.5);
      timeOf[name] = {n, field};
    };
    addTime("prepare_fill/n:" + size, &Figures::fillMs, [n](benchmark::State& s) { prepare(s, n, false); });
    addTime("prepare_fill_lookup/n:" + size, &Figures::fillAndLookupMs,
            [n](benchmark::State& s) { prepare(s, n, true); });
  }
}

// For example, 2345678 prints as "2.35M", 12340 as "12.3k", and a rate at or below zero as "-".
std::string rate(double r) {
  char buf[32];
  if (r <= 0) return "-";
  if (r >= 1e6)
    std::snprintf(buf, sizeof buf, "%.2fM", r / 1e6);
  else if (r >= 1e3)
    std::snprintf(buf, sizeof buf, "%.1fk", r / 1e3);
  else
    std::snprintf(buf, sizeof buf, "%.0f", r);
  return buf;
}

// For example, 30e6 over 10e6 prints as "3.0x". A missing operand gives "-" rather than a division
// by zero.
std::string ratio(double a, double b) {
  char buf[32];
  if (a <= 0 || b <= 0) return "-";
  std::snprintf(buf, sizeof buf, "%.1fx", a / b);
  return buf;
}

void printSummary() {
  std::printf("\nRays per second, one thread, %d x %d pixel centres (x + 0.5, y + 0.5)\n", kImage, kImage);
  std::printf("%-9s %-9s %-5s %-11s %-11s %-11s %-11s %-11s %-11s %-15s %-15s %-13s\n", "triangles",
              "islands", "depth", "literal", "production", "lit depth1", "prod depth1", "table ids",
              "table+wts", "prod slowdown", "prod1 slowdown", "prod speedup");
  for (const auto& [n, f] : figures) {
    // Sizes where neither the literal nor the production benchmark ran are left out of the table.
    if (f.production <= 0 && f.literal <= 0) continue;
    // The scene is looked up through the cache, so it is rebuilt here only if no benchmark for
    // this size has run yet.
    const Scene& s = scene(n);
    std::printf("%-9zu %-9d %-5d %-11s %-11s %-11s %-11s %-11s %-11s %-15s %-15s %-13s\n", s.uvw.size(),
                s.islands, depthRule(n), rate(f.literal).c_str(), rate(f.production).c_str(),
                rate(f.literalDepth1).c_str(), rate(f.productionDepth1).c_str(), rate(f.table).c_str(),
                rate(f.tableWeights).c_str(), ratio(f.table, f.production).c_str(),
                ratio(f.table, f.productionDepth1).c_str(), ratio(f.production, f.literal).c_str());
  }
  std::printf(
      "table ids: a per-texel table of winning triangle ids; each sample still forms its UV point and\n"
      "weights. table+wts: the table also holds the weights, so a ray costs only its aiming.\n"
      "slowdown: table ids rate / production rate (at the lens's depth, and at depth 1); speedup: production\n"
      "rate / literal rate at the lens's depth. Literal rates are per ray over a sampled subset of the\n"
      "pixels where its candidate lists are long:\n");
  // Lists the strides that renderLiteral stored, so readers can see how thinly each literal rate
  // was sampled.
  for (const auto& [n, f] : figures) {
    if (f.literal <= 0 && f.literalDepth1 <= 0) continue;
    std::printf(
        "  n=%-8lld depth %d: %.0f candidates/ray, every %d. row, every %d. column; depth 1: %.0f "
        "candidates/ray, every %d. row, every %d. column\n",
        static_cast<long long>(n), depthRule(n), f.literalStride.candidatesPerRay, f.literalStride.rows,
        f.literalStride.cols, f.literalDepth1Stride.candidatesPerRay, f.literalDepth1Stride.rows,
        f.literalDepth1Stride.cols);
  }
  std::printf("\nTable pixels whose ray differs from the production ray:");
  for (const auto& [n, f] : figures) {
    if (f.table > 0) std::printf("  n=%lld: %zu", static_cast<long long>(n), f.tableMismatches);
  }
  // Compares the fill alone with fill plus finishPreparation, both taken as milliseconds per
  // iteration from CPU time.
  std::printf("\n\nPreparation at the lens's depth (ms per preparation)\n");
  std::printf("%-9s %-5s %-12s %-20s %-8s\n", "triangles", "depth", "tree fill", "fill + lookup build",
              "ratio");
  for (const auto& [n, f] : figures) {
    if (f.fillMs <= 0 && f.fillAndLookupMs <= 0) continue;
    std::printf("%-9zu %-5d %-12.2f %-20.2f %-8s\n", scene(n).uvw.size(), depthRule(n), f.fillMs,
                f.fillAndLookupMs, ratio(f.fillAndLookupMs, f.fillMs).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the harness's own flags. Anything left is unrecognized and ends the run
  // with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerAll();
  // The reporter has to run for the figures to be filled before printSummary reads them.
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Printed only after every selected benchmark has finished, so the table covers all of them.
  printSummary();
  benchmark::Shutdown();
  return 0;
}
