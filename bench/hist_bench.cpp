// Throughput of level histogram building alone, in row × axis updates per
// second per core (each update adds one row's g, h and count to one cell).
//
//   bench_hist [n_rows=1000000] [n_axes=20] [n_bins=255] [threads=1] [reps=7] [weights=0]
//
// For every level of a depth-6 tree (1 to 32 leaves) it builds the histogram
// of every row, and of the smaller children's rows (every other row, as the
// subtraction path does), and prints the best and median time of `reps` builds
// after a warm-up. Leaves are assigned from random bits, so their rows are
// interleaved as after real splits.

#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/engine/hist/hist.hpp"

using norva::bench::arg;
using norva::bench::Rng;

int main(int argc, char** argv) {
  const std::size_t n_rows = arg(argc, argv, 1, 1000000);
  const std::size_t n_axes = arg(argc, argv, 2, 20);
  const unsigned n_bins = static_cast<unsigned>(std::clamp<std::size_t>(arg(argc, argv, 3, 255), 2, 255));
  const int threads = static_cast<int>(std::max<std::size_t>(arg(argc, argv, 4, 1), 1));
  const std::size_t reps = std::max<std::size_t>(arg(argc, argv, 5, 7), 1);
  const bool weighted = arg(argc, argv, 6, 0) != 0;

  Rng rng{11};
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
  norva::loss::GradHess gh;
  gh.g.resize(n_rows);
  gh.h.resize(n_rows);
  std::vector<float> w(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    gh.g[r] = rng.unit_f32() - 0.5f;
    gh.h[r] = 0.5f + rng.unit_f32();
    w[r] = 0.5f + rng.unit_f32();
  }
  std::vector<std::uint8_t> leaf_bits(n_rows);
  for (auto& b : leaf_bits) b = static_cast<std::uint8_t>(rng.next());
  std::vector<std::uint32_t> all(n_rows);
  std::vector<std::uint32_t> half;
  for (std::size_t r = 0; r < n_rows; ++r) {
    all[r] = static_cast<std::uint32_t>(r);
    if (r % 2 == 0) half.push_back(static_cast<std::uint32_t>(r));
  }
  std::vector<std::uint32_t> axes(n_axes);
  for (std::size_t a = 0; a < n_axes; ++a) axes[a] = static_cast<std::uint32_t>(a);

  std::printf("rows=%zu axes=%zu bins=%u threads=%d weights=%d\n", n_rows, n_axes, n_bins, threads, weighted ? 1 : 0);
  std::printf("%-6s %-8s %10s %10s %14s\n", "leaves", "rows", "best ms", "median ms", "upd/s/core");
  tbb::task_arena arena(threads);
  int status = 0;
  arena.execute([&] {
    norva::engine::hist::HistPool pool;
    for (std::size_t level = 0; level < 6; ++level) {
      const std::size_t n_leaves = std::size_t{1} << level;
      std::vector<std::uint8_t> leaf_map(n_rows);
      for (std::size_t r = 0; r < n_rows; ++r) leaf_map[r] = static_cast<std::uint8_t>(leaf_bits[r] & (n_leaves - 1));
      for (const auto* rows : {&all, &half}) {
        std::vector<double> times;
        for (std::size_t i = 0; i <= reps; ++i) {
          const auto t0 = std::chrono::steady_clock::now();
          auto h = norva::engine::hist::build_histogram(x, gh, *rows, leaf_map, n_leaves, axes, w, !weighted, &pool);
          const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          if (!h.ok()) {
            std::fprintf(stderr, "%s\n", h.error().display().c_str());
            status = 1;
            return;
          }
          pool.give(std::move(*h));
          if (i > 0) times.push_back(s);
        }
        std::sort(times.begin(), times.end());
        const double best = times.front();
        const double median = times[times.size() / 2];
        const double updates = static_cast<double>(rows->size()) * static_cast<double>(n_axes);
        std::printf("%-6zu %-8s %10.3f %10.3f %14.3e\n", n_leaves, rows == &all ? "all" : "half", best * 1e3,
                    median * 1e3, updates / best / threads);
      }
    }
  });
  return status;
}
