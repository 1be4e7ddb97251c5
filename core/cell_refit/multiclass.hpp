#pragma once
// Out-of-bag cell correction of a K-class outer-bagged model.
//
// Every class model of the averaged model gets its own correction bank,
// fitted on the rows' out-of-bag softmax working response for that class
// (guard rows and rows never out of bag carry weight 0). The K banks are then
// sized together by one shared step, the first of
//
//   0, 1/16, 1/8, 1/4, 3/8, 1/2, 3/4, 1
//
// whose multinomial deviance on the guard rows is strictly below that of
// every smaller step (a tie keeps the smaller step; step 0 drops every bank).
// Guard rows of zero total weight size nothing: the banks keep step 1.
//
// The class fits run as parallel tasks whose results are taken in class
// order; everything else is serial, so the result does not depend on the
// number of threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"

namespace norva::cell_refit {

/// What the multiclass correction did; kept beside the fitted model at run
/// time only.
struct CellRefitReport {
  double lambda = 0.0;           // accepted joint step; 0 declines the correction
  std::uint64_t n_supports = 0;  // supports corrected, summed over classes
  std::uint64_t n_blocked = 0;   // realized supports lost to multi-channel features, summed over classes
  std::uint64_t n_rejected = 0;  // steps larger than the accepted one
  std::uint64_t guard_rows = 0;  // rows that sized the correction
  friend bool operator==(const CellRefitReport&, const CellRefitReport&) = default;
};

/// The class models with their corrections, and the report.
struct MulticlassCorrection {
  std::vector<engine::Model> classes;
  CellRefitReport report;
};

/// Fits, attaches and jointly sizes one correction bank per class model.
/// `labels` holds one class id per row, `weights` one weight per row (absent:
/// 1.0 each); per bag, `in_bag[b]` flags the rows that trained bag b and
/// `oob_scores[b]` holds its K raw-score columns. The models are consumed;
/// on failure they are dropped.
Result<MulticlassCorrection> attach_multiclass_cell_correction(
    std::vector<engine::Model> classes, const data::BinnedMatrix& matrix, std::span<const std::uint32_t> labels,
    std::optional<std::span<const float>> weights, double base, double gamma,
    std::optional<std::span<const std::uint32_t>> bag_groups, std::size_t n_classes,
    std::span<const std::vector<bool>> in_bag, std::span<const std::vector<std::vector<float>>> oob_scores);

/// The profile line of one multiclass correction (with its newline).
std::string multiclass_profile_line(std::size_t n_classes, double solve_seconds, const CellRefitReport& report,
                                    double backtrack_seconds);

}  // namespace norva::cell_refit
