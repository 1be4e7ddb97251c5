/*
 * Repairs a table bank so that every constrained feature steps the constrained way across its
 * merged bins, and reports what was measured and changed. build_families groups the tables that
 * hold each constrained feature into a family and opens one report entry per constraint.
 * repair_bank_with_cap measures every family and returns the bank unchanged when all pass.
 * Otherwise it works on a copy in this order: fit each main effect, plan and apply caps on
 * interaction tables, re-purify what was clipped, refit each main against its partners' envelope,
 * re-centre, and measure again. enforce_monotone runs this on a model and may re-anchor the
 * intercept afterwards.
 */
#include "core/monotone/repair.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "core/explain/weights_from_support.hpp"
#include "core/monotone/envelope.hpp"
#include "core/monotone/pava.hpp"
#include "core/monotone/repair_rows.hpp"
#include "core/monotone/repurify_modified.hpp"
#include "core/prune/reanchor.hpp"
#include "core/util/num_text.hpp"

namespace norva::monotone {

namespace {

// A step passes when it is at least this far below zero.
constexpr double kStepTolerance = -1e-9;
// A clip sweep that moves no cell by more than this ends the projection.
constexpr double kSweepSettled = 1e-12;
// Sweep limit for a table capped by two or more families; a table capped by a single family gets
// exactly one sweep, since one projection already meets its caps.
constexpr int kMaxSweeps = 8;

using Caps = std::vector<std::optional<double>>;
// Per clipped table (ascending index): the families that cap it, with their caps.
using ClipPlan = std::map<std::uint64_t, std::vector<std::pair<std::size_t, Caps>>>;

// max(0, x) with a NaN counting as 0.
double positive(double x) { return x > 0.0 ? x : 0.0; }

// Raises `acc` to |a - b| when larger; NaN differences are ignored.
void raise_to(double& acc, double a, double b) {
  const double d = std::fabs(a - b);
  if (d > acc) acc = d;
}

std::vector<std::uint32_t> raw_ids(const explain::FeatureSet& u) {
  std::vector<std::uint32_t> out;
  for (const FeatureId f : u.ids()) out.push_back(f.value);
  return out;
}

// Linear search by feature. The pointer goes into report.features and is only valid while that
// vector is not resized; build_families has added every entry before any caller takes one.
Result<FeatureReport*> report_of(MonotoneReport& report, FeatureId f) {
  for (FeatureReport& r : report.features) {
    if (r.feature == f) return &r;
  }
  // Every constraint gets an entry in build_families, so a missing entry is an internal fault
  // rather than bad input.
  return repair_fault("feature report");
}

Status replace_values(explain::EffectTable& table, std::vector<double> values) {
  // Keeps the table's shape, so `values` must be in the same cell order that dense_values
  // returned.
  NR_ASSIGN_OR_RETURN(table.values, explain::Tensor::from_vec(table.values.shape(), std::move(values)));
  return ok_status();
}

// Step 1: one report per constraint and one family per constrained feature
// that has a main effect.
Result<std::vector<Family>> build_families(const explain::TableBank& bank, std::span<const MonotoneSign> constraints,
                                           MonotoneReport& report) {
  std::vector<Family> families;
  for (const MonotoneSign& c : constraints) {
    const FeatureId f = c.feature;
    FeatureReport r;
    r.feature = f;
    r.sign = c.increasing ? 1 : -1;
    Family fam;
    fam.feature = f;
    fam.increasing = c.increasing;
    fam.sign = c.increasing ? 1.0 : -1.0;
    // The first order-1 table holding f becomes the main effect; any later order-1 table with f is
    // neither the main nor an interaction.
    std::optional<std::uint64_t> main;
    for (std::uint64_t i = 0; i < bank.tables.size(); ++i) {
      const auto& u = bank.tables[i].u;
      if (!u.contains(f)) continue;
      // Every support holding f is recorded, the main included; the sort below makes the list
      // lexicographic.
      r.tables.push_back(raw_ids(u));
      if (u.order() == 1) {
        if (!main) main = i;
      } else {
        fam.interactions.push_back(i);
      }
    }
    for (std::uint64_t j = 0; j < bank.factored.size(); ++j) {
      if (!bank.factored[j].u.contains(f)) continue;
      r.tables.push_back(raw_ids(bank.factored[j].u));
      fam.factored.push_back(j);
    }
    std::sort(r.tables.begin(), r.tables.end());
    // The steps are measured and fitted on the main effect's merged cells:
    // without one, or with a banded one, there is nothing to fit them on.
    // Both come from how the caller built the model, so they are refused
    // as input with what to do about them.
    if (!main) {
      // A feature with no tables at all is reported with no family, because there is nothing to
      // repair.
      if (!fam.interactions.empty() || !fam.factored.empty()) {
        return NrError::invalid_input(fmt::format(
            "monotone repair: constrained feature {} has interactions but no main effect; keep its main effect "
            "(keep-set entry [{}]) or drop its constraint",
            f.value, f.value));
      }
      // Such a feature adds no family, so it is never measured, and its report entry keeps the
      // default worst steps.
      report.features.push_back(std::move(r));
      continue;
    }
    if (*main >= bank.tables.size()) return repair_fault("main table");
    const auto& axes = bank.tables[*main].axes;
    // Only the first axis is checked for banding.
    if (!axes.empty() && axes[0].band_of) {
      return NrError::invalid_input(fmt::format(
          "monotone repair: the main effect of constrained feature {} is banded; enforce the constraint before "
          "banding, or drop it",
          f.value));
    }
    if (f.value >= bank.merged_grids.size()) return repair_fault("raw feature outside the merged grids");
    fam.main = *main;
    const std::uint64_t n_bins = bank.merged_grids[f.value].n_bins;
    // Cell 0 is the missing cell and fit_main leaves it out. For 5 bins that leaves 4 cells and 3
    // adjacent steps; 2 or fewer bins leave no step.
    fam.n_steps = n_bins >= 3 ? n_bins - 2 : 0;
    families.push_back(std::move(fam));
    report.features.push_back(std::move(r));
  }
  return families;
}

// Isotonic fit of a main effect's non-missing cells under per-step floors;
// the missing cell 0 is left as it is.
Status fit_main(explain::TableBank& bank, const Family& fam, std::span<const double> weights,
                std::span<const std::optional<double>> floors) {
  if (fam.main >= bank.tables.size()) return repair_fault("main");
  explain::EffectTable& main = bank.tables[fam.main];
  NR_ASSIGN_OR_RETURN(std::vector<double> values, main.values.dense_values());
  // An empty weight list or table is left as it is; this also guards the subspan(1) and the size
  // minus one below.
  if (weights.empty() || values.empty()) return ok_status();
  const std::span<const double> tail(values.data() + 1, values.size() - 1);
  NR_ASSIGN_OR_RETURN(const auto fitted, shifted_pava(tail, weights.subspan(1), floors, fam.increasing));
  // Copies back only as many cells as both sides hold, so a shorter fit leaves the remaining cells
  // untouched.
  const std::size_t n = std::min(fitted.size(), values.size() - 1);
  std::copy_n(fitted.begin(), n, values.begin() + 1);
  return replace_values(main, std::move(values));
}

// For each family and each interaction partner, sets a cap only on the steps where the fitted main
// step plus the envelope falls below tolerance. Partners are indexed interactions first, then
// factored tables, as the loops over `steps` assume. The result is keyed by table index, so one
// table can collect caps from several families.
Result<ClipPlan> plan_clips(const explain::TableBank& bank, std::span<const Family> families) {
  ClipPlan plan;
  for (std::size_t k = 0; k < families.size(); ++k) {
    const Family& fam = families[k];
    NR_ASSIGN_OR_RETURN(const auto steps, family_steps(fam, bank));
    NR_ASSIGN_OR_RETURN(const Envelope env, envelope(fam.n_steps, steps));
    if (fam.main >= bank.tables.size()) return repair_fault("main");
    NR_ASSIGN_OR_RETURN(const auto m, main_steps(bank.tables[fam.main], fam));
    const std::size_t n_inter = std::min(steps.size(), fam.interactions.size());
    auto floor_at = [&](std::size_t p, std::uint64_t t) -> Result<double> {
      if (t >= steps[p].floor.size()) return repair_fault("step floor");
      return steps[p].floor[t];
    };
    for (std::size_t j = 0; j < fam.interactions.size(); ++j) {
      Caps caps(fam.n_steps);
      bool any = false;
      for (std::uint64_t t = 0; t < fam.n_steps; ++t) {
        // Steps missing from the main or envelope measurement count as 0.
        const double m_t = t < m.size() ? m[t] : 0.0;
        const double e_t = t < env.values.size() ? env.values[t] : 0.0;
        if (m_t + e_t >= kStepTolerance) continue;
        double factored = 0.0;
        for (std::size_t p = fam.interactions.size(); p < steps.size(); ++p) {
          NR_ASSIGN_OR_RETURN(const double s, floor_at(p, t));
          factored += positive(-s);
        }
        double inter = 0.0;
        for (std::size_t p = 0; p < n_inter; ++p) {
          NR_ASSIGN_OR_RETURN(const double s, floor_at(p, t));
          inter += positive(-s);
        }
        // An interaction with no measured steps gets no cap at this step.
        if (j >= steps.size()) continue;
        NR_ASSIGN_OR_RETURN(const double s_j, floor_at(j, t));
        const double d = positive(-s_j);
        if (inter > 0.0 && d > 0.0) {
          // The main step's slack beyond what the factored partners take,
          // shared in proportion to how far each partner steps the wrong way.
          caps[t] = (-d * positive(m_t - factored)) / inter;
          any = true;
        }
      }
      // A table gets a plan entry only if at least one of its steps was capped.
      if (any) plan[fam.interactions[j]].emplace_back(k, std::move(caps));
    }
  }
  return plan;
}

// Projects each planned table onto the caps of all its families with Dykstra's cyclic projection.
// Each family keeps a correction that is added back before its next projection, so repeated sweeps
// move toward the nearest point that meets every cap at once.
Status clip_tables(explain::TableBank& bank, std::span<const Family> families, const ClipPlan& plan,
                   std::span<const std::vector<double>> reference, const RepairRows& rows, double total,
                   MonotoneReport& report, std::set<std::uint64_t>& modified) {
  for (const auto& [t_index, entries] : plan) {
    if (t_index >= bank.tables.size()) return repair_fault("clipped table");
    const explain::EffectTable& table = bank.tables[t_index];
    // Cell weights are computed once per table and shared by every family's projection of it.
    NR_ASSIGN_OR_RETURN(const auto w, cell_weights(table, bank, reference, rows, total));
    NR_ASSIGN_OR_RETURN(std::vector<double> x, table.values.dense_values());
    // Kept so that clip_change measures the total move from the values as they stood before
    // clipping, not the move of a single sweep.
    const std::vector<double> x0 = x;
    std::vector<std::vector<double>> corrections(entries.size(), std::vector<double>(x.size(), 0.0));
    const int limit = entries.size() >= 2 ? kMaxSweeps : 1;
    std::vector<double> y(x.size());
    for (int sweep = 1;; ++sweep) {
      double largest = 0.0;
      for (std::size_t e = 0; e < entries.size(); ++e) {
        const auto& [k, caps] = entries[e];
        if (k >= families.size()) return repair_fault("clip family");
        // Dykstra step: the current point plus this family's previous correction is projected. The
        // new correction is whatever the projection removed.
        for (std::size_t c = 0; c < x.size(); ++c) y[c] = x[c] + corrections[e][c];
        NR_ASSIGN_OR_RETURN(auto projected, project_along(table, y, w, families[k].feature, families[k].increasing,
                                                          caps, bank.merged_grids));
        for (std::size_t c = 0; c < x.size(); ++c) {
          corrections[e][c] = y[c] - projected[c];
          raise_to(largest, x[c], projected[c]);
        }
        x = std::move(projected);
      }
      // Stops once no cell moved by more than kSweepSettled in a whole sweep, or at the sweep
      // limit.
      if (largest <= kSweepSettled || sweep >= limit) break;
    }
    double clip = 0.0;
    for (std::size_t c = 0; c < x.size(); ++c) raise_to(clip, x0[c], x[c]);
    // Every family that capped the table records it, and each one's clip_change becomes the
    // largest clip seen over its tables.
    for (const auto& [k, caps] : entries) {
      NR_ASSIGN_OR_RETURN(FeatureReport * r, report_of(report, families[k].feature));
      r->clipped.push_back(raw_ids(table.u));
      if (clip > r->clip_change) r->clip_change = clip;
    }
    NR_TRY(replace_values(bank.tables[t_index], std::move(x)));
    // Collected so that repurify_modified runs once over every clipped table.
    modified.insert(t_index);
  }
  return ok_status();
}

// Shifts each repaired main effect to zero weighted mean and moves that mean into the intercept,
// so the model's sum is unchanged. Example: values [1, 3] with reference [0.5, 0.5] give mean 2,
// values [-1, 1], variance 1, and f0 raised by 2. The reference weights are normalised beforehand,
// so the weighted sum is a weighted mean.
Status recentre_mains(explain::TableBank& bank, std::span<const Family> families,
                      std::span<const std::vector<double>> saved, std::span<const std::vector<double>> reference,
                      MonotoneReport& report) {
  const std::size_t n = std::min(families.size(), saved.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Family& fam = families[i];
    if (fam.feature.value >= reference.size()) return repair_fault("main measure");
    if (fam.main >= bank.tables.size()) return repair_fault("main");
    explain::EffectTable& main = bank.tables[fam.main];
    NR_ASSIGN_OR_RETURN(std::vector<double> v, main.values.dense_values());
    const auto& r = reference[fam.feature.value];
    const std::size_t both = std::min(v.size(), r.size());
    double mean = 0.0;
    for (std::size_t c = 0; c < both; ++c) mean += v[c] * r[c];
    // Every cell is shifted, including any the reference does not cover.
    for (double& x : v) x -= mean;
    double variance = 0.0;
    for (std::size_t c = 0; c < both; ++c) variance += r[c] * v[c] * v[c];
    double change = 0.0;
    // main_change compares the re-centred values with those saved before the first fit.
    for (std::size_t c = 0; c < std::min(v.size(), saved[i].size()); ++c) raise_to(change, v[c], saved[i][c]);
    NR_TRY(replace_values(main, std::move(v)));
    main.variance = variance;
    bank.f0 += mean;
    NR_ASSIGN_OR_RETURN(FeatureReport * rep, report_of(report, fam.feature));
    rep->main_change = change;
  }
  return ok_status();
}

}  // namespace

Result<std::pair<explain::TableBank, MonotoneReport>> repair_bank_with_cap(const explain::TableBank& bank,
                                                                          std::span<const MonotoneSign> constraints,
                                                                          const RepairRows& rows) {
  MonotoneReport report;
  NR_ASSIGN_OR_RETURN(const std::vector<Family> families, build_families(bank, constraints, report));
  // With no family to repair, the bank comes back as a copy and certified stays true.
  if (families.empty()) return std::pair{bank, std::move(report)};

  bool all_pass = true;
  for (const Family& fam : families) {
    NR_ASSIGN_OR_RETURN(const Worst w, family_worst(fam, bank));
    NR_ASSIGN_OR_RETURN(FeatureReport * r, report_of(report, fam.feature));
    // A non-finite worst step is reported as 0, but it still counts in the pass test below.
    r->worst_step_before = std::isfinite(w.worst) ? w.worst : 0.0;
    r->worst_step_after = r->worst_step_before;
    if (!w.exact) r->certificate = "bound";
    // Written as a negation so that a NaN worst step counts as failing.
    if (!(w.worst >= kStepTolerance)) all_pass = false;
  }
  if (all_pass) return std::pair{bank, std::move(report)};
  report.certified = false;

  NR_ASSIGN_OR_RETURN(explain::WeightCache cache,
                      explain::build_weights_from_support_with(bank, bank.w, std::nullopt));
  std::vector<std::vector<double>> reference = std::move(cache.weights);
  // Each feature's support weights are scaled to sum to 1. A list whose sum is not positive, or is
  // NaN, becomes all zeros, so its weighted means are 0.
  for (auto& r : reference) {
    double sum = 0.0;
    for (const double x : r) sum += x;
    if (sum > 0.0) {
      for (double& x : r) x /= sum;
    } else {
      std::fill(r.begin(), r.end(), 0.0);
    }
  }
  double total = -0.0;
  for (const double x : rows.h) total += x;

  // All repair happens on this copy, so the input bank is never changed.
  explain::TableBank work = bank;
  // saved holds each main's values from before any fit, for main_change. main_weights are taken
  // once on the unrepaired bank and reused by both fits.
  std::vector<std::vector<double>> saved;
  std::vector<std::vector<double>> main_weights;
  for (const Family& fam : families) {
    if (fam.main >= work.tables.size()) return repair_fault("main");
    NR_ASSIGN_OR_RETURN(auto values, work.tables[fam.main].values.dense_values());
    saved.push_back(std::move(values));
    NR_ASSIGN_OR_RETURN(auto w, cell_weights(work.tables[fam.main], work, reference, rows, total));
    main_weights.push_back(std::move(w));
  }

  const std::size_t n_fit = std::min(families.size(), main_weights.size());
  for (std::size_t i = 0; i < n_fit; ++i) {
    // First fit: every step floor is 0, so the main is isotonic on its own before partners are
    // capped.
    const Caps zero_floors(families[i].n_steps, 0.0);
    NR_TRY(fit_main(work, families[i], main_weights[i], zero_floors));
  }

  NR_ASSIGN_OR_RETURN(const ClipPlan plan, plan_clips(work, families));
  std::set<std::uint64_t> modified;
  NR_TRY(clip_tables(work, families, plan, reference, rows, total, report, modified));
  // Re-purification runs only when some table was clipped, which meets the non-empty precondition
  // of repurify_modified.
  if (!modified.empty()) NR_TRY(repurify_modified(work, modified));

  // Second fit: the steps are measured again on the clipped, re-purified bank. Each main step must
  // reach the negated envelope value at that step, so that the main covers what its partners still
  // push the wrong way.
  for (std::size_t i = 0; i < n_fit; ++i) {
    NR_ASSIGN_OR_RETURN(const auto steps, family_steps(families[i], work));
    NR_ASSIGN_OR_RETURN(const Envelope env, envelope(families[i].n_steps, steps));
    Caps floors(families[i].n_steps);
    for (std::size_t t = 0; t < floors.size(); ++t) floors[t] = t < env.values.size() ? -env.values[t] : 0.0;
    NR_TRY(fit_main(work, families[i], main_weights[i], floors));
  }

  NR_TRY(recentre_mains(work, families, saved, reference, report));

  for (const Family& fam : families) {
    NR_ASSIGN_OR_RETURN(const Worst w, family_worst(fam, work));
    // Failing the final measurement is an internal error, since the input already passed the
    // checks in build_families.
    if (w.worst < kStepTolerance) {
      return NrError::internal(fmt::format("monotone repair left feature {} stepping the wrong way by {}",
                                           fam.feature.value, util::exp_num(w.worst)));
    }
    NR_ASSIGN_OR_RETURN(FeatureReport * r, report_of(report, fam.feature));
    r->worst_step_after = std::isfinite(w.worst) ? w.worst : 0.0;
  }
  return std::pair{std::move(work), std::move(report)};
}

Result<std::pair<table_model::TableModel, MonotoneReport>> enforce_monotone(
    const table_model::TableModel& model, const data::BinnedMatrix& binned, std::span<const float> y,
    std::span<const float> weight, std::optional<std::span<const float>> offsets, const loss::Loss& loss,
    std::span<const MonotoneSign> constraints, std::span<const double> h, bool reanchor) {
  // Every per-row list is checked before any work, so a list of the wrong length or a bad h never
  // reaches the cell weights.
  NR_TRY(check_repair_rows(binned.n_rows, h, y, weight, offsets));
  NR_ASSIGN_OR_RETURN(const auto cells, model.column_cells(binned));
  NR_ASSIGN_OR_RETURN(auto repaired, repair_bank_with_cap(model.bank, constraints, RepairRows{cells, h}));
  auto& [bank, report] = repaired;
  // A certified bank is unchanged, so the original model is returned without re-anchoring.
  if (report.certified) return std::pair{model, std::move(report)};

  // Only log and logit links are re-anchored; an identity link, or any other link, keeps the
  // intercept that the repair produced.
  if (reanchor && loss.link() != loss::Link::Identity) {
    NR_TRY(check_reanchor_rows(y, weight, loss));
    const auto encoders = std::span<const cat::CatEncoder>(model.schema.cat_encoders.encoders);
    if (loss.link() == loss::Link::Log) {
      NR_TRY(prune::reanchor_log_link(bank, encoders, binned, y, weight, offsets, loss));
    } else if (loss.link() == loss::Link::Logit) {
      NR_TRY(prune::reanchor_logit_link(bank, encoders, binned, y, weight, offsets));
    }
  }
  table_model::TableModel out = model;
  out.bank = std::move(bank);
  // The repaired model must validate before it is returned.
  NR_TRY(out.validate());
  return std::pair{std::move(out), std::move(report)};
}

}  // namespace norva::monotone
