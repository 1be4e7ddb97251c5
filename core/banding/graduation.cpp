/*
 * Decides whether a graduation may replace the deployed model. It smooths the deployed bank's
 * factored effects under a box allowance, checks the rows and targets the run will read, builds
 * the candidate through graduated_model, and adopts it only when its weighted deviance does not
 * exceed the old one by the guard's ratio, judged over every row or over eval_rows. One binned
 * design, built from the deployed model, feeds three things: the old predictions, the candidate's
 * predictions, and, on a log link with reanchor set, the intercept shift computed before the
 * candidate is predicted for the guard. The smoothing reports come back whether or not the
 * candidate is adopted.
 */
#include "core/banding/graduation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/banding/graduation_deviance.hpp"
#include "core/loss/objective.hpp"
#include "core/loss/row_kernels.hpp"
#include "core/prune/row_inputs.hpp"
#include "core/prune/row_mass.hpp"
#include "core/table_model/serve_rows.hpp"

namespace norva::banding {
namespace {

using table_model::TableModel;

// The guard's rows: all of them, or the listed ones in list order.
struct GuardRows {
  // One vector per input, each the length of the row list; exposure stays empty when the run has
  // none.
  std::vector<float> y, weight, exposure, old_pred, new_pred;
};

// Copies the listed rows into contiguous vectors so the deviance can be summed over them alone.
// Indices are not checked here: the caller has already bounded them by y's length and matched
// every input length to it.
GuardRows gather(std::span<const std::uint32_t> rows, std::span<const float> y, std::span<const float> weight,
                 std::optional<std::span<const float>> exposure, std::span<const float> old_pred,
                 std::span<const float> new_pred) {
  GuardRows g;
  for (const std::uint32_t r : rows) {
    g.y.push_back(y[r]);
    g.weight.push_back(weight[r]);
    if (exposure) g.exposure.push_back((*exposure)[r]);
    g.old_pred.push_back(old_pred[r]);
    g.new_pred.push_back(new_pred[r]);
  }
  return g;
}

// ln(Q / P) with Q = Σ y·w and P = Σ mu·w (× exposure), in row order; 0 when
// either total is not positive.
double log_reanchor_shift(std::span<const float> mu, std::span<const float> y, std::span<const float> weight,
                          std::optional<std::span<const float>> exposure) {
  // Accumulated in double. When every weight or every target is zero, q is 0 and the shift is 0,
  // leaving the intercept alone. Example: Q = 120 and P = 100 give ln 1.2 ≈ 0.182, which under the
  // log link scales every mean by 1.2.
  double q = 0.0, p = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    q += static_cast<double>(y[i]) * static_cast<double>(weight[i]);
    double m = static_cast<double>(mu[i]) * static_cast<double>(weight[i]);
    if (exposure) m *= static_cast<double>((*exposure)[i]);
    p += m;
  }
  return q > 0.0 && p > 0.0 ? std::log(q / p) : 0.0;
}

}  // namespace

// Example with ratio 1.01: an old deviance of 200 admits a new one up to 202. An infinite old
// deviance admits any finite new one, and a NaN new deviance is always refused.
bool graduation_adopts(double old_deviance, double new_deviance, double ratio) {
  return std::isfinite(new_deviance) && !std::isnan(old_deviance) && new_deviance <= old_deviance * ratio;
}

Status check_graduation_rows(std::span<const float> y, std::span<const float> weight,
                             std::optional<std::span<const float>> exposure,
                             std::optional<std::span<const std::uint32_t>> rows) {
  // Bounds are checked against every span first, so a listed row past any input is an internal
  // error rather than an out-of-range read. Then y, weight and exposure are checked in that order,
  // stopping at the first failure.
  auto check = [&](std::size_t r) -> Status {
    if (r >= y.size() || r >= weight.size() || (exposure && r >= exposure->size())) {
      return NrError::internal("graduation row check row escaped");
    }
    if (!std::isfinite(y[r])) return loss::detail::not_finite("graduation", "y", r, y[r]);
    if (!loss::detail::weight_ok(weight[r])) return loss::detail::bad_weight("graduation", r, weight[r]);
    if (exposure) NR_TRY(prune::check_exposure(r, (*exposure)[r]));
    return {};
  };
  if (rows) {
    for (const std::uint32_t r : *rows) NR_TRY(check(r));
  } else {
    for (std::size_t r = 0; r < y.size(); ++r) NR_TRY(check(r));
  }
  return {};
}

