#pragma once
// What the benchmarks share: their positional count arguments, the SplitMix64
// generator their synthetic data is drawn from, random binned rows for a
// model, and a table axis over a bank's merged grid.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/explain/table_bank.hpp"
#include "core/util/mix.hpp"

namespace norva::bench {

/// argv[i] as a count, or `fallback` when there are fewer arguments.
inline std::size_t arg(int argc, char** argv, int i, std::size_t fallback) {
  return argc > i ? static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)) : fallback;
}

/// SplitMix64 over a counter.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() { return util::splitmix64(s += 0x9E3779B97F4A7C15ull); }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  /// Uniform in [0, 1) from the top 53 bits.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  /// Uniform in [0, 1) from the top 24 bits.
  float unit_f32() { return static_cast<float>(next() >> 40) * 0x1.0p-24f; }
};

/// n_rows rows on `model`'s grids, column by column: one value in twenty
/// missing (bin 0), the others uniform over bins 1 .. bins - 1.
inline data::BinnedMatrix random_rows(const engine::Model& model, std::size_t n_rows, std::size_t bins, Rng& rng) {
  data::BinnedMatrix rows;
  rows.grids = model.grids;
  rows.provenance = model.provenance;
  rows.n_rows = static_cast<std::uint32_t>(n_rows);
  rows.columns.assign(model.grids.size(), std::vector<std::uint8_t>(n_rows));
  for (auto& col : rows.columns) {
    for (auto& v : col) v = rng.unit() < 0.05 ? 0 : static_cast<std::uint8_t>(1 + rng.below(bins - 1));
  }
  return rows;
}

/// The axis of raw feature `raw` over the bank's merged grid.
inline explain::AxisId axis_of(const explain::TableBank& bank, std::uint32_t raw) {
  explain::AxisId a;
  a.raw = raw;
  a.borders = bank.merged_grids[raw].borders;
  a.cells = static_cast<std::uint32_t>(a.borders.size() + 2);
  return a;
}

}  // namespace norva::bench
