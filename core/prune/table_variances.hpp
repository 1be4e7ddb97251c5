#pragma once
// Per-support variances of one or more purified banks, as stored on their
// effect tables and factored effects, summed over the banks; and the same
// read from the full bank a model explains into.

#include <map>
#include <optional>
#include <span>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/explain/table_bank.hpp"

namespace norva::prune {

using VarianceMap = std::map<explain::FeatureSet, double>;

/// For every bank in order, each effect table and then each factored effect
/// adds its variance to the entry of its support (starting at 0.0).
VarianceMap table_variances(std::span<const explain::TableBank* const> banks);

/// The variances of the model's full bank on `rows`: explained with the
/// factored policy (2,000,000 cells a table, 32,000,000 a bank), checks off,
/// and the row mass of prune::measure_mass. The explanation's errors pass
/// through unchanged.
Result<VarianceMap> full_bank_table_variances(const engine::Model& model, const data::BinnedMatrix& rows,
                                              std::span<const float> weight,
                                              std::optional<std::span<const float>> offset,
                                              const explain::RefMeasure& measure);

}  // namespace norva::prune
