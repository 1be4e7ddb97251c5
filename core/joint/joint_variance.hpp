#pragma once
// Row-measured variances of a bank: one pass over aligned rows with optional
// mass, updating per effect (and for the per-row sum) a running mean and sum
// of squared deviations in West's weighted form:
//
//   V += m;  r = m / V;  d = x − mean;  mean += r·d;  M2 += (x − mean)·(d·m)
//
// Each effect's variance becomes max(M2 / W, 0) and the bank's joint total
// that of the per-row sum. Rows are taken in order on the calling thread, so
// the result is the same on every run; zero-mass rows are never read.

#include <optional>
#include <span>

#include "core/cat/types.hpp"
#include "core/data/binned.hpp"
#include "core/error/error.hpp"
#include "core/explain/table_bank.hpp"

namespace norva::joint {

/// Overwrites every effect's variance and sets the bank's joint total; on
/// failure the bank is unchanged.
Status measure_joint_variance(explain::TableBank& bank, std::span<const cat::CatEncoder> encoders,
                              const data::BinnedMatrix& matrix, std::optional<std::span<const float>> mass);

}  // namespace norva::joint
