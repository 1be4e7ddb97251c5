// Throughput of table-bank scoring on binned rows: rows per second for a
// bank of order-1 and order-2 tables plus factored effects.
//
//   bench_table_scorer [n_rows=1000000] [threads=1] [order1=20] [order2=40] [factored=5] [boxes=16]
//                      [n_raw=30] [repeats=5]
//
// Besides wall time it reports the process CPU time of the best run, so that
// rows per CPU-second stay visible on a machine shared with other work.
//
// Every raw feature is numeric with a 64-bin model grid whose merged grid
// keeps every third border (22 merged cells); factored effects are of order
// 3 and 4. Reports the best of `repeats` timed runs of score_bank_binned
// (cell maps built inside each run, as a serving call does) after a warm-up.

#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/explain/table_bank.hpp"
#include "core/scoring/score_bank.hpp"

namespace {

using norva::bench::arg;
using norva::bench::axis_of;
using norva::bench::Rng;

using namespace norva;

/// `order` distinct raw ids, ascending.
std::vector<std::uint32_t> pick(Rng& rng, std::size_t n_raw, std::size_t order) {
  std::vector<std::uint32_t> ids;
  while (ids.size() < order) {
    const auto r = static_cast<std::uint32_t>(rng.below(n_raw));
    if (std::find(ids.begin(), ids.end(), r) == ids.end()) ids.push_back(r);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

explain::FeatureSet set_of(const std::vector<std::uint32_t>& raws) {
  std::vector<FeatureId> ids;
  for (auto r : raws) ids.push_back(FeatureId{r});
  return explain::FeatureSet(std::span<const FeatureId>(ids));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_rows = arg(argc, argv, 1, 1000000);
  const std::size_t threads = arg(argc, argv, 2, 1);
  const std::size_t order1 = arg(argc, argv, 3, 20);
  const std::size_t order2 = arg(argc, argv, 4, 40);
  const std::size_t n_factored = arg(argc, argv, 5, 5);
  const std::size_t n_boxes = arg(argc, argv, 6, 16);
  const std::size_t n_raw = arg(argc, argv, 7, 30);
  const std::size_t repeats = arg(argc, argv, 8, 5);
  if (n_rows > UINT32_MAX || threads < 1 || threads > 4096 || n_raw < 4 || n_raw > 100000 || repeats < 1) {
    std::fprintf(stderr,
                 "usage: bench_table_scorer [n_rows] [threads 1..4096] [order1] [order2] [factored] [boxes] "
                 "[n_raw >= 4] [repeats >= 1]\n");
    return 2;
  }
  constexpr unsigned kBins = 64;
  Rng rng{7};
  data::BinnedMatrix x;
  x.n_rows = static_cast<std::uint32_t>(n_rows);
  explain::TableBank bank;
  bank.f0 = 0.5;
  for (std::size_t r = 0; r < n_raw; ++r) {
    data::BorderGrid g;
    g.n_bins = kBins;
    for (unsigned k = 0; k + 2 < kBins; ++k) g.borders.push_back(static_cast<float>(k));
    data::BorderGrid merged;
    for (std::size_t k = 0; k < g.borders.size(); k += 3) merged.borders.push_back(g.borders[k]);
    merged.n_bins = static_cast<std::uint16_t>(merged.borders.size() + 2);
    x.grids.push_back(g);
    x.provenance.push_back({FeatureId{static_cast<std::uint32_t>(r)}, AxisKind::numeric()});
    bank.merged_grids.push_back(merged);
    std::vector<std::uint8_t> col(n_rows);
    for (auto& b : col) b = static_cast<std::uint8_t>(rng.below(kBins));
    x.columns.push_back(std::move(col));
  }
  auto add_table = [&](std::size_t order) {
    explain::EffectTable t;
    const std::vector<std::uint32_t> raws = pick(rng, n_raw, order);
    t.u = set_of(raws);
    std::vector<std::size_t> shape;
    for (auto r : raws) {
      t.axes.push_back(axis_of(bank, r));
      shape.push_back(t.axes.back().cells);
    }
    std::size_t cells = 1;
    for (auto e : shape) cells *= e;
    std::vector<double> v(cells);
    for (double& c : v) c = rng.unit() - 0.5;
    t.values = *explain::Tensor::from_vec(shape, v);
    t.support = *explain::Tensor::try_zeros(shape);
    bank.tables.push_back(std::move(t));
  };
  for (std::size_t i = 0; i < order1; ++i) add_table(1);
  for (std::size_t i = 0; i < order2; ++i) add_table(2);
  for (std::size_t i = 0; i < n_factored; ++i) {
    explain::FactoredEffect f;
    const std::size_t order = 3 + i % 2;
    const std::vector<std::uint32_t> raws = pick(rng, n_raw, order);
    f.u = set_of(raws);
    for (auto r : raws) {
      f.axes.push_back(axis_of(bank, r));
      f.per_axis_w.push_back(std::vector<double>(f.axes.back().cells, 1.0));
    }
    for (std::size_t b = 0; b < n_boxes; ++b) {
      explain::FactoredBox box;
      for (std::size_t c = 0; c < (std::size_t{1} << order); ++c) box.p.push_back(rng.unit() - 0.5);
      for (const auto& a : f.axes) {
        // Threshold masks, as boxes shed from trees mostly are.
        const std::size_t cut = rng.below(a.cells);
        std::vector<bool> low(a.cells);
        for (std::size_t c = 1; c < a.cells; ++c) low[c] = c <= cut;
        low[0] = (rng.next() & 1) != 0;
        box.low.push_back(std::move(low));
      }
      f.boxes.push_back(std::move(box));
    }
    bank.factored.push_back(std::move(f));
  }

  std::vector<double> out(n_rows);
  tbb::task_arena arena(static_cast<int>(threads));
  double best = 1e300;
  double best_cpu = 0.0;
  double checksum = 0.0;
  for (std::size_t rep = 0; rep <= repeats; ++rep) {
    const std::clock_t c0 = std::clock();
    const auto t0 = std::chrono::steady_clock::now();
    Status s;
    arena.execute([&] { s = scoring::score_bank_binned(out, bank, {}, x); });
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.error().display().c_str());
      return 1;
    }
    if (rep > 0 && secs < best) {
      best = secs;
      best_cpu = cpu;
    }
    checksum = out[n_rows / 2];
  }
  const double rows_per_s = static_cast<double>(n_rows) / best;
  std::printf("rows=%zu threads=%zu tables=%zu+%zu factored=%zux%zu  best %.4f s (cpu %.4f s)  %.2f M rows/s"
              "  %.2f M rows/s/thread  %.2f M rows per cpu-s  (check %.6f)\n",
              n_rows, threads, order1, order2, n_factored, n_boxes, best, best_cpu, rows_per_s / 1e6,
              rows_per_s / 1e6 / static_cast<double>(threads), static_cast<double>(n_rows) / best_cpu / 1e6, checksum);
  return 0;
}
