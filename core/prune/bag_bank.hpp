#pragma once
// The bags of an outer-bag soup taken apart again. A soup of B bags holds the
// bags' trees concatenated in bag order, each tree weighted 1/B times its
// bag's own weight; while the fit is fresh the model also carries which trees
// came from which bag (the partition) and each bag's own intercept.
//
//   soup trees   | bag 0: t0 t1 t2 | bag 1: t3 t4 | bag 2: t5 t6 t7 |
//   partition      [0, 3)            [3, 5)         [5, 8)
//   bag model b  = its span, weights × B, intercept bag_f0[b]
//
// Every bag model is explained on the soup's merged grids, so all bag banks
// share one set of axes and cells: their scores can be averaged (the mean
// over all bags is the soup's own bank score, up to rounding), differenced,
// or scored together in one pass.
//
// Bags are taken one after another, in bag order; the explanation and the
// scoring inside a bag run on the calling thread's pool. Every sum across
// bags is made in bag order, so results do not depend on the thread count.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/merged_grids.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/explain/table_bank.hpp"

namespace norva::prune {

/// Bag `bag` of the soup rebuilt as a stand-alone model and explained into a
/// purified bank on `merged` (the soup's merged grids) under the pruning
/// cell budget, verification off.
/// The soup's correction enters only with `keep_correction`.
Result<explain::TableBank> bag_bank(const engine::Model& soup, const data::BinnedMatrix& design,
                                    const explain::RefMeasure& measure, std::optional<std::span<const float>> mass,
                                    const explain::MergedGrids& merged, std::size_t bag, bool keep_correction);

/// One bank per bag, in bag order, each restricted to `keep` (its intercept
/// kept). A soup carrying a correction is refused.
Result<std::vector<explain::TableBank>> bag_banks_for_keepset(const engine::Model& soup,
                                                              const data::BinnedMatrix& design,
                                                              const explain::RefMeasure& measure,
                                                              std::optional<std::span<const float>> mass,
                                                              std::span<const explain::FeatureSet> keep);

/// Every bag's raw (link-scale) bank score at the listed design rows: B
/// vectors of rows.size() values, in bag order. Absent `keep` scores each
/// bag's full bank. A soup carrying a correction is refused.
Result<std::vector<std::vector<double>>> bag_raw_scores_for_rows(
    const engine::Model& soup, const data::BinnedMatrix& design, const explain::RefMeasure& measure,
    std::optional<std::span<const float>> mass, std::optional<std::span<const explain::FeatureSet>> keep,
    std::span<const std::uint32_t> rows);

/// Per listed row, the sample variance (divisor B - 1) of the bags' bank
/// scores, 0 where it comes out negative or NaN. Needs two bags or more; the
/// soup's correction is left out of every bag (it would cancel in the spread).
Result<std::vector<double>> bag_score_variance_for_rows(const engine::Model& soup, const data::BinnedMatrix& design,
                                                        const explain::RefMeasure& measure,
                                                        std::optional<std::span<const float>> mass,
                                                        std::optional<std::span<const explain::FeatureSet>> keep,
                                                        std::span<const std::uint32_t> rows);

}  // namespace norva::prune
