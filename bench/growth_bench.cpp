// Time to grow one oblivious tree: histograms, split scans and leaf values on
// a column-major u8 matrix, as one boosting round does it.
//
//   bench_growth [n_rows=1000000] [n_axes=20] [n_bins=255] [depth=6] [threads=1] [trees=5] [quantized=0]
//
// Grows `trees` trees after one warm-up tree, all from one histogram pool as
// the boosting loop does, and reports the mean and best time per tree.

#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/engine/hist/hist.hpp"
#include "core/engine/split/grow.hpp"

using norva::bench::arg;
using norva::bench::Rng;

int main(int argc, char** argv) {
  const std::size_t n_rows = arg(argc, argv, 1, 1000000);
  const std::size_t n_axes = arg(argc, argv, 2, 20);
  const unsigned n_bins = static_cast<unsigned>(std::clamp<std::size_t>(arg(argc, argv, 3, 255), 2, 255));
  const unsigned depth = static_cast<unsigned>(arg(argc, argv, 4, 6));
  const int threads = static_cast<int>(std::max<std::size_t>(arg(argc, argv, 5, 1), 1));
  const std::size_t trees = std::max<std::size_t>(arg(argc, argv, 6, 5), 1);
  const bool quantized = arg(argc, argv, 7, 0) != 0;

  // Bins uniform over the data bins, one value in ten missing.
  Rng rng{7};
  norva::data::BinnedMatrix x;
  x.n_rows = static_cast<std::uint32_t>(n_rows);
  for (std::size_t a = 0; a < n_axes; ++a) {
    norva::data::BorderGrid g;
    g.n_bins = static_cast<std::uint16_t>(n_bins);
    for (unsigned k = 0; k + 2 < n_bins; ++k) g.borders.push_back(static_cast<float>(k));
    x.grids.push_back(g);
    x.provenance.push_back({norva::FeatureId{static_cast<std::uint32_t>(a)}, norva::AxisKind::numeric()});
    std::vector<std::uint8_t> col(n_rows);
    for (auto& b : col) b = rng.below(10) == 0 ? 0 : static_cast<std::uint8_t>(1 + rng.below(n_bins - 1));
    x.columns.push_back(std::move(col));
  }

  // Squared-error gradients at a zero score of a target that depends on the
  // first axes, so every level finds a split.
  norva::loss::GradHess gh;
  gh.g.resize(n_rows);
  gh.h.assign(n_rows, 1.0f);
  for (std::size_t r = 0; r < n_rows; ++r) {
    float y = rng.unit_f32() - 0.5f;
    for (std::size_t a = 0; a < std::min<std::size_t>(n_axes, 8); ++a) {
      y += static_cast<float>(x.columns[a][r] <= n_bins / 2) / static_cast<float>(a + 1);
    }
    gh.g[r] = -y;
  }
  std::vector<std::uint32_t> rows(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) rows[r] = static_cast<std::uint32_t>(r);
  std::vector<std::uint32_t> axes(n_axes);
  for (std::size_t a = 0; a < n_axes; ++a) axes[a] = static_cast<std::uint32_t>(a);

  norva::engine::split::GrowParams params;
  params.max_depth = static_cast<std::uint8_t>(depth);
  params.lambda = 1.0;
  params.learning_rate = 0.1;
  params.quantized_histograms = quantized;

  tbb::task_arena arena(threads);
  norva::engine::hist::HistPool pool;
  double total = 0.0;
  double best = 1e300;
  unsigned grown_depth = 0;
  for (std::size_t t = 0; t <= trees; ++t) {
    params.round = static_cast<std::uint32_t>(t);
    const auto t0 = std::chrono::steady_clock::now();
    norva::Result<std::optional<norva::engine::split::GrowResult>> res = norva::NrError::internal("not run");
    arena.execute([&] {
      res = norva::engine::split::grow_oblivious_tree_with_leaf_map(x, gh, rows, axes, params, {}, {}, &pool);
    });
    const auto t1 = std::chrono::steady_clock::now();
    if (!res.ok()) {
      std::fprintf(stderr, "%s\n", res.error().display().c_str());
      return 1;
    }
    if (!res->has_value()) {
      std::fprintf(stderr, "no split at the root\n");
      return 1;
    }
    grown_depth = (*res)->tree.depth;
    if (t == 0) continue;  // warm-up
    const double s = std::chrono::duration<double>(t1 - t0).count();
    total += s;
    best = std::min(best, s);
  }
  std::printf("rows=%zu axes=%zu bins=%u depth=%u (grown %u) threads=%d trees=%zu %s\n", n_rows, n_axes, n_bins,
              depth, grown_depth, threads, trees, quantized ? "quantized" : "full");
  std::printf("mean %.1f ms/tree  best %.1f ms/tree  %.2f ns/row/level\n", total * 1e3 / static_cast<double>(trees),
              best * 1e3, best * 1e9 / (static_cast<double>(n_rows) * grown_depth));
  return 0;
}
