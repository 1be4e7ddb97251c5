#pragma once
// Cell weights of the repair's least-squares projections: the row weight
// falling into each cell of a table, plus a prior of 1% of the total row
// weight spread over the cells by the product of the reference marginals;
// cells left without positive weight get 1e-6 of the smallest positive one.

#include <cstdint>
#include <span>
#include <vector>

#include "core/error/error.hpp"
#include "core/explain/effect_table.hpp"
#include "core/explain/table_bank.hpp"

namespace norva::monotone {

/// The rows a repair works on: per raw feature the merged cell of every row,
/// and one curvature weight per row.
struct RepairRows {
  std::span<const std::vector<std::uint32_t>> cells;
  std::span<const double> h;
};

/// One positive weight per cell of `table`, row-major.
Result<std::vector<double>> cell_weights(const explain::EffectTable& table, const explain::TableBank& bank,
                                         std::span<const std::vector<double>> reference, const RepairRows& rows,
                                         double total);

}  // namespace norva::monotone
