// Banding benchmark: a bank of 20 main effects and 40 pairwise tables over
// 64-cell grids, banded on 60,000 rows (all of them selection rows) with
// 20,000 pseudo rows. Prints the wall time; run with NORVA_PROFILE=1 for the
// time of every phase. Threads: NORVA_BENCH_THREADS (default 8).
//
//   NORVA_PROFILE=1 build/release/bench/bench_banding

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "core/banding/band_bank.hpp"
#include "core/explain/tensor.hpp"

namespace {

using namespace norva;

// Sixty tables in all: one main table per feature and kPairs pair tables. Each axis holds kCells
// cells, so a pair table has 64 × 64 = 4096 cells.
constexpr std::size_t kFeatures = 20;
constexpr std::size_t kPairs = 40;
constexpr std::uint32_t kCells = 64;
constexpr std::size_t kRows = 60000;

// Builds a table axis over the shared borders with kCells cells; the last two members are left
// empty.
explain::AxisId axis(std::uint32_t raw, const std::vector<float>& borders) {
  return explain::AxisId{raw, borders, kCells, {}, {}};
}

}  // namespace

int main() {
  const char* threads_env = std::getenv("NORVA_BENCH_THREADS");
  // When the variable is unset the benchmark runs on 8 threads; a set value is read with atoi and
  // passed on as it is.
  const int threads = threads_env ? std::atoi(threads_env) : 8;
  // The cap holds while `width` lives, which is the whole of main, so band_bank below runs under
  // it.
  tbb::global_control width(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));

  // The seed is fixed, so the tables, rows and cuts repeat from run to run and timings compare
  // like with like.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  explain::TableBank bank;
  bank.f0 = 0.1;
  bank.w = explain::RefMeasure::product_marginals(1.0f);
  std::vector<float> borders;
  // 62 borders at 0 .. 61; with the two further cells this makes the kCells = 64 cells that the
  // axes and grids declare.
  for (std::uint32_t b = 0; b + 2 < kCells; ++b) borders.push_back(static_cast<float>(b));
  for (std::size_t f = 0; f < kFeatures; ++f) bank.merged_grids.push_back({borders, kCells, 0});

  // Rows: cells spread over the interval cells, a few missing.
  std::vector<std::vector<std::uint32_t>> cells(kFeatures, std::vector<std::uint32_t>(kRows));
  for (auto& column : cells) {
    // About one value in a hundred is cell 0. The others take a second draw, 1 + r % 63, uniform
    // over cells 1 .. 63.
    for (auto& c : column) c = rng() % 100 == 0 ? 0 : 1 + static_cast<std::uint32_t>(rng() % (kCells - 1));
  }
  // Counts the rows in each cell of the joint grid of the listed features, flattened row-major.
  // For a pair (a, b) with cells 3 and 5 the row lands at 3 × 64 + 5 = 197. The counts always sum
  // to kRows.
  auto support_of = [&](std::span<const std::uint32_t> raw) {
    std::size_t n = 1;
    for (std::size_t k = 0; k < raw.size(); ++k) n *= kCells;
    std::vector<double> s(n, 0.0);
    for (std::size_t r = 0; r < kRows; ++r) {
      std::size_t flat = 0;
      for (const std::uint32_t a : raw) flat = flat * kCells + cells[a][r];
      s[flat] += 1.0;
    }
    return s;
  };
  // Callers pass 64 values for a main table and 4096 for a pair, matching the shape built from
  // `raw`; support_of produces the same length.
  auto add_table = [&](std::vector<std::uint32_t> raw, std::vector<double> values) {
    explain::EffectTable t;
    std::vector<FeatureId> ids;
    std::vector<std::size_t> shape;
    for (const std::uint32_t a : raw) {
      ids.push_back(FeatureId{a});
      shape.push_back(kCells);
      t.axes.push_back(axis(a, borders));
    }
    t.u = explain::FeatureSet(ids);
    t.values = explain::Tensor::from_vec(shape, std::move(values)).value();
    t.support = explain::Tensor::from_vec(shape, support_of(raw)).value();
    bank.tables.push_back(std::move(t));
  };
  for (std::uint32_t f = 0; f < kFeatures; ++f) {
    std::vector<double> v(kCells);
    // Main effects are waves in [-0.3, 0.3] whose frequency grows with the feature index.
    for (std::uint32_t c = 0; c < kCells; ++c) v[c] = 0.3 * std::sin(0.1 * c * (f + 1));
    add_table({f}, std::move(v));
  }
  // Pairs: a few blocks per axis plus cell noise.
  for (std::size_t p = 0; p < kPairs; ++p) {
    // For p < 20 the pair is (a, a + 1) and for p ≥ 20 it is (a, a + 2), modulo 20, so the 40
    // pairs are distinct. After sorting, p = 19 gives {0, 19} and p = 25 gives {5, 7}.
    const std::uint32_t a = static_cast<std::uint32_t>(p % kFeatures);
    const std::uint32_t b = static_cast<std::uint32_t>((a + 1 + p / kFeatures) % kFeatures);
    std::vector<std::uint32_t> raw = {std::min(a, b), std::max(a, b)};
    // Cuts fall in 8 .. 55, so each side of a block holds at least 8 cells.
    const std::uint32_t cut_a = 8 + static_cast<std::uint32_t>(rng() % 48);
    const std::uint32_t cut_b = 8 + static_cast<std::uint32_t>(rng() % 48);
    std::vector<double> v(kCells * kCells);
    for (std::uint32_t i = 0; i < kCells; ++i) {
      for (std::uint32_t j = 0; j < kCells; ++j) {
        // The value is +0.2 when i and j lie on the same side of their cuts and -0.2 otherwise,
        // plus normal noise of standard deviation 0.02. The missing cell 0 always counts as below
        // the cut.
        v[i * kCells + j] = 0.2 * ((i < cut_a) == (j < cut_b) ? 1.0 : -1.0) + 0.02 * normal(rng);
      }
    }
    add_table(std::move(raw), std::move(v));
  }
  // Each row gets unit h and mass. Its target is f0 plus every table's value at that row, which
  // makes it exactly the bank's own prediction.
  std::vector<double> h(kRows, 1.0), mass(kRows, 1.0), target(kRows, bank.f0);
  for (std::size_t r = 0; r < kRows; ++r) {
    std::vector<std::uint32_t> x(kFeatures);
    for (std::size_t f = 0; f < kFeatures; ++f) x[f] = cells[f][r];
    // eval takes the full feature vector, indexed by raw id; value() expects every table to
    // evaluate.
    for (const auto& t : bank.tables) target[r] += t.eval(x).value();
  }

  banding::BandConfig config;
  // The noise scale of a model whose 40 pairs each carry cell noise 0.02
  // (sqrt(40) × 0.02 ≈ 0.13): the block structure is what survives.
  const banding::BandRows rows{cells, h, mass, target, 0.15, std::numeric_limits<double>::infinity()};
  // Only band_bank is timed, not the building of tables, supports or targets.
  const auto start = std::chrono::steady_clock::now();
  auto result = banding::band_bank(bank, rows, config);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result.ok()) {
    std::fprintf(stderr, "banding failed: %s\n", result.error().message().c_str());
    return 1;
  }
  const auto& report = result->second;
  // Cell counts are read under key 2 of the report's maps. When a map lacks that key the count
  // prints as 0, because at() would throw.
  std::printf("banding %zu mains + %zu pairs, %zu rows, %d threads: %.2f s; cells %llu -> %llu, largest %llu%s\n",
              kFeatures, kPairs, kRows, threads, seconds,
              static_cast<unsigned long long>(report.cells_before.count(2) ? report.cells_before.at(2) : 0),
              static_cast<unsigned long long>(report.cells_after.count(2) ? report.cells_after.at(2) : 0),
              static_cast<unsigned long long>(report.largest_after), report.skipped ? " (skipped)" : "");
  return 0;
}
