/*
 * Fits and prunes one model per caller-drawn fold, and provides the input checks that fold runs
 * depend on. fit_prune_reports_owned is the entry point. It caps the row count, builds the
 * full-length weights and exposure offsets once, checks the weights and targets by row, and then
 * runs fold_task for every fold id in a parallel map. Each fold gathers training copies of the
 * per-row inputs, fits a model, bins the full columns for that model, and walks the pinned prune
 * path on its held rows, optionally with fold fidelity. check_fold_count and check_fold_range are
 * also called from the multiclass run's derive_run.
 */
#include "core/pipeline/prune_folds.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "core/cat/types.hpp"
#include "core/data/binned.hpp"
#include "core/fit/design_rows.hpp"
#include "core/fit/driver.hpp"
#include "core/fit/fold_gather.hpp"
#include "core/loss/objective.hpp"
#include "core/prune/fold_fidelity.hpp"
#include "core/prune/prune_model.hpp"
#include "core/prune/row_mass.hpp"
#include "core/scoring/serve_binned.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::pipeline {
namespace {

using FoldReports = std::vector<std::optional<prune::PruneReport>>;

NrError len_error(std::string_view name, std::size_t len, std::size_t n_rows) {
  return NrError::shape_mismatch(fmt::format("{} len {} != n_rows {}", name, len, n_rows));
}

// What every fold reads besides the argument record, built once per call.
struct Shared {
  // Full length, shared read-only by every fold: the caller's weights, or ones.
  std::vector<float> w_full;
  // Built once from the exposures when exposures are given, and left empty otherwise.
  std::optional<std::vector<float>> offset_full;
};

// The rows of one fold: held (fold id k) and training (every other), both
// ascending.
struct FoldRows {
  std::vector<std::uint32_t> train;
  std::vector<std::size_t> held;
};

// The sign is tested before the cast, so a negative id never matches a fold.
bool in_fold(std::int64_t id, std::uint64_t k) { return id >= 0 && static_cast<std::uint64_t>(id) == k; }

// Empty lists when no row is held out (the fold is skipped).
Result<FoldRows> split_rows(std::span<const std::int64_t> fold_of, std::uint64_t k) {
  FoldRows rows;
  std::size_t n_held = 0;
  for (const std::int64_t id : fold_of) n_held += in_fold(id, k) ? 1 : 0;
  if (n_held == 0) return rows;
  NR_TRY(util::try_reserve(rows.held, n_held, "fold rows"));
  NR_TRY(util::try_reserve(rows.train, fold_of.size() - n_held, "fold rows"));
  for (std::size_t i = 0; i < fold_of.size(); ++i) {
    if (in_fold(fold_of[i], k)) {
      rows.held.push_back(i);
    } else {
      // The cast holds because fit_prune_reports_owned refuses more than u32::MAX rows before any
      // fold runs.
      rows.train.push_back(static_cast<std::uint32_t>(i));
    }
  }
  return rows;
}

Result<std::optional<prune::PruneReport>> fold_task(const PruneFoldsInput& in, const Shared& shared,
                                                    std::uint64_t k) {
  NR_ASSIGN_OR_RETURN(const FoldRows rows, split_rows(in.fold_of, k));
  if (rows.train.empty() || rows.held.empty()) return std::optional<prune::PruneReport>();
  const std::span<const std::uint32_t> train = rows.train;

  // Training copies.
  std::vector<std::vector<float>> columns;
  // Only the training rows are copied, so the fit never sees a held row.
  NR_TRY(util::try_reserve(columns, in.columns.size(), "fold columns"));
  for (const std::vector<float>& c : in.columns) {
    NR_ASSIGN_OR_RETURN(std::vector<float> g, fit::gather_f32(c, train));
    columns.push_back(std::move(g));
  }
  NR_ASSIGN_OR_RETURN(const std::vector<float> y, fit::gather_f32(in.y, train));
  std::optional<std::vector<float>> weight, exposure;
  if (in.weight) {
    NR_ASSIGN_OR_RETURN(weight, fit::gather_f32(*in.weight, train));
  }
  if (in.exposure) {
    NR_ASSIGN_OR_RETURN(exposure, fit::gather_f32(*in.exposure, train));
  }
  std::optional<std::vector<std::vector<std::string>>> cat_x;
  if (in.cat_x) {
    cat_x.emplace();
    NR_TRY(util::try_reserve(*cat_x, in.cat_x->size(), "fold columns"));
    for (const std::vector<std::string>& c : *in.cat_x) {
      NR_ASSIGN_OR_RETURN(std::vector<std::string> g, fit::gather_str(c, train));
      cat_x->push_back(std::move(g));
    }
  }
  std::optional<std::vector<bool>> es_holdout;
  if (in.es_holdout) {
    NR_ASSIGN_OR_RETURN(es_holdout, fit::gather_bool(*in.es_holdout, train));
  }

  std::optional<std::span<const float>> weight_view, exposure_view;
  if (weight) weight_view = *weight;
  if (exposure) exposure_view = *exposure;
  NR_ASSIGN_OR_RETURN(const engine::Model model,
                      fit::fit_model_ambient_bagged(in.settings, columns, y, weight_view, exposure_view,
                                                    in.feature_names, in.class_labels, in.monotone,
                                                    cat_x ? &*cat_x : nullptr, es_holdout ? &*es_holdout : nullptr,
                                                    std::nullopt));
  // The training copies of the columns are released before the full-length design is built, so the
  // two are not held together.
  columns.clear();
  cat_x.reset();

  // The design is binned from the full columns using the fitted model's bins. Held row indices,
  // which are full-length, can therefore index it directly.
  NR_ASSIGN_OR_RETURN(const data::BinnedMatrix design,
                      scoring::serve_binned_for_model(model, in.columns, in.cat_x ? &*in.cat_x : nullptr));
  // The loss comes from the fitted model's objective tag rather than from the input settings.
  NR_ASSIGN_OR_RETURN(const loss::Objective objective, loss::loss_choice_from_tag(model.schema.objective));
  NR_ASSIGN_OR_RETURN(const loss::Loss loss, objective.loss());

  // fit_rows is 1 for training rows and 0 at the held rows. The remaining fidelity parameters are
  // fixed constants.
  std::optional<prune::FoldFidelity> fidelity;
  if (in.candidates) {
    fidelity.emplace();
    fidelity->candidates = *in.candidates;
    NR_ASSIGN_OR_RETURN(fidelity->fit_rows, util::try_alloc<std::uint8_t>(in.y.size(), "fold rows", 1));
    for (const std::size_t r : rows.held) fidelity->fit_rows[r] = 0;
    fidelity->lambda_scale = 20.0;
    fidelity->gamma = 2.0;
    fidelity->max_cells = 200'000;
    fidelity->coarse_groups = 8;
  }
  std::optional<std::span<const float>> offset;
  if (shared.offset_full) offset = *shared.offset_full;
  // The walk reads the full y, weights and offsets, restricted to the held rows. Only the report
  // half of the returned pair is kept.
  NR_ASSIGN_OR_RETURN(auto pruned, prune::prune_model_to_tables_pinned(
                                       model, design, in.y, shared.w_full, offset, loss, in.measure, in.reanchor,
                                       rows.held, in.n_folds, in.config, fidelity ? &*fidelity : nullptr));
  return std::optional<prune::PruneReport>(std::move(pruned.second));
}

}  // namespace

