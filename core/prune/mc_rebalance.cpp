/*
 * Refits per-class cell corrections for a K-class model against each class's own softmax gradient,
 * then picks one shrink step shared by all classes on holdout rows. rebalance_multiclass_cells
 * collects the refittable supports per bank and rescores the base on the fit rows when a separate
 * fit matrix exists. It turns the base into softmax probabilities and hands them to
 * class_corrections, which fits, purifies and scores one correction bank per class in waves. Each
 * step in kRebalanceSteps is then scored by holdout deviance after intercept re-anchoring, and
 * choose_rebalance_step picks one. The adopted banks are shrunk by scale_correction_bank, and
 * combined builds the final scores from which fresh shifts come.
 */
#include "core/prune/mc_rebalance.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/cell_refit/correction.hpp"
#include "core/engine/boost/loop/softmax.hpp"
#include "core/explain/purify_raw.hpp"
#include "core/prune/mc_intercept.hpp"
#include "core/scoring/score_bank.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::prune {
namespace {

// Classes refitted together; the next wave starts once this one succeeded.
constexpr std::size_t kClassWave = 8;

// z_k = base_k + step × corr_k, per class over the shorter of the two lists.
Result<std::vector<std::vector<double>>> combined(std::span<const std::vector<double>> base,
                                                  const ClassCorrections& corr, double step) {
  std::vector<std::vector<double>> z;
  // The result has min(base.size(), corr.size()) classes; an extra class on either side gets no
  // entry.
  NR_TRY(util::try_resize(z, std::min(base.size(), corr.size()), "rebalance scores"));
  for (std::size_t k = 0; k < z.size(); ++k) {
    const std::vector<double>& c = corr[k].second;
    // Rows are cut to the shorter list: with 100 base rows and 80 correction scores, z_k has 80
    // rows.
    const std::size_t n = std::min(base[k].size(), c.size());
    NR_ASSIGN_OR_RETURN(z[k], util::try_alloc<double>(n, "rebalance scores"));
    // Step 0 returns base unchanged and step 1 adds the whole correction; for example, base 0.4,
    // correction -0.2 and step 0.25 give 0.35.
    for (std::size_t r = 0; r < n; ++r) z[k][r] = base[k][r] + step * c[r];
  }
  return z;
}

Result<std::vector<double>> score_class(const explain::TableBank& bank, const engine::Model& model,
                                        const data::BinnedMatrix& m) {
  // One score per row of `m`, filled by the bank scorer using this class model's categorical
  // encoders.
  NR_ASSIGN_OR_RETURN(std::vector<double> s, util::try_alloc<double>(m.n_rows, "rebalance class scores"));
  NR_TRY(scoring::score_bank_binned(s, bank, model.schema.cat_encoders.encoders, m));
  return s;
}

}  // namespace

// Example: deviances {5, 4, 4, NaN} choose index 1, because index 2 only ties. If every value is
// NaN or infinite, the result stays 0, the zero step.
std::size_t choose_rebalance_step(std::span<const double> deviances) {
  std::size_t chosen = 0;
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < deviances.size(); ++i) {
    // Strictly below: the smaller step keeps a tie; NaN and ±inf never win.
    if (std::isfinite(deviances[i]) && deviances[i] < best) {
      best = deviances[i];
      chosen = i;
    }
  }
  return chosen;
}

Status scale_correction_bank(explain::TableBank& bank, double step) {
  // Scaling a function by s scales its variance by s², hence step × step below; for example, step
  // 0.5 turns value 2 into 1 and variance 4 into 1.
  bank.f0 *= step;
  for (explain::EffectTable& t : bank.tables) {
    NR_ASSIGN_OR_RETURN(std::vector<double> values, t.values.dense_values());
    for (double& v : values) v *= step;
    const std::vector<std::size_t> shape = t.values.shape();
    // The tensor is rebuilt from the dense vector with the original shape, so a sparse table comes
    // back dense.
    NR_ASSIGN_OR_RETURN(t.values, explain::Tensor::from_vec(shape, std::move(values)));
    t.variance *= step * step;
  }
  return {};
}

