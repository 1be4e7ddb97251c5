#pragma once
// Graduation of a K-class table model: every class bank takes its own
// updates (and, with alpha > 0, its factored smoothing, classes in order
// since each class's box allowance depends on the boxes earlier classes
// added); the candidate is re-anchored per class so predicted and observed
// class totals agree, and adopted only when its training multinomial
// deviance is finite and at most 1.01 times the old one.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/banding/graduated_model.hpp"
#include "core/error/error.hpp"
#include "core/explain/high_order_smoothing.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::banding {

/// New values of one dense table of one class bank.
struct ClassGraduationUpdate {
  std::uint64_t class_index = 0;
  GraduationUpdate update;
};

struct MultiClassGraduationOutcome {
  table_model::MultiClassTableModel model;
  bool adopted = false;
  std::vector<std::vector<explain::HighOrderSmoothingReport>> reports;  // one list per class
};

/// Σ over rows of 2·w·(logsumexp of the row's logits − the logit of its
/// class); `logits` holds one list per class.
Result<double> multinomial_deviance(std::span<const std::vector<double>> logits, std::span<const std::uint32_t> y,
                                    std::span<const float> weight);

/// The graduation of every class bank on the training rows (class ids `y`);
/// every weight must be finite and >= 0 (check_graduation_weights).
Result<MultiClassGraduationOutcome> apply_multiclass_graduation(
    const table_model::MultiClassTableModel& model, std::span<const std::vector<float>> columns,
    const std::vector<std::vector<std::string>>* cat_x, std::span<const std::uint32_t> y,
    std::span<const float> weight, std::span<const ClassGraduationUpdate> updates, double alpha,
    std::uint64_t box_budget);

}  // namespace norva::banding
