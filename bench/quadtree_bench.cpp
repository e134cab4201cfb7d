// Quadtree fill and point lookup on UV layouts the lens meets: a dense grid of small triangles over
// the unit square, and the same grid with about 1% of the triangles replaced by large ones that
// straddle many cells. The depth limit is the one the lens chooses for the triangle count.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "Quadtree.h"
#include "QuadtreeElement.h"
#include "c4d_types.h"

namespace {

// The lens's depth rule for n polygons at capacity 4 (the reduced count shrinks by 4, 16, 64, ...).
int32_t lensDepth(int64_t n) {
  int32_t level = 1;
  int32_t divisor = 4;
  int64_t objectsPerCell = static_cast<int32_t>(n) / 4;
  while (objectsPerCell > 4) {
    divisor *= 4;
    objectsPerCell /= divisor;
    ++level;
  }
  return level;
}

UVWStruct tri(double ax, double ay, double bx, double by, double cx, double cy) {
  UVWStruct u{};
  u.a = {ax, ay, 0};
  u.b = {bx, by, 0};
  u.c = {cx, cy, 0};
  u.d = u.c;
  return u;
}

// n triangles in index order: a k x k grid of quads, each split along its diagonal, row by row.
// With `withLarge`, every 100th triangle is instead a large one somewhere in the square.
std::vector<QuadtreeElement> uvLayout(int64_t n, bool withLarge) {
  const int64_t k = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(n) / 2)));
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> where(0.0, 0.7), size(0.15, 0.3);
  std::vector<QuadtreeElement> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const int32_t index = static_cast<int32_t>(i);
    if (withLarge && i % 100 == 99) {
      const double x = where(rng), y = where(rng), s = size(rng);
      out.emplace_back(index, tri(x, y, x + s, y, x, y + s));
      continue;
    }
    const int64_t quad = i / 2;
    const double x0 = static_cast<double>(quad % k) / static_cast<double>(k);
    const double y0 = static_cast<double>(quad / k) / static_cast<double>(k);
    const double x1 = static_cast<double>(quad % k + 1) / static_cast<double>(k);
    const double y1 = static_cast<double>(quad / k + 1) / static_cast<double>(k);
    out.emplace_back(index, i % 2 == 0 ? tri(x0, y0, x1, y0, x0, y1) : tri(x1, y0, x1, y1, x0, y1));
  }
  return out;
}

struct TreeStats {
  int64_t nodes = 0;
  int64_t copies = 0;
  int64_t bytes = 0;
};

// What the tree holds on the heap, near enough: every node, its element buffer (inner nodes keep the
// capacity they had before handing down) and its child-pointer buffer.
void walk(const Quadtree& node, TreeStats* s) {
  ++s->nodes;
  s->copies += static_cast<int64_t>(node.getObjects().size());
  s->bytes += static_cast<int64_t>(sizeof(Quadtree) + node.getObjects().capacity() * sizeof(QuadtreeElement) +
                                   node.getChildren().capacity() * sizeof(std::unique_ptr<Quadtree>));
  for (const auto& child : node.getChildren()) walk(*child, s);
}

std::unique_ptr<Quadtree> build(const std::vector<QuadtreeElement>& elements, int32_t maxLevel) {
  auto tree = std::make_unique<Quadtree>(0, 0.0f, 0.0f, 1.0f, 1.0f);
  tree->setMaxLevel(maxLevel);
  for (const QuadtreeElement& e : elements) tree->insert(e);
  return tree;
}

void reportShape(benchmark::State& state, const Quadtree& tree, int64_t n) {
  TreeStats s;
  walk(tree, &s);
  std::vector<QuadtreeElement> everything;
  tree.retrieveAll(&everything);
  state.counters["depth"] = tree.getMaxLevel();
  state.counters["nodes"] = static_cast<double>(s.nodes);
  state.counters["copies/tri"] = static_cast<double>(everything.size()) / static_cast<double>(n);
  state.counters["bytes"] = static_cast<double>(s.bytes);
}

// args: triangle count, 1 for the variant with large triangles.
void BM_Fill(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::vector<QuadtreeElement> elements = uvLayout(n, state.range(1) != 0);
  const int32_t depth = lensDepth(n);
  std::unique_ptr<Quadtree> tree;
  for (auto _ : state) {
    state.PauseTiming();
    tree = std::make_unique<Quadtree>(0, 0.0f, 0.0f, 1.0f, 1.0f);  // the previous tree dies untimed
    tree->setMaxLevel(depth);
    state.ResumeTiming();
    for (const QuadtreeElement& e : elements) tree->insert(e);
    benchmark::DoNotOptimize(tree.get());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["t/insert"] = benchmark::Counter(static_cast<double>(n),
                                                  benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  reportShape(state, *tree, n);
}

// One query per iteration at a random point of the unit square, one result list reused throughout.
void BM_Retrieve(benchmark::State& state) {
  const int64_t n = state.range(0);
  const bool withLarge = state.range(1) != 0;
  // The tree for the current arguments is kept across the harness's repeated calls; one at a time.
  static std::unique_ptr<Quadtree> tree;
  static int64_t builtN = -1;
  static bool builtLarge = false;
  if (!tree || builtN != n || builtLarge != withLarge) {
    tree.reset();
    tree = build(uvLayout(n, withLarge), lensDepth(n));
    builtN = n;
    builtLarge = withLarge;
  }

  constexpr size_t kPoints = 1 << 14;
  std::vector<Vector64> points(kPoints);
  std::mt19937_64 rng(777);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (Vector64& p : points) p = {unit(rng), unit(rng), 0};

  std::vector<QuadtreeElement> out;
  size_t next = 0;
  int64_t candidates = 0;
  for (auto _ : state) {
    out.clear();
    tree->retrieve(&out, points[next]);
    next = (next + 1) & (kPoints - 1);
    candidates += static_cast<int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["candidates"] =
      state.iterations() ? static_cast<double>(candidates) / static_cast<double>(state.iterations()) : 0.0;
  state.counters["depth"] = tree->getMaxLevel();
}

void layouts(benchmark::internal::Benchmark* b, std::initializer_list<int64_t> counts) {
  b->ArgNames({"n", "large"});
  for (int64_t large : {0, 1})
    for (int64_t n : counts) b->Args({n, large});
}

}  // namespace

BENCHMARK(BM_Fill)->Apply([](benchmark::internal::Benchmark* b) { layouts(b, {1000, 10000, 100000}); })->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fill)
    ->Apply([](benchmark::internal::Benchmark* b) { layouts(b, {1000000}); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_Retrieve)->Apply([](benchmark::internal::Benchmark* b) { layouts(b, {1000, 10000, 100000, 1000000}); });
