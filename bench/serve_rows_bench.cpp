// Rows per second of serving raw numeric rows through a table model's serve
// cache: binned and scored block by block (serve_scores), against the binned
// matrix path (columns copied, binned, then scored), and the binning alone.
//
//   bench_serve_rows [n_rows=1000000] [threads=1] [order1=20] [order2=40] [n_raw=20] [repeats=5] [all=1]
//                    [column_major=0]
//
// With all=0 only serve_scores runs (for a profiler).
//
// Every raw feature has a model grid of 253 borders at normal quantiles and a
// merged grid keeping one border in eight; rows are row-major N(0, 1) values,
// one in fifty missing. Reports the best of `repeats` runs after a warm-up,
// with the process CPU time of that run (the machine may be shared).

#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/data/bin.hpp"
#include "core/table_model/serve_cache.hpp"
#include "core/table_model/serve_rows.hpp"

namespace {

using norva::bench::arg;
using norva::bench::axis_of;

using namespace norva;

// Builds a random effect table over the given raw features: the raws are sorted first, so axes,
// ids and shape follow ascending feature order, and the value count is the product of the axis
// cell counts, e.g. axes of 30 and 40 cells give 1200 values, each uniform in [-0.5, 0.5).
explain::EffectTable table_of(const explain::TableBank& bank, std::vector<std::uint32_t> raws, std::mt19937_64& rng) {
  std::sort(raws.begin(), raws.end());
  explain::EffectTable t;
  std::vector<FeatureId> ids;
  std::vector<std::size_t> shape;
  for (const std::uint32_t r : raws) {
    ids.push_back(FeatureId{r});
    t.axes.push_back(axis_of(bank, r));
    shape.push_back(t.axes.back().cells);
  }
  t.u = explain::FeatureSet(std::span<const FeatureId>(ids));
  std::size_t cells = 1;
  for (const std::size_t e : shape) cells *= e;
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<double> v(cells);
  for (double& c : v) c = u(rng);
  t.values = *explain::Tensor::from_vec(shape, v);
  // The support tensor has the values' shape and is all zeros.
  t.support = *explain::Tensor::try_zeros(shape);
  return t;
}

// Holds the fastest wall time and the CPU time measured in that same run.
struct Timing {
  double best = 1e300;
  double cpu = 0.0;
};

// Runs f repeats + 1 times in the arena; run 0 is a warm-up and is never kept. std::clock counts
// process CPU time, so with several threads cpu can exceed best.
template <class F>
Timing time_best(tbb::task_arena& arena, std::size_t repeats, F&& f) {
  Timing t;
  for (std::size_t rep = 0; rep <= repeats; ++rep) {
    const std::clock_t c0 = std::clock();
    const auto t0 = std::chrono::steady_clock::now();
    arena.execute(f);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    if (rep > 0 && secs < t.best) t = {secs, cpu};
  }
  return t;
}

// With 1,000,000 rows in 0.05 s on 4 threads the line shows 20 M rows/s and 5 M rows/s/thread; the
// last figure divides by CPU time instead.
void report(const char* what, std::size_t n_rows, std::size_t threads, const Timing& t) {
  const double rate = static_cast<double>(n_rows) / t.best / 1e6;
  std::printf("%-34s %8.4f s (cpu %.4f s)  %7.2f M rows/s  %7.2f M rows/s/thread  %7.2f M rows per cpu-s\n", what,
              t.best, t.cpu, rate, rate / static_cast<double>(threads), static_cast<double>(n_rows) / t.cpu / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_rows = arg(argc, argv, 1, 1000000);
  const std::size_t threads = arg(argc, argv, 2, 1);
  const std::size_t order1 = arg(argc, argv, 3, 20);
  const std::size_t order2 = arg(argc, argv, 4, 40);
  const std::size_t n_raw = arg(argc, argv, 5, 20);
  const std::size_t repeats = arg(argc, argv, 6, 5);
  const bool all = arg(argc, argv, 7, 1) != 0;
  const bool column_major = arg(argc, argv, 8, 0) != 0;
  // n_raw must be at least 2 because order-two tables draw their second feature from n_raw - 1
  // values; bad arguments exit with 2.
  if (n_rows > UINT32_MAX || threads < 1 || threads > 4096 || n_raw < 2 || n_raw > 10000 || repeats < 1) {
    std::fprintf(stderr,
                 "usage: bench_serve_rows [n_rows] [threads 1..4096] [order1] [order2] [n_raw >= 2] [repeats]\n");
    return 2;
  }
  std::mt19937_64 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  table_model::TableModel model;
  model.bank.f0 = 0.25;
  for (std::size_t r = 0; r < n_raw; ++r) {
    data::BorderGrid grid;
    // p = k / 254 and the logit over 1.702 approximate a normal quantile: k = 1 gives about -3.25
    // and k = 127 gives 0, each shifted by 0.01 times r.
    for (int k = 1; k <= 253; ++k) {
      // Normal quantiles through the logistic approximation, plus a per-raw shift.
      const double p = static_cast<double>(k) / 254.0;
      grid.borders.push_back(static_cast<float>(std::log(p / (1.0 - p)) / 1.702 + 0.01 * static_cast<double>(r)));
    }
    // n_bins is the border count plus two, 255 here.
    grid.n_bins = static_cast<std::uint16_t>(grid.borders.size() + 2);
    data::BorderGrid merged;
    // The merged grid keeps every eighth border starting at offset r % 8: offset 0 keeps 32 of the
    // 253 borders and offset 5 keeps 31.
    for (std::size_t k = r % 8; k < grid.borders.size(); k += 8) merged.borders.push_back(grid.borders[k]);
    merged.n_bins = static_cast<std::uint16_t>(merged.borders.size() + 2);
    model.grids.push_back(grid);
    model.provenance.push_back({FeatureId{static_cast<std::uint32_t>(r)}, AxisKind::numeric()});
    model.bank.merged_grids.push_back(merged);
  }
  // table_of reads the bank filled above to lay out each axis; order-one tables cycle over the
  // raws, so order1 above n_raw repeats features.
  for (std::size_t i = 0; i < order1; ++i) {
    model.bank.tables.push_back(table_of(model.bank, {static_cast<std::uint32_t>(i % n_raw)}, rng));
  }
  for (std::size_t i = 0; i < order2; ++i) {
    const auto a = static_cast<std::uint32_t>(rng() % n_raw);
    // b is drawn from n_raw - 1 values and shifted past a, so it never equals a: with a = 5, a
    // draw of 5 becomes 6 and a draw of 4 stays 4. The same pair can still be drawn twice.
    auto b = static_cast<std::uint32_t>(rng() % (n_raw - 1));
    b += b >= a ? 1 : 0;
    model.bank.tables.push_back(table_of(model.bank, {a, b}, rng));
  }
  // Tables are ordered by their feature sets.
  std::sort(model.bank.tables.begin(), model.bank.tables.end(),
            [](const explain::EffectTable& x, const explain::EffectTable& y) { return x.u < y.u; });

  std::vector<float> x(n_rows * n_raw);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  // About one value in fifty is NaN; a normal draw is taken only for the others.
  for (float& v : x) v = unit(rng) < 0.02f ? std::nanf("") : normal(rng);
  // The last two fields are the steps between rows and between columns, so row-major data steps
  // n_raw per row and 1 per column, and column-major the reverse.
  const data::bin::RawRowsView rows = column_major ? data::bin::RawRowsView{x.data(), n_rows, n_raw, 1, n_rows}
                                                   : data::bin::RawRowsView{x.data(), n_rows, n_raw, n_raw, 1};

  // A failed cache build exits before any timing.
  table_model::TableServeCell cell;
  auto cache = table_model::table_serve(model, cell);
  if (!cache.ok()) {
    std::fprintf(stderr, "%s\n", cache.error().display().c_str());
    return 1;
  }
  // No categorical input: an empty set of label columns.
  const table_model::ServeCatsInput none = table_model::LabelColumns{};
  tbb::task_arena arena(static_cast<int>(threads));
  std::printf("rows=%zu threads=%zu raw=%zu tables=%zu+%zu %s\n", n_rows, threads, n_raw, order1, order2,
              column_major ? "column-major" : "row-major");

  std::vector<float> fused, binned;
  bool ok = true;
  // The last kept result of this path is compared with the binned path at the end.
  report("serve_scores (blocks from x)", n_rows, threads, time_best(arena, repeats, [&] {
           auto r = table_model::serve_scores(model, rows, none, **cache, table_model::ServeScale::Raw);
           ok = ok && r.ok();
           if (r.ok()) fused = std::move(*r);
         }));
  // With all=0 the comparison at the end is skipped.
  if (!all) return ok ? 0 : 1;
  report("binned matrix path", n_rows, threads, time_best(arena, repeats, [&] {
           auto columns = table_model::raw_columns(rows);
           auto matrix = table_model::serve_binned_tables_any(model, *columns, none, &(*cache)->cat_maps);
           auto r = model.score_raw_with(*matrix, std::nullopt, &(*cache)->cell_maps);
           ok = ok && r.ok();
           if (r.ok()) binned = std::move(*r);
         }));
  // The columns are copied once outside the timing, so the binning-alone lines exclude the copy
  // the binned matrix path pays.
  auto columns = table_model::raw_columns(rows);
  std::vector<std::uint8_t> bins(n_rows);
  std::vector<data::bin::BinLookup> lookups;
  for (const data::BorderGrid& g : model.grids) lookups.push_back(**data::bin::BinLookup::build(g));
  // One bins buffer is reused for every column and its contents are discarded; the rate divides
  // n_rows rows, though each run bins n_raw columns.
  report("  binning alone, lookup", n_rows, threads, time_best(arena, repeats, [&] {
           for (std::size_t j = 0; j < n_raw; ++j) lookups[j].bin((*columns)[j].data(), 1, n_rows, bins.data());
         }));
  // Only success is kept; the binned values are dropped.
  report("  binning alone, bisection", n_rows, threads, time_best(arena, repeats, [&] {
           for (std::size_t j = 0; j < n_raw; ++j) ok = ok && data::bin::bin_values((*columns)[j], model.grids[j]).ok();
         }));
  // The two paths' scores must match exactly, element by element, with no tolerance.
  if (!ok || fused != binned) {
    std::fprintf(stderr, "a serving call failed or the two paths differ\n");
    return 1;
  }
  return 0;
}