Status check_graduation_targets(const loss::ObjectiveTag& objective, std::span<const float> y,
                                std::span<const float> weight,
                                std::optional<std::span<const std::uint32_t>> rows) {
  NR_ASSIGN_OR_RETURN(const loss::Objective choice, loss::loss_choice_from_tag(objective));
  NR_ASSIGN_OR_RETURN(const loss::Loss loss, choice.loss());
  if (!rows) return prune::check_row_values(loss, y, weight, std::nullopt, std::nullopt);
  // The listed rows are widened to size_t for check_row_values, which then reads them instead of
  // every row.
  const std::vector<std::size_t> listed(rows->begin(), rows->end());
  return prune::check_row_values(loss, y, weight, std::nullopt, listed);
}

Status check_graduation_weights(std::span<const float> weight) {
  // Only weights are read, every row in index order, and the first bad one stops the check.
  for (std::size_t r = 0; r < weight.size(); ++r) {
    if (!loss::detail::weight_ok(weight[r])) return loss::detail::bad_weight("graduation", r, weight[r]);
  }
  return {};
}

std::vector<std::uint32_t> numeric_raw_ids(const TableModel& model) {
  std::vector<std::uint32_t> ids;
  for (const AxisProvenance& p : model.provenance) {
    // Only Numeric axes count, one raw id per provenance entry, in provenance order.
    if (p.kind.tag == AxisKind::Tag::Numeric) ids.push_back(p.raw.value);
  }
  return ids;
}

std::uint64_t factored_box_count(const explain::TableBank& bank) {
  std::uint64_t n = 0;
  for (const explain::FactoredEffect& f : bank.factored) n += f.boxes.size();
  return n;
}