Status check_fold_count(std::size_t n_fold_ids, std::size_t n_rows) {
  if (n_fold_ids != n_rows) return len_error("fold_of", n_fold_ids, n_rows);
  return {};
}

Status check_fold_range(std::span<const std::int64_t> fold_of, std::uint64_t k_folds) {
  for (const std::int64_t id : fold_of) {
    // Negative ids fail the first test before the cast, so only non-negative ids reach the
    // upper-bound comparison.
    if (id < 0 || static_cast<std::uint64_t>(id) >= k_folds) {
      return NrError::invalid_input(fmt::format(
          "fold_of values must be in 0..k_folds ({}); an out-of-range value matches no fold id and would silently "
          "train on every fold, held out by none",
          k_folds));
    }
  }
  return {};
}

Status check_es_holdout_len(std::size_t holdout_len, std::size_t n_rows) {
  if (holdout_len != n_rows) return len_error("es_holdout", holdout_len, n_rows);
  return {};
}

// Lengths are checked in this order: weight, exposure, the first numeric column, then each
// categorical column. The feature count and the monotone map cover numeric and categorical columns
// together.
Result<constraints::MonotoneMap> check_fold_design(const fit::BoosterSettings& settings,
                                                   const std::vector<std::vector<float>>& columns, std::size_t n_rows,
                                                   const std::optional<std::vector<float>>& weight,
                                                   const std::optional<std::vector<float>>& exposure,
                                                   const std::optional<std::vector<std::int8_t>>& monotone,
                                                   const std::optional<std::vector<std::vector<std::string>>>& cat_x) {
  // Per-row inputs of another length are the caller's, refused before any
  // fold could trip over them in a gather.
  if (weight && weight->size() != n_rows) return len_error("weight", weight->size(), n_rows);
  if (exposure && exposure->size() != n_rows) return len_error("exposure", exposure->size(), n_rows);
  if (!columns.empty() && columns.front().size() != n_rows) return len_error("x", columns.front().size(), n_rows);
  if (cat_x) {
    for (std::size_t j = 0; j < cat_x->size(); ++j) {
      if ((*cat_x)[j].size() != n_rows) return len_error(fmt::format("cat_x column {}", j), (*cat_x)[j].size(), n_rows);
    }
  }
  const std::size_t n_raw = columns.size() + (cat_x ? cat_x->size() : 0);
  if (n_raw == 0) return NrError::invalid_input("x must contain at least one feature (numeric or categorical)");
  std::optional<std::span<const std::int8_t>> signs;
  if (monotone) signs = *monotone;
  NR_ASSIGN_OR_RETURN(constraints::MonotoneMap map, constraints::build_monotone_map(signs, n_raw));
  // A validation fraction combined with native categoricals is refused only under the
  // leave-one-out leakage scheme.
  if (cat_x && settings.config.validation_fraction &&
      settings.cat_ts.leakage.tag == cat::LeakageScheme::Tag::LeaveOneOut) {
    return NrError::invalid_config(
        "validation_fraction with native categoricals is not supported under cat_leakage='loo' (own-target "
        "mean-shift pathology); use 'kfold' (default) or 'ordered', or an external validation split");
  }
  return map;
}

