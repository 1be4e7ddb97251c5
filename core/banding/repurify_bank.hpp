#pragma once
// Re-purifying a whole all-dense bank whose table axes may carry band maps,
// under a chosen reference measure:
//
//   bank tables --(Banded per table: band map or identity per axis)--> repurify
//     --> emit every table in FeatureSet order, supports carried over (regridded
//         onto finer maps) or, for created tables, looked up among the stored
//         supports (zero when rows gave the marginals)
//
// Banded axes stay banded; created sub-tables take their axes from the bank.
// The input bank is never changed.

#include <optional>
#include <span>
#include <vector>

#include "core/error/error.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/explain/table_bank.hpp"

namespace norva::banding {

/// Per raw feature, the bank's reference weight of every merged cell under
/// the bank's own measure, each list scaled to sum 1.
Result<std::vector<std::vector<double>>> normalized_measure_with(
    const explain::TableBank& bank, std::optional<std::span<const std::vector<double>>> marginals);

/// The bank re-purified under `measure`, with reference weights from the
/// given per-raw-feature cell marginals or, without them, from the stored
/// supports. A bank with factored effects is refused.
Result<explain::TableBank> repurify_bank_under_with(const explain::TableBank& bank, const explain::RefMeasure& measure,
                                                    std::optional<std::span<const std::vector<double>>> marginals);

}  // namespace norva::banding
