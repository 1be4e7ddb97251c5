#pragma once
// The decomposition checks by their definition, point after point on one
// thread: fresh cell and bin rows per point, every tree looked up, every
// effect evaluated and a Shapley vector per point, stopping at the first
// failing point. The tiled checks must report exactly what these report.

#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/factored.hpp"
#include "core/explain/merged_grids.hpp"
#include "core/explain/raw_bank.hpp"
#include "core/explain/table_bank.hpp"
#include "core/explain/weights.hpp"

namespace norva::explain::oracle {

/// f0 + Σ f64(leaf) × f64(weight) in tree order, then the correction.
Result<double> ensemble_value(const engine::Model& model, std::span<const std::uint8_t> bins);

Status verify_raw_accumulation(const engine::Model& model, const RawBank& raw,
                               std::span<const FactoredEffect> factored, const MergedGrids& merged);
Status check_reconstruction(const engine::Model& model, const TableBank& bank);
Status check_three_way_equal(const engine::Model& model, const TableBank& bank);
/// σ²(F) of the variance check: exact over the points, or from 2^20 draws.
Result<double> ensemble_variance(const engine::Model& model, const TableBank& bank, const WeightCache& weights);
Status check_variance_sum(const engine::Model& model, const TableBank& bank, const WeightCache& weights);

}  // namespace norva::explain::oracle