Result<std::vector<std::optional<prune::PruneReport>>> fit_prune_reports_owned(const PruneFoldsInput& in) {
  const std::size_t n_rows = in.y.size();
  // Keeps every row index within uint32_t, which the fold training lists depend on.
  if (n_rows > std::numeric_limits<std::uint32_t>::max()) {
    return NrError::invalid_input("more than u32::MAX rows is out of scope for v1");
  }
  Shared shared;
  if (in.weight) {
    shared.w_full = *in.weight;
  } else {
    NR_ASSIGN_OR_RETURN(shared.w_full, util::try_alloc<float>(n_rows, "w_full", 1.0f));
  }
  // Every row is read (held out by one fold, trained on by the others), so
  // every exposure must be finite and > 0, refused here by its row before
  // any fold starts.
  if (in.exposure) {
    NR_ASSIGN_OR_RETURN(shared.offset_full, prune::offsets_from_exposure(*in.exposure));
  }
  // The same holds for the weights and targets: checked here by their row,
  // not by their place among one fold's training rows. The exposures were
  // checked just above.
  NR_ASSIGN_OR_RETURN(const loss::Loss loss, in.settings.objective.loss());
  std::optional<std::span<const float>> weight;
  if (in.weight) weight = *in.weight;
  // Targets and weights are checked once over all rows, so an error names the row's position in
  // the full data.
  NR_TRY(fit::check_design_rows(loss, in.y, weight, std::nullopt,
                                fit::log_mean_encoded(in.settings, in.cat_x ? &*in.cat_x : nullptr)));
  // Holds an internal error until the parallel map assigns the fold results.
  Result<FoldReports> reports = NrError::internal("prune folds did not run");
  NR_TRY(util::try_grow("prune fold results", [&] {
    reports = util::parallel_map(static_cast<std::size_t>(in.k_folds), [&](std::size_t k) {
      return util::isolate([&] { return fold_task(in, shared, k); });
    });
  }));
  return reports;
}

}  // namespace norva::pipeline