Result<ClassCorrections> class_corrections(const engine::MultiClassModel& model,
                                           std::span<const std::vector<std::vector<std::uint32_t>>> axis_lists,
                                           const data::BinnedMatrix& design, const data::BinnedMatrix& fit_design,
                                           std::span<const float> probs, std::span<const std::uint32_t> y,
                                           std::span<const float> w, const explain::RefMeasure& measure,
                                           std::optional<std::span<const float>> mass) {
  const std::size_t n_classes = model.classes.size();
  ClassCorrections out;
  NR_TRY(util::try_reserve(out, n_classes, "class corrections"));
  // Classes run in waves of kClassWave. With 19 classes the waves are 8, 8 and 3, and an error in
  // one wave returns before the next wave starts. Results are appended in class order, so out[k]
  // belongs to class k.
  for (std::size_t start = 0; start < n_classes; start += kClassWave) {
    const std::size_t len = std::min(kClassWave, n_classes - start);
    NR_ASSIGN_OR_RETURN(auto wave, util::parallel_map(len, [&](std::size_t i) -> Result<ClassCorrections::value_type> {
                          const std::size_t k = start + i;
                          // A class without an axis list is an internal error rather than an empty
                          // refit.
                          if (k >= axis_lists.size()) {
                            return NrError::internal(fmt::format("multiclass rebalance: no supports for class {}", k));
                          }
                          const engine::Model& m = model.classes[k];
                          loss::GradHess gh;
                          // Every class reads the same n × K probability buffer; k selects which
                          // class's gradient and hessian are filled.
                          NR_TRY(engine::boost::fill_grad_hess_from_probs(probs, y, w, k, n_classes, gh));
                          std::vector<double> target, weight;
                          // The refit target and weight come from g and h over the fit rows only.
                          NR_TRY(rebalance_targets(gh.g, gh.h, fit_design.n_rows, target, weight));
                          NR_ASSIGN_OR_RETURN(const engine::CorrectionBank correction,
                                              cell_refit::fit_cell_correction(m, fit_design, target, weight,
                                                                              axis_lists[k], rebalance_refit_spec()));
                          // Purification runs on the full design under the measure and optional
                          // mass, but scoring below uses fit_design, so the scores line up row for
                          // row with the base that produced the probabilities.
                          NR_ASSIGN_OR_RETURN(explain::TableBank bank,
                                              explain::purify_correction(m, design, measure, mass, correction.tables));
                          NR_ASSIGN_OR_RETURN(std::vector<double> scores, score_class(bank, m, fit_design));
                          return ClassCorrections::value_type(std::move(bank), std::move(scores));
                        }));
    for (auto& c : wave) out.push_back(std::move(c));
  }
  return out;
}

