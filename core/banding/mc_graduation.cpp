/*
 * Graduates every class bank of a multiclass table model and keeps the result only if training
 * multinomial deviance allows it. Updates are grouped by class, then each bank is smoothed in
 * class order against a shared box allowance that shrinks by the boxes each class adds. The
 * graduated candidate is re-anchored with per-class intercept shifts, and its deviance is compared
 * with the input model's on the same binned rows; when the guard rejects it, the input model comes
 * back unchanged.
 */
#include "core/banding/mc_graduation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/banding/graduation.hpp"
#include "core/prune/mc_intercept.hpp"
#include "core/table_model/serve_rows.hpp"

namespace norva::banding {
namespace {

using table_model::MultiClassTableModel;
using table_model::TableModel;

// Passed to graduation_adopts as the tolerated ratio of new to old deviance.
inline constexpr double kMultiClassGuardRatio = 1.01;

// Each class's raw scores on the rows, widened to f64.
Result<std::vector<std::vector<double>>> class_logits(std::span<const TableModel> classes,
                                                      const data::BinnedMatrix& rows) {
  std::vector<std::vector<double>> out;
  for (const TableModel& m : classes) {
    NR_ASSIGN_OR_RETURN(const std::vector<float> raw, m.score_raw_with(rows, std::nullopt, nullptr));
    out.emplace_back(raw.begin(), raw.end());
  }
  return out;
}

}  // namespace

Result<double> multinomial_deviance(std::span<const std::vector<double>> logits, std::span<const std::uint32_t> y,
                                    std::span<const float> weight) {
  double d = 0.0;
  // Rows beyond the shorter of y and weight are not counted.
  const std::size_t n = std::min(y.size(), weight.size());
  for (std::size_t i = 0; i < n; ++i) {
    double m = -std::numeric_limits<double>::infinity();
    for (const std::vector<double>& z : logits) {
      if (i >= z.size()) {
        return NrError::shape_mismatch(fmt::format("multinomial deviance: a class has no logit for row {}", i));
      }
      // NaN logits are left out of the row maximum that stabilises the log-sum-exp.
      if (!std::isnan(z[i])) m = std::max(m, z[i]);
    }
    double s = 0.0;
    for (const std::vector<double>& z : logits) s += std::exp(z[i] - m);
    if (y[i] >= logits.size()) {
      return NrError::invalid_input(fmt::format("multinomial deviance: label {} has no class", y[i]));
    }
    // m + log s is the row's log-sum-exp; logits 0 and ln 3 with label 0 give 2w·ln 4, about
    // 2.77w.
    d += (m + std::log(s) - logits[y[i]][i]) * (2.0 * static_cast<double>(weight[i]));
  }
  return d;
}

Result<MultiClassGraduationOutcome> apply_multiclass_graduation(
    const MultiClassTableModel& model, std::span<const std::vector<float>> columns,
    const std::vector<std::vector<std::string>>* cat_x, std::span<const std::uint32_t> y,
    std::span<const float> weight, std::span<const ClassGraduationUpdate> updates, double alpha,
    std::uint64_t box_budget) {
  const std::size_t k_classes = model.classes.size();
  std::vector<std::vector<GraduationUpdate>> by_class(k_classes);
  for (const ClassGraduationUpdate& u : updates) {
    // An out-of-range class is refused before any smoothing runs.
    if (u.class_index >= k_classes) {
      return NrError::invalid_input(
          fmt::format("graduation class {} out of range for {} classes", u.class_index, k_classes));
    }
    by_class[u.class_index].push_back(u.update);
  }

  // One box allowance shared by the classes in order.
  std::uint64_t held = 0;
  for (const TableModel& m : model.classes) held += factored_box_count(m.bank);
  // What the budget still allows after the boxes the banks already hold; zero when they already
  // exceed it.
  std::uint64_t remaining = box_budget > held ? box_budget - held : 0;
  std::vector<explain::TableBank> smoothed_banks;
  MultiClassGraduationOutcome out;
  bool smoothed_any = false;
  for (const TableModel& m : model.classes) {
    // A zero budget gives every class the full per-class maximum; otherwise each class gets the
    // lesser of that maximum and what earlier classes left.
    const std::uint64_t allowance = box_budget == 0 ? kGraduationMaxNewBoxes
                                                    : std::min(remaining, kGraduationMaxNewBoxes);
    NR_ASSIGN_OR_RETURN(explain::SmoothedBank s,
                        explain::smooth_high_order(m.bank, numeric_raw_ids(m), kGraduationBoxesPerEffect, allowance,
                                                   alpha, kGraduationExpansion));
    const std::uint64_t before = factored_box_count(m.bank), after = factored_box_count(s.bank);
    const std::uint64_t growth = after > before ? after - before : 0;
    // Budget 100 with 80 boxes held leaves 20; if class 0 adds 15, class 1 may add at most 5.
    remaining = remaining > growth ? remaining - growth : 0;
    for (const explain::HighOrderSmoothingReport& r : s.reports) smoothed_any = smoothed_any || r.applied;
    smoothed_banks.push_back(std::move(s.bank));
    out.reports.push_back(std::move(s.reports));
  }
  // With nothing to change, the input model is adopted as is, and the length and weight checks
  // below are not run.
  if (updates.empty() && !smoothed_any) {
    out.model = model;
    out.adopted = true;
    return out;
  }

  if (y.size() != weight.size()) {
    return NrError::shape_mismatch(fmt::format("graduation input lengths y={}, weight={}", y.size(), weight.size()));
  }
  // The re-anchoring and both deviances read every weight.
  NR_TRY(check_graduation_weights(weight));
  if (k_classes == 0) return NrError::internal("multiclass tables model has no classes");
  MultiClassTableModel candidate = model;
  for (std::size_t k = 0; k < k_classes; ++k) {
    NR_ASSIGN_OR_RETURN(candidate.classes[k],
                        graduated_model(model.classes[k], std::move(smoothed_banks[k]), by_class[k]));
  }
  NR_ASSIGN_OR_RETURN(const data::BinnedMatrix rows,
                      table_model::serve_binned_for_tables(model.classes[0], columns, cat_x, nullptr));
  if (rows.n_rows != y.size()) {
    return NrError::shape_mismatch(fmt::format("graduation design has {} rows but y has {}", rows.n_rows, y.size()));
  }
  NR_ASSIGN_OR_RETURN(std::vector<std::vector<double>> new_logits, class_logits(candidate.classes, rows));
  NR_ASSIGN_OR_RETURN(const std::vector<double> shifts,
                      prune::multiclass_intercept_shifts(new_logits, y, weight, "graduation reanchor"));
  // The shifts go into both the intercepts and the candidate logits already computed, so the
  // candidate's deviance includes the re-anchoring without scoring again.
  for (std::size_t k = 0; k < k_classes && k < shifts.size(); ++k) {
    candidate.classes[k].bank.f0 += shifts[k];
    for (double& z : new_logits[k]) z += shifts[k];
  }
  // The old deviance is measured on the same binned rows, so both sides see identical inputs.
  NR_ASSIGN_OR_RETURN(const std::vector<std::vector<double>> old_logits, class_logits(model.classes, rows));
  NR_ASSIGN_OR_RETURN(const double old_dev, multinomial_deviance(old_logits, y, weight));
  NR_ASSIGN_OR_RETURN(const double new_dev, multinomial_deviance(new_logits, y, weight));

  out.adopted = graduation_adopts(old_dev, new_dev, kMultiClassGuardRatio);
  if (!out.adopted) {
    out.model = model;
    return out;
  }
  // Only an adopted candidate is validated.
  NR_TRY(candidate.validate());
  out.model = std::move(candidate);
  return out;
}

}  // namespace norva::banding
