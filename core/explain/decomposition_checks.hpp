#pragma once
// Whole-bank checks of the decomposition, run by the explanation driver when
// verification is on. Each compares the ensemble with a decomposition at the
// check points (see check_points.hpp) within τ and the rounding of the values
// compared:
//
//   verify_raw_accumulation   ensemble == raw f0 + Σ raw tables + Σ factored  (internal error)
//   check_reconstruction      ensemble == bank f0 + Σ tables + Σ factored     (Reconstruction)
//   check_three_way_equal     also bank == f0 + Σ Shapley attributions        (ThreeWayEqual)
//   check_mass_conservation   E_w[ensemble] == bank f0                         (MassConservation)
//
// The checks only read their inputs.

#include <span>

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/factored.hpp"
#include "core/explain/merged_grids.hpp"
#include "core/explain/point_pass.hpp"
#include "core/explain/raw_bank.hpp"
#include "core/explain/table_bank.hpp"
#include "core/explain/weights.hpp"

namespace norva::explain {

/// The raw bank (after shedding) and the shed effects reproduce the ensemble.
/// The gate features are those of the splits, the raw tables and the effects.
/// With `keep`, the ensemble's values at the points are kept there for the
/// checks of the purified bank.
Status verify_raw_accumulation(const engine::Model& model, const RawBank& raw,
                               std::span<const FactoredEffect> factored, const MergedGrids& merged,
                               EnsembleAtPoints* keep = nullptr);

/// The purified bank reproduces the ensemble.
Status check_reconstruction(const engine::Model& model, const TableBank& bank);

/// Ensemble, bank and intercept plus Shapley attributions agree.
Status check_three_way_equal(const engine::Model& model, const TableBank& bank);

/// The ensemble's mean under the product of the reference weights equals
/// `expected` (the purified intercept). Each tree's mean is formed from the
/// distribution of every support feature's split-bit pattern under its
/// weights, multiplied across features, in time linear in the tree's cells
/// and leaves; correction tables are summed cell by cell.
Status check_mass_conservation(const engine::Model& model, const WeightCache& weights, double expected);

}  // namespace norva::explain
