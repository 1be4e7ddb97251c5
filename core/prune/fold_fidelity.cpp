/*
 * Adds the candidate interaction supports a fold's table bank lacks. augment first filters the
 * request's candidates against the bank. It then turns the bank's own scores plus offset into
 * per-row Newton targets through the loss, fits a cell-refit correction on the flagged fit rows,
 * purifies it against the reference measure and row mass, and adds the result into the bank. The
 * public wrapper only adds timing and a profiling line around augment.
 */
#include "core/prune/fold_fidelity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>

#include "core/cell_refit/correction.hpp"
#include "core/explain/bank_assign.hpp"
#include "core/explain/purify_raw.hpp"
#include "core/prune/profile.hpp"
#include "core/prune/row_mass.hpp"
#include "core/scoring/score_bank.hpp"
#include "core/util/checked.hpp"

namespace norva::prune {
namespace {

using Support = std::vector<std::uint32_t>;

Support ids_of(const explain::FeatureSet& u) {
  Support s;
  for (const FeatureId id : u.ids()) s.push_back(id.value);
  return s;
}

void decline_line(std::string_view reason) {
  if (profiling()) fmt::print(stderr, "[fold-fidelity] declined: {}\n", reason);
}

// The cell count of a candidate on the bank's merged grids; none when an id
// has no grid, the product overflows or it exceeds max_cells.
bool fits_cells(const Support& c, const explain::TableBank& bank, std::uint64_t max_cells) {
  // Cells start at 1 and multiply by each axis's bin count; for example, grids of 40 and 50 bins
  // give 2000 cells. An overflow rejects the candidate instead of clamping.
  std::uint64_t cells = 1;
  for (const std::uint32_t id : c) {
    if (id >= bank.merged_grids.size()) return false;
    if (__builtin_mul_overflow(cells, std::uint64_t{bank.merged_grids[id].n_bins}, &cells)) return false;
  }
  return cells <= max_cells;
}

// std::includes needs both ranges in ascending order; the candidate side is sorted in
// missing_supports before this is called.
bool contains_all(const Support& big, const Support& small) {
  return std::includes(big.begin(), big.end(), small.begin(), small.end());
}

// The candidates the bank lacks, in the caller's order.
std::vector<Support> missing_supports(const FoldFidelity& request, const explain::TableBank& bank,
                                      std::size_t n_axes) {
  // Dense tables and factored effects both count as already present; factored supports are also
  // kept apart to reject candidates that contain one.
  std::set<Support> bank_supports;
  std::vector<Support> factored;
  for (const explain::FactoredEffect& e : bank.factored) {
    factored.push_back(ids_of(e.u));
    bank_supports.insert(factored.back());
  }
  for (const explain::EffectTable& t : bank.tables) bank_supports.insert(ids_of(t.u));
  std::set<Support> seen;
  std::vector<Support> missing;
  for (const Support& raw : request.candidates) {
    // Empty and single-feature candidates are skipped before any copying.
    if (raw.size() <= 1) continue;
    Support c = raw;
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    // After sorting and removing repeats, {5,2,5} becomes {2,5} and is then too small. A candidate
    // survives only with 2 to 8 distinct ids, all below the axis count.
    if (c.size() < 2 || c.size() > 8 || c.back() >= n_axes) continue;
    if (bank_supports.count(c) != 0) continue;
    // A repeat after normalisation is taken once, at its first position.
    if (!seen.insert(c).second) continue;
    // A candidate that contains an existing factored support is skipped.
    if (std::any_of(factored.begin(), factored.end(), [&](const Support& f) { return contains_all(c, f); })) continue;
    if (!fits_cells(c, bank, request.max_cells)) continue;
    missing.push_back(std::move(c));
  }
  return missing;
}

Result<std::size_t> augment(const FoldFidelity& request, const engine::Model& model, const data::BinnedMatrix& x,
                            std::span<const float> y, std::span<const float> w,
                            std::optional<std::span<const float>> offset, const loss::Loss& loss,
                            const explain::RefMeasure& measure, explain::TableBank& bank) {
  // Each decline returns 0 with the bank untouched and no error.
  if (model.correction) {
    decline_line("fit-time cell correction present");
    return 0;
  }
  const std::size_t n_axes = model.provenance.size();
  std::uint32_t max_raw = 0;
  for (const AxisProvenance& p : model.provenance) max_raw = std::max(max_raw, p.raw.value);
  // With one axis per raw feature the largest raw id is at least n_axes - 1. More axes than
  // max_raw + 1 means some raw id feeds several axes.
  if (n_axes >= 1 && n_axes > std::size_t{max_raw} + 1) {
    decline_line("multi-channel model (raw id != axis id)");
    return 0;
  }
  const std::vector<Support> missing = missing_supports(request, bank, n_axes);
  if (missing.empty()) {
    decline_line("fold bank already covers every candidate");
    return 0;
  }
  const std::size_t n = x.n_rows;
  // A fit_rows length mismatch is an error, not a decline, and it is checked only after the
  // declines.
  if (request.fit_rows.size() != n) {
    return NrError::shape_mismatch(
        fmt::format("fold fidelity fit_rows len {} != serve rows {}", request.fit_rows.size(), n));
  }
  NR_ASSIGN_OR_RETURN(std::vector<double> scores, util::try_alloc<double>(n, "fold fidelity score"));
  NR_TRY(scoring::score_bank_binned(scores, bank, model.schema.cat_encoders.encoders, x));
  NR_ASSIGN_OR_RETURN(std::vector<float> raw, util::try_alloc<float>(n, "fold fidelity raw"));
  for (std::size_t i = 0; i < n; ++i) {
    // The raw score is offset plus bank score; rows past the end of a short offset get zero
    // offset.
    const float off = offset && i < offset->size() ? (*offset)[i] : 0.0f;
    raw[i] = off + static_cast<float>(scores[i]);
  }
  loss::GradHess gh;
  NR_TRY(util::try_grow("fold fidelity gradient", [&] {
    gh.g.resize(n);
    gh.h.resize(n);
  }));
  NR_TRY(loss.grad_hess(y, raw, w, gh));
  NR_ASSIGN_OR_RETURN(std::vector<double> target, util::try_alloc<double>(n, "fold fidelity target"));
  NR_ASSIGN_OR_RETURN(std::vector<double> weight, util::try_alloc<double>(n, "fold fidelity weight"));
  std::size_t flagged = 0;
  double sum_q = 0.0;
  // One Newton step per flagged row: target -g/h with weight h, where h is floored at 1e-12. For
  // example, g = 0.4 and h = 0.2 give target -2 with weight 0.2.
  for (std::size_t i = 0; i < n; ++i) {
    if (request.fit_rows[i] == 0) continue;
    const double q = std::fmax(static_cast<double>(gh.h[i]), 1e-12);  // a NaN curvature takes the floor
    target[i] = -static_cast<double>(gh.g[i]) / q;
    weight[i] = q;
    ++flagged;
    sum_q += q;
  }
  // No flagged rows, or a curvature sum that is not positive (NaN included), declines through the
  // same line ff_decline prints.
  if (flagged == 0 || !(sum_q > 0.0)) {
    ff_decline();
    return 0;
  }
  cell_refit::CellRefitSpec spec;
  // The ridge base is the mean flagged curvature times lambda_scale; a mean of 0.25 with the
  // default 20 gives 5.
  spec.base = sum_q / static_cast<double>(flagged) * request.lambda_scale;
  spec.gamma = request.gamma;
  spec.pilot_sweeps = 30;
  spec.refit_sweeps = 100;
  spec.tol = 1e-4;
  spec.max_fit_rows = 1'000'000;
  spec.coarse_width = request.coarse_groups;
  NR_ASSIGN_OR_RETURN(const engine::CorrectionBank correction,
                      cell_refit::fit_cell_correction(model, x, target, weight, missing, spec));
  // A span view is made only when the measure yields a row mass.
  const std::optional<std::vector<float>> mass = measure_mass(measure, w, offset);
  std::optional<std::span<const float>> mass_view;
  if (mass) mass_view = std::span<const float>(*mass);
  NR_ASSIGN_OR_RETURN(const explain::TableBank delta,
                      explain::purify_correction(model, x, measure, mass_view, correction.tables));
  // The delta is added into the bank before the dense-versus-factored check, so when that check
  // fails the bank has already been changed.
  NR_TRY(explain::add_bank_assign(bank, delta));
  for (const explain::EffectTable& t : bank.tables) {
    for (const explain::FactoredEffect& e : bank.factored) {
      if (e.u == t.u) {
        return NrError::internal(fmt::format("fold fidelity: support {} ended up both dense and factored", t.u));
      }
    }
  }
  // The count of supports handed to the refit, not the number of tables the bank gained.
  return missing.size();
}

}  // namespace

void ff_decline() { decline_line("no positive-weight fit rows"); }

Result<std::size_t> augment_bank_to_candidates(const FoldFidelity& request, const engine::Model& model,
                                               const data::BinnedMatrix& x, std::span<const float> y,
                                               std::span<const float> w, std::optional<std::span<const float>> offset,
                                               const loss::Loss& loss, const explain::RefMeasure& measure,
                                               explain::TableBank& bank) {
  // Only the augment step is timed; its error passes straight through.
  const auto t1 = Clock::now();
  NR_ASSIGN_OR_RETURN(const std::size_t added, augment(request, model, x, y, w, offset, loss, measure, bank));
  prof_ms(t1, "fold fidelity (candidate-bank augment)");
  if (profiling()) {
    fmt::print(stderr, "[fold-fidelity] augmented {} candidate supports (bank now {} tables)\n", added,
               bank.tables.size());
  }
  return added;
}

}  // namespace norva::prune
