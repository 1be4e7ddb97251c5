#pragma once
// Graduation of a deployed table model: the caller's smoothed values for
// dense tables (and, with alpha > 0, a diffusion of the factored effects)
// come back into the model only when they do no harm on the training rows.
//
//   smooth factored effects (alpha; box allowance)
//     -> nothing applied and no updates: the model back unchanged, adopted
//     -> eval_rows, lengths, then the values of every row read, and every
//        target read inside the loss's domain
//     -> graduated_model: updates written, bank re-purified
//     -> bin the rows once; log link: intercept += ln(Σ y·w / Σ mu·w·e)
//     -> guard: new deviance finite, old deviance a number, and
//               new <= old × 1.01 (× 1.001 when judged on eval_rows)
//     -> validate and adopt, or the unchanged model and adopted = false
//
// Every sum runs in row order, so adoption does not depend on the threads.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/banding/graduated_model.hpp"
#include "core/error/error.hpp"
#include "core/explain/high_order_smoothing.hpp"
#include "core/loss/types.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::banding {

/// Fixed allowances of the factored smoothing step.
inline constexpr std::uint64_t kGraduationBoxesPerEffect = 1024;
inline constexpr std::uint64_t kGraduationMaxNewBoxes = 4096;
inline constexpr std::uint64_t kGraduationExpansion = 2000000;

struct GraduationOutcome {
  table_model::TableModel model;
  bool adopted = false;
  std::vector<explain::HighOrderSmoothingReport> reports;
};

/// The no-harm guard: the candidate's deviance is finite, the old deviance
/// is a number (a NaN says nothing about harm) and new <= old × ratio.
bool graduation_adopts(double old_deviance, double new_deviance, double ratio);

/// The raw ids of the model's numeric axes, in provenance order.
std::vector<std::uint32_t> numeric_raw_ids(const table_model::TableModel& model);

/// The boxes of all factored effects of a bank.
std::uint64_t factored_box_count(const explain::TableBank& bank);

/// The rows a graduation reads, each in the order y, weight, exposure: the
/// first row whose y is not finite, whose weight is not finite and >= 0 or
/// whose exposure is not finite and > 0 is refused, named by its index in y
/// ("graduation y[{}] must be finite, got {}", "graduation weight[{}] must be
/// finite and >= 0, got {}", "exposure[{}] must be finite and > 0, got {}").
/// Unchecked, a NaN turns the re-anchoring shift into none and the guard's
/// deviance into a refusal. Every row, or the listed rows in list order;
/// the lists must hold every row checked.
Status check_graduation_rows(std::span<const float> y, std::span<const float> weight,
                             std::optional<std::span<const float>> exposure,
                             std::optional<std::span<const std::uint32_t>> rows);

/// The targets graduation reads (the listed rows, or every row), each row
/// finite already (check_graduation_rows): the objective's own domain check
/// of the first target outside it, as "poisson: y[{}] must be >= 0, got {}".
/// A negative count would otherwise shift the re-anchored intercept as if it
/// were observed, or turn the guard's deviance into NaN.
Status check_graduation_targets(const loss::ObjectiveTag& objective, std::span<const float> y,
                                std::span<const float> weight,
                                std::optional<std::span<const std::uint32_t>> rows);

/// The weights of a K-class graduation, all read: "graduation weight[{}]
/// must be finite and >= 0, got {}" at the first bad row.
Status check_graduation_weights(std::span<const float> weight);

/// The graduation of `model` on the training rows (numeric `columns`, labels
/// `cat_x` or null). `box_budget` 0 means no ceiling of the caller's.
Result<GraduationOutcome> apply_graduation_updates_impl(
    const table_model::TableModel& model, std::span<const std::vector<float>> columns, std::span<const float> y,
    std::span<const float> weight, std::optional<std::span<const float>> exposure, double alpha,
    const std::vector<std::vector<std::string>>* cat_x, std::span<const GraduationUpdate> updates,
    std::optional<std::span<const std::uint32_t>> eval_rows, std::uint64_t box_budget, bool reanchor);

}  // namespace norva::banding
