#pragma once
// The variance of one effect table under the product of its axes' reference
// weights:
//
//   weight(cell) = Π_j w_{u[j]}[cell_j]
//   S1 = Σ weight · value,  S2 = Σ weight · value²   (row-major, last axis fastest)
//   variance = S2 − S1²                               (neither clamped nor renormalised)
//
// The weights are used as they are; a purified table has S1 = 0 up to rounding.

#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/tensor.hpp"
#include "core/explain/weights.hpp"

namespace norva::explain {

Result<double> table_variance(const FeatureSet& u, const Tensor& values, const WeightCache& weights);

}  // namespace norva::explain
