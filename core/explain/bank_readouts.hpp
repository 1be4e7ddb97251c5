#pragma once
// Read-outs of a finished bank: per-feature Shapley values of one row and the
// Sobol share of every effect.
//
//   shap:  φ[f] += value_e(row) / order(e)   for every feature f of every effect e
//          f0 + Σ φ equals the bank's value at the row (up to rounding)
//   sobol: share_e = variance_e / T,  T = Σ table variances + Σ factored variances
//          (the measured joint total under the Joint measure)

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/table_bank.hpp"

namespace norva::explain {

/// One attribution per merged grid of the bank (indexed by raw id).
Result<std::vector<double>> shap(const TableBank& bank, std::span<const std::uint32_t> x_cells);

/// (support, share) per table then per factored effect, sorted by share
/// descending (IEEE total order), ties by FeatureSet ascending. Empty under
/// Joint before a joint measurement.
std::vector<std::pair<FeatureSet, double>> sobol(const TableBank& bank);

}  // namespace norva::explain
