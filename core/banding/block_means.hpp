#pragma once
// Block means: every table, at its selected levels, cut into bands by the
// all-rows master cuts, one value per block:
//
//   mean(b) = (S_b + P_b × k) / (M_b + Q_b × k)     (0.0 when the denominator is not > 0)
//
//   M_b, S_b  curvature and curvature × value of the rows in the block
//   P_b       Σ over the block's cells of (Π axis measures) × value
//   Q_b       Π over axes of the band's share of the axis measure
//   k         pseudo_share × Σ h: the prior's total weight
//
// Blocks rich in rows follow the rows; blocks without rows take the
// measure-weighted mean of the table over their cells. Factored tables are
// never expanded: their P comes from per-band side masses, one product per
// corner and block.

#include <cstdint>
#include <span>
#include <vector>

#include "core/banding/banded.hpp"
#include "core/error/error.hpp"

namespace norva::banding {

struct BlockMeanInputs {
  std::span<const Inter> inters;
  std::span<const std::vector<std::uint8_t>> states;     // per table, its levels
  std::span<const std::vector<std::uint32_t>> cuts;       // per raw feature, the all-rows cut order
  std::span<const std::vector<std::uint32_t>> positions;  // per raw feature
  std::span<const std::vector<double>> measures;          // per raw feature
  const RowSet* all_rows = nullptr;                       // weights: h
  double pseudo_total = 0.0;                              // k
};

/// The banded table t.
Result<Banded> block_mean(const BlockMeanInputs& in, std::size_t t);

/// Every table's banded form, in parallel, in table order.
Result<std::vector<Banded>> block_means(const BlockMeanInputs& in);

}  // namespace norva::banding
