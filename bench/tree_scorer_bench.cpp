// Throughput of the compiled tree scorer: rows per second per core for a
// model of oblivious trees on a column-major u8 matrix.
//
//   bench_tree_scorer [n_trees=1000] [depth=6] [n_rows=1000000] [n_axes=50] [threads=1] [repeats=5]
//
// Reports the best of `repeats` timed runs of Model::score_trees_prevalidated
// after one warm-up run.

#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/engine/mod/model.hpp"

using norva::bench::arg;
using norva::bench::Rng;
using norva::engine::Model;

// Builds a random model and matrix from fixed seeds. It times scoring repeats + 1 times inside an
// arena of the requested width and ignores the first run. It prints the best time together with
// rates per row, per thread and per row-tree pair.
int main(int argc, char** argv) {
  const std::size_t n_trees = arg(argc, argv, 1, 1000);
  const std::size_t depth_arg = arg(argc, argv, 2, 6);
  const std::size_t n_rows = arg(argc, argv, 3, 1000000);
  const std::size_t n_axes = arg(argc, argv, 4, 50);
  const std::size_t threads_arg = arg(argc, argv, 5, 1);
  const std::size_t repeats_arg = arg(argc, argv, 6, 5);
  // depth is checked against engine::kMaxDepth. n_rows must fit the u32 row count stored at
  // x.n_rows. The thread and repeat caps keep the int casts below in range.
  if (depth_arg < 1 || depth_arg > norva::engine::kMaxDepth || n_rows > UINT32_MAX || n_axes == 0 ||
      threads_arg < 1 || threads_arg > 4096 || repeats_arg < 1 || repeats_arg > 1000) {
    std::fprintf(stderr,
                 "usage: bench_tree_scorer [n_trees] [depth 1..8] [n_rows <= 4294967295] [n_axes >= 1] "
                 "[threads 1..4096] [repeats 1..1000]\n");
    return 2;
  }
  const unsigned depth = static_cast<unsigned>(depth_arg);
  const int threads = static_cast<int>(threads_arg);
  const int repeats = static_cast<int>(repeats_arg);
  // Every bin byte is drawn with rng.below(64), so column values lie in 0..63.
  const unsigned n_bins = 64;

  Rng rng{42};
  Model model;
  model.f0 = 0.5f;
  norva::data::BinnedMatrix x;
  x.n_rows = static_cast<std::uint32_t>(n_rows);
  for (std::size_t a = 0; a < n_axes; ++a) {
    norva::data::BorderGrid g;
    g.n_bins = static_cast<std::uint16_t>(n_bins);
    // k runs from 0 to 61, giving 62 borders for a declared 64 bins.
    for (unsigned k = 0; k + 2 < n_bins; ++k) g.borders.push_back(static_cast<float>(k));
    model.grids.push_back(g);
    model.provenance.push_back({norva::FeatureId{static_cast<std::uint32_t>(a)}, norva::AxisKind::numeric()});
    std::vector<std::uint8_t> col(n_rows);
    for (auto& b : col) b = static_cast<std::uint8_t>(rng.below(n_bins));
    x.columns.push_back(std::move(col));
  }
  // The matrix gets the model's own grids and provenance, copied after the loop, so both describe
  // the same axes in the same order.
  x.grids = model.grids;
  x.provenance = model.provenance;
  for (std::size_t t = 0; t < n_trees; ++t) {
    std::vector<norva::engine::Split> splits;
    for (unsigned l = 0; l < depth; ++l) {
      // Each level draws an axis uniformly from n_axes and a bin uniformly from 0..63. The flag
      // comes from the low bit of a raw draw.
      splits.push_back({static_cast<std::uint32_t>(rng.below(n_axes)), static_cast<std::uint8_t>(rng.below(n_bins)),
                        (rng.next() & 1) != 0});
    }
    // The leaf count comes from ObliviousTree::leaf_slots. Values are centred by subtracting 0.5
    // from unit_f32.
    std::vector<float> leaves(norva::engine::ObliviousTree::leaf_slots(depth));
    for (float& v : leaves) v = rng.unit_f32() - 0.5f;
    // try_new checks the splits against the provenance. A rejected tree ends the run with exit
    // code 1 before any timing starts.
    auto tree = norva::engine::ObliviousTree::try_new(std::move(splits), std::move(leaves), model.provenance);
    if (!tree.ok()) {
      std::fprintf(stderr, "%s\n", tree.error().display().c_str());
      return 1;
    }
    model.trees.push_back({0.1f, std::move(*tree)});
  }
  // Records the schema version this model needs before it is scored.
  model.schema_version = model.required_schema_version();

  std::vector<float> out(n_rows);
  // Scoring runs inside this arena, so its parallelism is limited to the requested thread count.
  tbb::task_arena arena(threads);
  double best = 1e300;
  // Worked example: repeats = 5 gives six runs, with rep 0 as the warm-up and the best taken over
  // reps 1 to 5.
  for (int rep = 0; rep <= repeats; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    norva::Status s;
    // out is overwritten by every run, so only the last run's scores remain afterwards.
    arena.execute([&] { s = model.score_trees_prevalidated(x, std::nullopt, out); });
    const auto t1 = std::chrono::steady_clock::now();
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.error().display().c_str());
      return 1;
    }
    // best starts at 1e300, so the first timed run always replaces it.
    if (rep > 0) best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  double checksum = 0.0;
  // The sum of the last run's scores is printed with the timings, so a change in what scoring
  // computes shows up in the output.
  for (float v : out) checksum += v;
  const double rows_per_s = static_cast<double>(n_rows) / best;
  std::printf("trees=%zu depth=%u rows=%zu axes=%zu threads=%d\n", n_trees, depth, n_rows, n_axes, threads);
  // ns/row/tree = best·1e9·threads / (n_rows·n_trees). For example, 1 s on 1 thread for 1e6 rows
  // and 1000 trees gives 1 ns. rows/s/core divides by the thread count.
  std::printf("best %.4f s  %.0f rows/s  %.0f rows/s/core  %.3f ns/row/tree  (checksum %.6g)\n", best, rows_per_s,
              rows_per_s / threads, best * 1e9 * threads / (static_cast<double>(n_rows) * static_cast<double>(n_trees)),
              checksum);
  return 0;
}
