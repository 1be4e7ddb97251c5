// Time of the split scan over a built level histogram, with and without a
// monotone constraint on every candidate (the monotone test runs once per
// triple that passes the gain checks).
//
//   bench_split_scan [level=3] [n_axes=40] [n_bins=255] [reps=200]
//
// Runs on a one-thread pool. Reports the best and mean time per scan and per
// evaluated triple.

#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/engine/split/scan.hpp"

using norva::bench::arg;
using norva::bench::Rng;

int main(int argc, char** argv) {
  namespace split = norva::engine::split;
  const std::size_t level = std::min<std::size_t>(arg(argc, argv, 1, 3), 7);
  const std::size_t n_axes = std::max<std::size_t>(arg(argc, argv, 2, 40), 1);
  const std::size_t n_bins = std::clamp<std::size_t>(arg(argc, argv, 3, 255), 2, 256);
  const std::size_t reps = std::max<std::size_t>(arg(argc, argv, 4, 200), 1);
  const std::size_t n_leaves = std::size_t{1} << level;

  // A gradient trend along every axis, so that many triples pass the gain
  // checks and reach the monotone test.
  Rng rng{11};
  auto hist = norva::engine::hist::Hist::try_zeros(n_leaves, n_axes, n_bins);
  if (!hist.ok()) return 1;
  for (std::size_t k = 0; k < n_leaves; ++k) {
    for (std::size_t a = 0; a < n_axes; ++a) {
      for (std::size_t b = 0; b < n_bins; ++b) {
        const std::size_t c = (k * n_axes + a) * n_bins + b;
        hist->h[c] = 1.0 + 4.0 * rng.unit();
        hist->g[c] = hist->h[c] * (static_cast<double>(b) / static_cast<double>(n_bins) - 0.5 + 0.2 * rng.unit());
        hist->count[c] = 3;
        hist->wsum[c] = 3.0;
      }
    }
  }
  std::vector<std::uint32_t> axes(n_axes);
  std::vector<std::size_t> data_bins(n_axes, n_bins - 1);
  for (std::size_t a = 0; a < n_axes; ++a) axes[a] = static_cast<std::uint32_t>(a);
  split::GrowParams params;
  params.lambda = 1.0;
  params.learning_rate = 0.1;
  params.max_depth = 6;

  std::vector<std::uint8_t> signs(n_axes, 0);
  split::MonotoneContext mono;
  mono.candidate_signs = signs;
  for (std::size_t l = 0; l < level; ++l) {
    mono.level_signs[l] = 255;
    mono.splits[l] = norva::engine::Split{static_cast<std::uint32_t>(n_axes + l), 1, false};
  }
  mono.parent_reach = split::monotone_reachable(std::span<const norva::engine::Split>(mono.splits.data(), level));

  tbb::task_arena arena(1);
  const double triples = static_cast<double>(n_axes) * (2.0 * static_cast<double>(n_bins - 1) - 1.0);
  for (const bool monotone : {false, true}) {
    double best = 1e300;
    double total = 0.0;
    for (std::size_t r = 0; r <= reps; ++r) {
      norva::Result<std::optional<split::ScoredCandidate>> res = norva::NrError::internal("not run");
      const auto t0 = std::chrono::steady_clock::now();
      arena.execute([&] {
        res = split::best_level_split_scored(*hist, axes, data_bins, params, {}, {}, monotone ? &mono : nullptr,
                                             level, std::nullopt);
      });
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!res.ok()) {
        std::fprintf(stderr, "%s\n", res.error().display().c_str());
        return 1;
      }
      if (r == 0) continue;  // warm-up
      best = std::min(best, s);
      total += s;
    }
    std::printf("%-9s leaves=%zu axes=%zu bins=%zu  mean %.3f ms/scan  best %.3f ms/scan  %.2f ns/triple\n",
                monotone ? "monotone" : "plain", n_leaves, n_axes, n_bins, total * 1e3 / static_cast<double>(reps),
                best * 1e3, best * 1e9 / triples);
  }
  return 0;
}
