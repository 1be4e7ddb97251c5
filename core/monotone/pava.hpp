#pragma once
// Weighted least-squares projections onto step constraints.
//
// shifted_pava: the closest y to v (weights w) with, for every present floor,
//
//   s × (y[m + 1] - y[m]) >= f[m]          s = +1 increasing, -1 decreasing
//
// Runs joined by present floors are projected apart. Within a run the shift
// c_0 = 0, c_{j+1} = c_j + f_j turns the constraints into z non-decreasing
// for z_j = s × y_j - c_j, solved by pool-adjacent-violators:
//
//   v = [3, 1, 2], floors [0, 0]        -> [2, 2, 2]
//   v = [3, 1, 2], floors [1, absent]   -> [1.5, 2.5, 2]

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/data/grid.hpp"
#include "core/error/error.hpp"
#include "core/explain/effect_table.hpp"

namespace norva::monotone {

Result<std::vector<double>> shifted_pava(std::span<const double> values, std::span<const double> weights,
                                         std::span<const std::optional<double>> floors, bool increasing);

/// Projects every line of `table` along `feature` with shifted_pava; floors
/// are indexed by merged step, and a band boundary takes the floor of the
/// merged step where the band changes. The missing coordinate is kept.
Result<std::vector<double>> project_along(const explain::EffectTable& table, std::span<const double> values,
                                          std::span<const double> weights, FeatureId feature, bool increasing,
                                          std::span<const std::optional<double>> floors,
                                          std::span<const data::BorderGrid> merged_grids);

}  // namespace norva::monotone
