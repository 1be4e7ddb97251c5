#pragma once
// Read-outs of a finished bank: the Sobol share of every effect.
//
//   sobol: share_e = variance_e / T,  T = Σ table variances + Σ factored variances
//          (the measured joint total under the Joint measure)

#include <utility>
#include <vector>

#include "core/explain/feature_set.hpp"
#include "core/explain/table_bank.hpp"

namespace norva::explain {

/// (support, share) per table then per factored effect, sorted by share
/// descending (IEEE total order), ties by FeatureSet ascending. Empty under
/// Joint before a joint measurement.
std::vector<std::pair<FeatureSet, double>> sobol(const TableBank& bank);

}  // namespace norva::explain
