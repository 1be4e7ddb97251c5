/*
 * Refits the kept order-1 and order-2 supports of a pruned single-output bank and decides whether
 * to keep the refit. rebalance_single maps supports to model axes with rebalance_supports and
 * picks the fit-row design through fit_rows_matrix. It turns the loss gradient and hessian of the
 * current scores into targets and weights with rebalance_targets, then fits a cell correction and
 * purifies it into a table bank. After an optional re-anchoring, the correction is added only if
 * the holdout deviance does not rise.
 */
#include "core/prune/rebalance.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "core/cell_refit/correction.hpp"
#include "core/engine/boost/leaf/reanchor.hpp"
#include "core/explain/bank_assign.hpp"
#include "core/explain/purify_raw.hpp"
#include "core/prune/profile.hpp"
#include "core/prune/reanchor.hpp"
#include "core/prune/rows_deviance.hpp"
#include "core/scoring/score_bank.hpp"
#include "core/util/checked.hpp"

namespace norva::prune {

std::pair<std::vector<std::vector<std::uint32_t>>, std::vector<FeatureSet>> rebalance_supports(
    std::span<const AxisProvenance> provenance, std::span<const FeatureSet> supports) {
  // raw id -> its only axis, or none when the raw feature has several.
  std::map<std::uint32_t, std::optional<std::uint32_t>> axis_of;
  for (std::uint32_t a = 0; a < provenance.size(); ++a) {
    // A second axis from the same raw feature clears its entry. For raw ids 5, 7, 5 on axes 0, 1,
    // 2, feature 7 maps to axis 1 and feature 5 to none, so {7} gives [1] and {5,7} is excluded.
    const auto [it, fresh] = axis_of.emplace(provenance[a].raw.value, a);
    if (!fresh) it->second.reset();
  }
  std::vector<std::vector<std::uint32_t>> axes;
  std::vector<FeatureSet> excluded;
  for (const FeatureSet& u : supports) {
    // Supports of order three or more are left out of both returned lists.
    if (u.order() >= 3) continue;
    std::vector<std::uint32_t> list;
    bool ok = true;
    for (const FeatureId id : u.ids()) {
      const auto it = axis_of.find(id.value);
      if (it == axis_of.end() || !it->second) {
        ok = false;
        break;
      }
      list.push_back(*it->second);
    }
    if (!ok) {
      excluded.push_back(u);
      continue;
    }
    std::sort(list.begin(), list.end());
    axes.push_back(std::move(list));
  }
  return {std::move(axes), std::move(excluded)};
}

Result<std::optional<data::BinnedMatrix>> fit_rows_matrix(const engine::Model& model, const data::BinnedMatrix& x) {
  // Without stored bins, a model with a CategoricalTS axis fails here; a model with no such axis
  // gets none, so the caller uses x as given.
  if (!model.training_cat_bins) {
    for (const AxisProvenance& p : model.provenance) {
      if (p.kind.tag == AxisKind::Tag::CategoricalTS) {
        return NrError::invalid_input(
            "scoring the fit rows needs their training-time categorical bins, which only a fresh fit carries (a "
            "loaded model has none)");
      }
    }
    return std::optional<data::BinnedMatrix>();
  }
  if (model.training_cat_bins->empty()) return std::optional<data::BinnedMatrix>();
  data::BinnedMatrix copy = x;
  for (const engine::TrainingCatBins& e : *model.training_cat_bins) {
    // Every stored column must have one bin per design row and name an axis inside the design; the
    // first one that does not fails the call.
    if (e.bins.size() != x.n_rows) {
      return NrError::shape_mismatch(fmt::format(
          "the fit rows' training-time bins cover {} rows but the design has {}: score the fit design itself",
          e.bins.size(), x.n_rows));
    }
    if (e.axis >= copy.columns.size()) {
      return NrError::internal(fmt::format("training-time bins name axis {}, outside the design", e.axis));
    }
    copy.columns[e.axis] = e.bins;
  }
  return std::optional<data::BinnedMatrix>(std::move(copy));
}

cell_refit::CellRefitSpec rebalance_refit_spec() {
  cell_refit::CellRefitSpec spec;
  spec.base = 4000.0;
  spec.gamma = 2.0;
  spec.pilot_sweeps = 30;
  spec.refit_sweeps = 100;
  spec.tol = 1e-4;
  spec.max_fit_rows = 1'000'000;
  spec.coarse_width = 24;
  return spec;
}

Status rebalance_targets(std::span<const float> g, std::span<const float> h, std::size_t n,
                         std::vector<double>& target, std::vector<double>& weight) {
  NR_ASSIGN_OR_RETURN(target, util::try_alloc<double>(n, "rebalance target"));
  NR_ASSIGN_OR_RETURN(weight, util::try_alloc<double>(n, "rebalance weight"));
  // The loop also stops at the end of g or h. Holdout rows are skipped and keep their allocated
  // target and weight.
  for (std::size_t r = 0; r < n && r < g.size() && r < h.size(); ++r) {
    if (is_rebalance_holdout(r)) continue;
    // fmax also maps a NaN hessian to 1e-12; for g = 0.4 and h = 2 the target is -0.2 with weight
    // 2.
    const double m = std::fmax(static_cast<double>(h[r]), 1e-12);
    target[r] = -static_cast<double>(g[r]) / m;
    weight[r] = m;
  }
  return {};
}

namespace {

Result<std::vector<double>> score_on(const explain::TableBank& bank, const engine::Model& model,
                                     const data::BinnedMatrix& m) {
  NR_ASSIGN_OR_RETURN(std::vector<double> s, util::try_alloc<double>(m.n_rows, "rebalance score"));
  NR_TRY(scoring::score_bank_binned(s, bank, model.schema.cat_encoders.encoders, m));
  return s;
}

}  // namespace

Result<std::pair<explain::TableBank, RebalanceReport>> rebalance_single(const RebalanceInputs& in,
                                                                        explain::TableBank bank,
                                                                        std::span<const double> scores_on_x) {
  const auto t_total = Clock::now();
  const engine::Model& model = *in.model;
  RebalanceReport rep;
  auto [axis_lists, excluded] = rebalance_supports(model.provenance, in.keep);
  rep.excluded = std::move(excluded);
  // With nothing to refit, the bank comes back unchanged and the report lists only the excluded
  // supports.
  if (axis_lists.empty()) return std::pair<explain::TableBank, RebalanceReport>(std::move(bank), std::move(rep));
  rep.supports = axis_lists.size();

  NR_ASSIGN_OR_RETURN(const std::optional<data::BinnedMatrix> fit_design, fit_rows_matrix(model, *in.x));
  const data::BinnedMatrix& design = fit_design ? *fit_design : *in.x;
  std::vector<double> rescored;
  if (fit_design) {
    NR_ASSIGN_OR_RETURN(rescored, score_on(bank, model, design));
  }
  // When training-time bins replace columns, the bank is rescored on that design, since the
  // caller's scores come from x.
  const std::span<const double> scores = fit_design ? std::span<const double>(rescored) : scores_on_x;
  const auto t_ready = Clock::now();

  const std::size_t n = design.n_rows;
  NR_ASSIGN_OR_RETURN(std::vector<float> raw, util::try_alloc<float>(scores.size(), "rebalance raw"));
  for (std::size_t i = 0; i < scores.size(); ++i) {
    // Raw scores are the f32 score plus the offset, with 0 past the end of a short offset.
    const float off = in.offset && i < in.offset->size() ? (*in.offset)[i] : 0.0f;
    raw[i] = static_cast<float>(scores[i]) + off;
  }
  loss::GradHess gh;
  NR_TRY(util::try_grow("rebalance gradient", [&] {
    gh.g.resize(raw.size());
    gh.h.resize(raw.size());
  }));
  NR_TRY(in.loss->grad_hess(in.y, raw, in.w, gh));

  std::vector<double> target, weight;
  NR_TRY(rebalance_targets(gh.g, gh.h, n, target, weight));
  std::vector<std::size_t> holdout;
  // Holdout membership depends on the row index alone, so the same rows are held out on every call
  // over the same design.
  for (std::size_t r = 0; r < n; ++r) {
    if (is_rebalance_holdout(r)) holdout.push_back(r);
  }
  NR_ASSIGN_OR_RETURN(const engine::CorrectionBank correction,
                      cell_refit::fit_cell_correction(model, design, target, weight, axis_lists, rebalance_refit_spec()));
  NR_ASSIGN_OR_RETURN(const explain::TableBank delta,
                      explain::purify_correction(model, *in.x, in.measure, in.mass, correction.tables));
  NR_ASSIGN_OR_RETURN(const std::vector<double> delta_scores, score_on(delta, model, design));
  const std::size_t m = std::min(scores.size(), delta_scores.size());
  std::vector<double> combined(m);
  for (std::size_t i = 0; i < m; ++i) combined[i] = scores[i] + delta_scores[i];

  double shift2 = 0.0;
  // The corrected scores get the same link rule as the keep-set re-anchoring; any other link
  // leaves shift2 at 0.
  if (in.reanchored) {
    if (in.loss->link() == loss::Link::Log) {
      NR_ASSIGN_OR_RETURN(shift2, reanchor_shift(combined, in.y, in.w, in.offset, *in.loss));
    } else if (in.loss->link() == loss::Link::Logit) {
      NR_ASSIGN_OR_RETURN(const std::vector<float> narrowed, narrow_scores(combined));
      NR_ASSIGN_OR_RETURN(shift2, engine::boost::reanchor_delta(loss::Link::Logit, in.y, in.w, narrowed, in.offset));
    }
    for (double& c : combined) c += shift2;
  }

  rep.holdout_rows = holdout.size();
  bool adopt = true;
  if (!holdout.empty()) {
    // before uses the retained scores and after uses the corrected, re-anchored ones, both on the
    // same holdout rows.
    NR_ASSIGN_OR_RETURN(const double before, rows_deviance(scores, holdout, in.y, in.w, in.offset, *in.loss));
    NR_ASSIGN_OR_RETURN(const double after, rows_deviance(combined, holdout, in.y, in.w, in.offset, *in.loss));
    rep.holdout_deviance_before = before;
    rep.holdout_deviance_after = after;
    if (profiling()) {
      fmt::print(stderr, "[rebalance]  slice check {:.2f}s (before={:.5f} after={:.5f})\n", seconds_since(t_ready),
                 before, after);
    }
    adopt = !(after > before);  // a tie, or a NaN, adopts
  }
  // With no holdout rows, adoption is unconditional. Adopting adds the delta tables and the new
  // shift; rejecting leaves the bank untouched with step 0.
  if (adopt) {
    NR_TRY(explain::add_bank_assign(bank, delta));
    bank.f0 += shift2;
    rep.adopted = true;
    rep.step = 1.0;
  }
  if (profiling()) fmt::print(stderr, "[prune] rebalance TOTAL {:.2f}s\n", seconds_since(t_total));
  return std::pair<explain::TableBank, RebalanceReport>(std::move(bank), std::move(rep));
}

}  // namespace norva::prune
