#pragma once
// Checks of the purified bank against its reference weights.
//
//   check_purity        every slice of every dense table has weighted sum
//                       within τ along every axis            (Decomposability)
//   check_variance_sum  σ²(F) == Σ σ²(f_u) within 16τ        (VarianceSum)
//
// σ²(F) is taken exactly over every cell tuple of the gate features (weighted
// by the product of their weights) while there are at most 2^20 tuples, and
// otherwise from 2^20 deterministic draws from the weights themselves, with a
// further relative allowance of 0.05·(|U| + |S|). A NaN difference fails.

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/bank_point_checks.hpp"
#include "core/explain/table_bank.hpp"
#include "core/explain/weights.hpp"

namespace norva::explain {

/// Runs on every bank the driver builds; dense tables in parallel.
Status check_purity(const engine::Model& model, const TableBank& bank, const WeightCache& weights);

Status check_variance_sum(const engine::Model& model, const TableBank& bank, const WeightCache& weights);

/// The same on check points already evaluated with these weights (the
/// driver evaluates them once for this check, reconstruction and three-way
/// equality).
Status check_variance_sum(const engine::Model& model, const TableBank& bank, const WeightCache& weights,
                          const BankPointChecks& points);

}  // namespace norva::explain