Result<std::pair<std::optional<MulticlassCorrections>, RebalanceReport>> rebalance_multiclass_cells(
    const engine::MultiClassModel& model, std::span<const explain::TableBank> banks,
    std::span<const std::vector<double>> base, const data::BinnedMatrix& design, std::span<const std::uint32_t> y,
    std::span<const float> w, const explain::RefMeasure& measure, std::optional<std::span<const float>> mass) {
  using Out = std::pair<std::optional<MulticlassCorrections>, RebalanceReport>;
  const std::size_t n_classes = model.classes.size();
  // Guard needed because model.classes[0] is read below for provenance and fit rows.
  if (n_classes == 0) return NrError::internal("multiclass rebalance: the model has no classes");

  // Every class maps its supports through class 0's provenance, so a support
  // is excluded for all classes or for none.
  std::vector<std::vector<std::vector<std::uint32_t>>> axis_lists;
  // The sets merge the supports of all banks and remove duplicates; only supports of order 1 or 2
  // that were not left out can be refitted.
  std::set<FeatureSet> refittable, excluded;
  NR_TRY(util::try_grow("rebalance supports", [&] {
    for (const explain::TableBank& bank : banks) {
      std::vector<FeatureSet> supports;
      for (const explain::EffectTable& t : bank.tables) supports.push_back(t.u);
      auto [axes, left_out] = rebalance_supports(model.classes[0].provenance, supports);
      for (const FeatureSet& u : supports) {
        if (u.order() <= 2 && std::find(left_out.begin(), left_out.end(), u) == left_out.end()) refittable.insert(u);
      }
      excluded.insert(left_out.begin(), left_out.end());
      axis_lists.push_back(std::move(axes));
    }
  }));
  RebalanceReport report;
  report.excluded.assign(excluded.begin(), excluded.end());
  // Nothing to refit means no correction; the report carries only the excluded supports, and
  // adopted keeps its default.
  if (refittable.empty()) return Out(std::nullopt, std::move(report));

  // When a separate fit-row matrix exists, the base is rescored on it from the banks so that base,
  // probabilities and corrections share its rows; otherwise the caller's base and design are used
  // as given.
  NR_ASSIGN_OR_RETURN(const std::optional<data::BinnedMatrix> fit, fit_rows_matrix(model.classes[0], design));
  const data::BinnedMatrix& fit_design = fit ? *fit : design;
  std::vector<std::vector<double>> rescored;
  if (fit) {
    NR_ASSIGN_OR_RETURN(rescored, util::parallel_map(std::min(banks.size(), n_classes), [&](std::size_t k) {
                          return score_class(banks[k], model.classes[k], *fit);
                        }));
    // base now views rescored, which lives until the end of this function.
    base = rescored;
  }

  // Holdout row indices are taken over y's length; the deviance later reads scores only at these
  // rows.
  const std::size_t n = y.size();
  std::vector<std::uint32_t> holdout;
  for (std::size_t r = 0; r < n; ++r) {
    if (is_rebalance_holdout(r)) holdout.push_back(static_cast<std::uint32_t>(r));
  }
  std::vector<std::vector<float>> narrowed;
  // The softmax takes float scores, so the double base is narrowed into a copy; the copy is
  // released right after the call.
  NR_TRY(util::try_resize(narrowed, base.size(), "rebalance softmax scores"));
  for (std::size_t k = 0; k < base.size(); ++k) {
    NR_ASSIGN_OR_RETURN(narrowed[k], util::try_alloc<float>(base[k].size(), "rebalance softmax scores"));
    for (std::size_t r = 0; r < base[k].size(); ++r) narrowed[k][r] = static_cast<float>(base[k][r]);
  }
  std::vector<float> probs;
  // probs is the n × K softmax that class_corrections expects.
  NR_TRY(engine::boost::multiclass_softmax(narrowed, n_classes, n, probs));
  narrowed = {};
  NR_ASSIGN_OR_RETURN(ClassCorrections corr,
                      class_corrections(model, axis_lists, design, fit_design, probs, y, w, measure, mass));
  // The probabilities are no longer needed once the corrections exist.
  probs = {};

  report.supports = refittable.size();
  report.holdout_rows = holdout.size();
  double step = 1.0;
  // With no holdout rows there is no search: step stays 1 and the full correction is adopted.
  if (!holdout.empty()) {
    std::array<double, kRebalanceSteps.size()> deviances{};
    std::vector<double> scratch;
    for (std::size_t i = 0; i < kRebalanceSteps.size(); ++i) {
      NR_ASSIGN_OR_RETURN(const std::vector<std::vector<double>> z,
                          combined(base, corr, static_cast<double>(kRebalanceSteps[i])));
      // Shifts are recomputed for each step, so every candidate is compared after re-anchoring
      // each class to its observed total.
      NR_ASSIGN_OR_RETURN(const std::vector<double> shifts, multiclass_intercept_shifts(z, y, w, "rebalance step"));
      std::vector<std::vector<float>> scores;
      NR_TRY(util::try_resize(scores, z.size(), "rebalance holdout scores"));
      // Only holdout entries are written; the deviance reads only those rows. A class without a
      // shift uses 0.
      for (std::size_t k = 0; k < z.size(); ++k) {
        NR_ASSIGN_OR_RETURN(scores[k], util::try_alloc<float>(n, "rebalance holdout scores"));
        const double shift = k < shifts.size() ? shifts[k] : 0.0;
        for (const std::uint32_t r : holdout) {
          if (r < z[k].size()) scores[k][r] = static_cast<float>(z[k][r] + shift);
        }
      }
      NR_ASSIGN_OR_RETURN(deviances[i],
                          engine::boost::multiclass_deviance_for_rows_with_scratch(scores, y, w, holdout, scratch));
    }
    const std::size_t chosen = choose_rebalance_step(deviances);
    // Index 0 is step 0, so the "before" deviance is the unchanged base with fresh shifts.
    report.holdout_deviance_before = deviances[0];
    // When no deviance is finite, the chosen index is 0 and "after" is reported as infinity.
    report.holdout_deviance_after =
        std::isfinite(deviances[chosen]) ? deviances[chosen] : std::numeric_limits<double>::infinity();
    step = static_cast<double>(kRebalanceSteps[chosen]);
    // A chosen step of 0, which includes the case where nothing is finite, means the corrections
    // are not adopted.
    if (!(step > 0.0)) return Out(std::nullopt, std::move(report));
  }
  report.adopted = true;
  report.step = step;

  MulticlassCorrections out;
  NR_TRY(util::try_reserve(out.banks, corr.size(), "rebalance corrections"));
  for (auto& [bank, scores] : corr) {
    // At step 1 the banks are moved out unscaled, which avoids the dense rebuild.
    if (step < 1.0) NR_TRY(scale_correction_bank(bank, step));
    out.banks.push_back(std::move(bank));  // the scores stay behind for the re-anchor
  }
  // combined reads only the unscaled scores left in corr and multiplies them by step, so these
  // scores match the scaled banks just moved out.
  NR_ASSIGN_OR_RETURN(const std::vector<std::vector<double>> z, combined(base, corr, step));
  NR_ASSIGN_OR_RETURN(out.shifts, multiclass_intercept_shifts(z, y, w, "rebalance reanchor"));
  return Out(std::move(out), std::move(report));
}

}  // namespace norva::prune
