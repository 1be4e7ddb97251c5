#pragma once
// Small binned matrices, trees and seeded row data for the leaf refinement,
// closed-form and refit tests.

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/util/mix.hpp"

namespace norva::engine::boost::testing {

/// A matrix over the given bin columns; axis a stands for raw feature a.
inline data::BinnedMatrix matrix_of(std::vector<std::vector<std::uint8_t>> columns) {
  data::BinnedMatrix m;
  m.n_rows = columns.empty() ? 0 : static_cast<std::uint32_t>(columns[0].size());
  for (std::size_t a = 0; a < columns.size(); ++a) {
    data::BorderGrid g;
    g.n_bins = 5;
    g.borders = {1.0f, 2.0f, 3.0f};
    m.grids.push_back(g);
    m.provenance.push_back(AxisProvenance{FeatureId{static_cast<std::uint32_t>(a)}, AxisKind::numeric()});
  }
  m.columns = std::move(columns);
  return m;
}

/// A tree whose level l splits axis l at `bin_le` (bins 1..=bin_le take bit 1).
inline ObliviousTree tree_of(unsigned depth, std::vector<float> leaves, std::uint8_t bin_le = 2) {
  ObliviousTree t;
  for (unsigned l = 0; l < depth; ++l) t.splits.push_back(Split{l, bin_le, false});
  t.depth = static_cast<std::uint8_t>(depth);
  t.leaves = std::move(leaves);
  return t;
}

/// Uniform double in [0, 1) from a seed and an index.
inline double unit(std::uint64_t seed, std::uint64_t i) {
  return static_cast<double>(util::splitmix64(seed * 0x9E3779B97F4A7C15ull + i) >> 11) * 0x1.0p-53;
}

/// Seeded bins 1..=4 on `n_axes` axes for n rows.
inline std::vector<std::vector<std::uint8_t>> random_bins(std::size_t n_axes, std::size_t n, std::uint64_t seed) {
  std::vector<std::vector<std::uint8_t>> cols(n_axes, std::vector<std::uint8_t>(n));
  for (std::size_t a = 0; a < n_axes; ++a) {
    for (std::size_t r = 0; r < n; ++r) cols[a][r] = static_cast<std::uint8_t>(1 + unit(seed + a, r) * 4.0);
  }
  return cols;
}

/// Leaf of row r under tree_of(depth, …, bin_le) over these columns.
inline std::uint8_t leaf_of(const std::vector<std::vector<std::uint8_t>>& cols, unsigned depth, std::size_t r,
                            std::uint8_t bin_le = 2) {
  unsigned leaf = 0;
  for (unsigned l = 0; l < depth; ++l) {
    const std::uint8_t b = cols[l][r];
    const bool bit = b != 0 && b <= bin_le;
    leaf |= static_cast<unsigned>(bit) << l;
  }
  return static_cast<std::uint8_t>(leaf);
}

inline std::vector<std::uint32_t> iota_rows(std::size_t n) {
  std::vector<std::uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  return rows;
}

}  // namespace norva::engine::boost::testing
