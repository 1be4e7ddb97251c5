#pragma once
// Cell rebalancing of K retained class banks. Each class refits the cells of
// its kept order-1/2 tables against its own softmax gradient on the fit rows;
// then one shrink step, common to all classes, is searched on the holdout rows
// (the single-output rebalance's split):
//
//   per class k (waves of 8, parallel)   corr_k = purified refit, scored on the rows
//   for s in 0, 1/16, 1/8, 1/4, 3/8, 1/2, 3/4, 1:
//     z_k   = base_k + s × corr_k
//     d(s)  = softmax deviance on the holdout rows of z_k + shift_k(z)
//   chosen  = the first s of strictly lowest finite d(s)   (ties: smaller step)
//
// Step 0 chosen means nothing is adopted: no correction is returned and the
// caller's banks stay as they are. Otherwise every correction bank comes back
// scaled by the step, with fresh intercept shifts that keep each class's
// weighted predicted total on its observed total.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/explain/table_bank.hpp"
#include "core/prune/rebalance.hpp"

namespace norva::prune {

/// The shrink steps searched, in order.
inline constexpr std::array<float, 8> kRebalanceSteps = {0.0f,   0.0625f, 0.125f, 0.25f,
                                                         0.375f, 0.5f,    0.75f,  1.0f};

/// Per class, the purified correction bank and its scores on the fit design.
using ClassCorrections = std::vector<std::pair<explain::TableBank, std::vector<double>>>;

/// What an adopted rebalance returns: per class its correction bank (scaled
/// by the step) and its intercept shift.
struct MulticlassCorrections {
  std::vector<explain::TableBank> banks;
  std::vector<double> shifts;
};

/// The index into `deviances` of the chosen step: the first strictly lowest
/// finite value, 0 when none is finite.
std::size_t choose_rebalance_step(std::span<const double> deviances);

/// `bank` with f0 and every table's values times `step` (sparse tables
/// rebuilt dense) and every table's variance times step².
Status scale_correction_bank(explain::TableBank& bank, double step);

/// `axis_lists[k]` are class k's refittable supports as model axes; `probs`
/// the n × K softmax of the base scores. Class k's refit, purified on
/// `design` under the measure and scored on `fit_design`.
Result<ClassCorrections> class_corrections(const engine::MultiClassModel& model,
                                           std::span<const std::vector<std::vector<std::uint32_t>>> axis_lists,
                                           const data::BinnedMatrix& design, const data::BinnedMatrix& fit_design,
                                           std::span<const float> probs, std::span<const std::uint32_t> y,
                                           std::span<const float> w, const explain::RefMeasure& measure,
                                           std::optional<std::span<const float>> mass);

/// `banks` are the retained class banks, `base` their scores on `design`
/// (intercept shifts included); y, w and the design hold the same rows.
Result<std::pair<std::optional<MulticlassCorrections>, RebalanceReport>> rebalance_multiclass_cells(
    const engine::MultiClassModel& model, std::span<const explain::TableBank> banks,
    std::span<const std::vector<double>> base, const data::BinnedMatrix& design, std::span<const std::uint32_t> y,
    std::span<const float> w, const explain::RefMeasure& measure, std::optional<std::span<const float>> mass);

}  // namespace norva::prune
