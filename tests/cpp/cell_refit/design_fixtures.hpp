#pragma once
// Small builders for correction tables and seeded random designs.

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "core/backend/rng.hpp"
#include "core/engine/mod/model.hpp"

namespace norva::cell_refit::testing {

/// A zero-valued table over `axes` whose bin b of each axis is cell b (for
/// the bins a u8 column can hold).
inline engine::CorrectionTable identity_table(std::vector<std::uint32_t> axes, std::vector<std::uint32_t> shape) {
  engine::CorrectionTable t;
  for (std::uint32_t n : shape) {
    std::vector<std::uint32_t> to_cell(std::min<std::uint32_t>(n, 256));
    std::iota(to_cell.begin(), to_cell.end(), 0u);
    t.bin_to_cell.push_back(std::move(to_cell));
  }
  t.axes = std::move(axes);
  t.shape = std::move(shape);
  t.values.assign(1, 0.0);
  return t;
}

/// Seeded random data for a design: bin columns with `bins[a]` bins on axis
/// a, and every row whose draw keeps it (about three in four), ascending.
struct RandomData {
  std::vector<std::vector<std::uint8_t>> columns;
  std::vector<std::uint32_t> rows;
};

inline RandomData random_data(std::uint64_t seed, std::size_t n_rows, const std::vector<std::uint32_t>& bins) {
  auto rng = backend::nr_rng(seed, 0, 0, 0);
  RandomData d;
  for (std::uint32_t nb : bins) {
    std::vector<std::uint8_t> col(n_rows);
    for (auto& b : col) b = static_cast<std::uint8_t>(rng.next_u64() % nb);
    d.columns.push_back(std::move(col));
  }
  for (std::uint32_t i = 0; i < n_rows; ++i) {
    if (rng.next_u64() % 4 != 0) d.rows.push_back(i);
  }
  return d;
}

/// A uniform draw in [lo, hi).
inline double uniform(backend::Pcg128& rng, double lo, double hi) {
  return lo + (hi - lo) * static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
}

}  // namespace norva::cell_refit::testing
