#pragma once
// What the benchmarks share: their positional count arguments, the SplitMix64
// generator their synthetic data is drawn from, and a table axis over a bank's
// merged grid.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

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

/// The axis of raw feature `raw` over the bank's merged grid.
inline explain::AxisId axis_of(const explain::TableBank& bank, std::uint32_t raw) {
  explain::AxisId a;
  a.raw = raw;
  a.borders = bank.merged_grids[raw].borders;
  a.cells = static_cast<std::uint32_t>(a.borders.size() + 2);
  return a;
}

}  // namespace norva::bench