Result<GraduationOutcome> apply_graduation_updates_impl(
    const TableModel& model, std::span<const std::vector<float>> columns, std::span<const float> y,
    std::span<const float> weight, std::optional<std::span<const float>> exposure, double alpha,
    const std::vector<std::vector<std::string>>* cat_x, std::span<const GraduationUpdate> updates,
    std::optional<std::span<const std::uint32_t>> eval_rows, std::uint64_t box_budget, bool reanchor) {
  const std::vector<std::uint32_t> numeric = numeric_raw_ids(model);
  const std::uint64_t held = factored_box_count(model.bank);
  // Example: box_budget 5000 with 2000 boxes held gives min(3000, 4096) = 3000 new boxes. A budget
  // at or below the held count gives 0, and a budget of 0 gives the full 4096.
  const std::uint64_t allowance =
      box_budget == 0 ? kGraduationMaxNewBoxes
                      : std::min(box_budget > held ? box_budget - held : 0, kGraduationMaxNewBoxes);
  NR_ASSIGN_OR_RETURN(explain::SmoothedBank smoothed,
                      explain::smooth_high_order(model.bank, numeric, kGraduationBoxesPerEffect, allowance, alpha,
                                                 kGraduationExpansion));
  const bool smoothed_any = std::any_of(smoothed.reports.begin(), smoothed.reports.end(),
                                        [](const explain::HighOrderSmoothingReport& r) { return r.applied; });
  // With nothing to change, the deployed model returns as adopted before any input is read, so bad
  // rows are not reported on this path.
  if (updates.empty() && !smoothed_any) return GraduationOutcome{model, true, std::move(smoothed.reports)};

  // When given, eval_rows must be non-empty and inside y; an empty list would make both deviances
  // 0 and judge nothing.
  if (eval_rows) {
    if (eval_rows->empty()) return NrError::invalid_input("graduation eval_rows must not be empty");
    for (const std::uint32_t r : *eval_rows) {
      if (r >= y.size()) {
        return NrError::invalid_input(fmt::format("graduation eval row {} is out of range for {} rows", r, y.size()));
      }
    }
  }
  const std::size_t n_exposure = exposure ? exposure->size() : y.size();
  if (weight.size() != y.size() || n_exposure != y.size()) {
    return NrError::shape_mismatch(
        fmt::format("graduation input lengths y={}, weight={}, exposure={}", y.size(), weight.size(), n_exposure));
  }
  // Re-anchoring reads every row; the guard reads every row or eval_rows.
  const bool every_row = !eval_rows || (reanchor && model.link == loss::Link::Log);
  const auto read = every_row ? std::nullopt : eval_rows;
  NR_TRY(check_graduation_rows(y, weight, exposure, read));
  NR_TRY(check_graduation_targets(model.schema.objective, y, weight, read));

  // The smoothed bank, not model.bank, receives the updates. smoothed.reports stays intact for the
  // outcome because only the bank member is moved.
  NR_ASSIGN_OR_RETURN(TableModel candidate, graduated_model(model, std::move(smoothed.bank), updates));
  // Binned once from the deployed model and reused for the old and new predictions and for the
  // re-anchoring.
  NR_ASSIGN_OR_RETURN(const data::BinnedMatrix rows,
                      table_model::serve_binned_for_tables(model, columns, cat_x, nullptr));
  if (rows.n_rows != y.size()) {
    return NrError::shape_mismatch(
        fmt::format("graduation design has {} rows but y has {}", rows.n_rows, y.size()));
  }
  // The shift uses the candidate's predictions before f0 changes. Predictions are then computed
  // again, so the guard sees the re-anchored candidate.
  if (reanchor && candidate.link == loss::Link::Log) {
    NR_ASSIGN_OR_RETURN(const std::vector<float> mu, candidate.predict_binned_with(rows, std::nullopt, nullptr));
    candidate.bank.f0 += log_reanchor_shift(mu, y, weight, exposure);
  }
  NR_ASSIGN_OR_RETURN(const std::vector<float> old_pred, model.predict_binned_with(rows, std::nullopt, nullptr));
  NR_ASSIGN_OR_RETURN(const std::vector<float> new_pred, candidate.predict_binned_with(rows, std::nullopt, nullptr));

  const loss::ObjectiveTag& tag = model.schema.objective;
  double old_dev = 0.0, new_dev = 0.0;
  if (eval_rows) {
    // On eval_rows the guard sees only those rows, in list order, with the matching exposure
    // subset when there is one.
    const GuardRows g = gather(*eval_rows, y, weight, exposure, old_pred, new_pred);
    const auto e = exposure ? std::optional<std::span<const float>>(g.exposure) : std::nullopt;
    NR_ASSIGN_OR_RETURN(old_dev, graduation_weighted_deviance(tag, g.y, g.old_pred, g.weight, e));
    NR_ASSIGN_OR_RETURN(new_dev, graduation_weighted_deviance(tag, g.y, g.new_pred, g.weight, e));
  } else {
    NR_ASSIGN_OR_RETURN(old_dev, graduation_weighted_deviance(tag, y, old_pred, weight, exposure));
    NR_ASSIGN_OR_RETURN(new_dev, graduation_weighted_deviance(tag, y, new_pred, weight, exposure));
  }

  // The tighter ratio of 1.001 applies when judging on eval_rows, and 1.01 when judging on all
  // rows.
  const bool adopted = graduation_adopts(old_dev, new_dev, eval_rows ? 1.001 : 1.01);
  // A rejected candidate is never validated; the deployed model comes back with adopted false.
  if (!adopted) return GraduationOutcome{model, false, std::move(smoothed.reports)};
  // If an adopted candidate fails validation, the result is an error, not a rejection.
  NR_TRY(candidate.validate());
  return GraduationOutcome{std::move(candidate), true, std::move(smoothed.reports)};
}

}  // namespace norva::banding
