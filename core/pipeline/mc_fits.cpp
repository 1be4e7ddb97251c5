/*
 * Builds the inputs for multiclass fits on all rows or on a row subset, runs them, and for
 * selection fits also bins the data. inputs_at either copies the run's whole columns, targets,
 * weights and categorical columns, or gathers them at the given rows. fit_ambient plans and fits.
 * fit_and_bin adds the early-stop mask and bag groups, fits, then bins every row of the run
 * against the first class model. deploy_fit uses all rows, heldout_fit takes the rows whose
 * selection-mask entry is false, and fold_split with fold_fit derive and fit one fold's training
 * rows.
 */
#include "core/pipeline/mc_fits.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/fit/fold_gather.hpp"
#include "core/fit/multiclass_driver.hpp"
#include "core/scoring/serve_binned.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::pipeline {
namespace {

using Columns = std::vector<std::vector<float>>;
using Labels = std::vector<std::vector<std::string>>;

// Every column at `rows`, gathered in parallel; the lowest failing column's
// error wins.
template <class Column>
auto gather_columns(const std::vector<Column>& columns, std::span<const std::uint32_t> rows) {
  return util::parallel_map(columns.size(), [&](std::size_t j) {
    // The gather is picked at compile time by column type: float columns go through gather_f32,
    // categorical label columns through gather_str.
    if constexpr (std::is_same_v<Column, std::vector<float>>) {
      return fit::gather_f32(columns[j], rows);
    } else {
      return fit::gather_str(columns[j], rows);
    }
  });
}

// The run's inputs at `rows` (all rows when null), as one fit takes them.
Result<fit::MulticlassFitInputs> inputs_at(const MulticlassPrunedRun& run, const std::vector<std::uint32_t>* rows) {
  fit::MulticlassFitInputs in;
  if (rows == nullptr) {
    NR_TRY(util::try_grow("multiclass fit inputs", [&] {
      in.columns = run.columns;
      in.y = run.y;
      in.weight = run.weight;
      in.cat_x = run.cat_x;
      in.bag_groups = run.bag_groups;
    }));
  } else {
    // In the gather path bag_groups stay empty here; fit_and_bin, the only caller passing rows,
    // gathers them at the same rows.
    NR_ASSIGN_OR_RETURN(in.columns, gather_columns(run.columns, *rows));
    NR_ASSIGN_OR_RETURN(in.y, fit::gather_f32(run.y, *rows));
    // Weights and categorical columns are optional; when the run has none, the inputs keep none.
    if (run.weight) {
      NR_ASSIGN_OR_RETURN(in.weight, fit::gather_f32(*run.weight, *rows));
    }
    if (run.cat_x) {
      NR_ASSIGN_OR_RETURN(in.cat_x, gather_columns(*run.cat_x, *rows));
    }
  }
  // Class labels, feature names and monotone constraints describe columns and classes rather than
  // rows, so both paths copy them unchanged.
  NR_TRY(util::try_grow("multiclass fit inputs", [&] {
    in.class_labels = run.class_labels;
    in.feature_names = run.feature_names;
    in.monotone = run.monotone;
  }));
  in.n_classes = static_cast<std::size_t>(run.n_classes);
  return in;
}

Result<engine::boost::MulticlassFit> fit_ambient(const fit::BoosterSettings& settings, fit::MulticlassFitInputs in) {
  // The plan is derived from the settings and the final inputs, so every input must be set before
  // this call.
  NR_ASSIGN_OR_RETURN(const fit::MulticlassPlan plan, fit::plan_multiclass_fit(settings, in));
  return fit::fit_multiclass_ambient(settings, in, plan);
}

// The fit on `rows`, then the whole design binned against its first class.
Result<SelectionFit> fit_and_bin(const MulticlassPrunedRun& run, const fit::BoosterSettings& settings,
                                 const std::vector<std::uint32_t>& rows, std::optional<std::vector<bool>> es_holdout,
                                 std::string_view no_class) {
  NR_ASSIGN_OR_RETURN(fit::MulticlassFitInputs in, inputs_at(run, &rows));
  in.es_holdout = std::move(es_holdout);
  if (run.bag_groups) {
    NR_ASSIGN_OR_RETURN(in.bag_groups, fit::gather_groups(*run.bag_groups, rows));
  }
  NR_ASSIGN_OR_RETURN(engine::boost::MulticlassFit fitted, fit_ambient(settings, std::move(in)));
  // Checked before front() below, which needs at least one class.
  if (fitted.model.classes.empty()) return NrError::internal(std::string(no_class));
  NR_ASSIGN_OR_RETURN(data::BinnedMatrix design,
                      scoring::serve_binned_for_model(fitted.model.classes.front(), run.columns,
                                                      run.cat_x ? &*run.cat_x : nullptr));
  return SelectionFit{std::move(fitted.model), std::move(design)};
}

}  // namespace

Result<engine::boost::MulticlassFit> deploy_fit(const MulticlassPrunedRun& run) {
  NR_ASSIGN_OR_RETURN(fit::MulticlassFitInputs in, inputs_at(run, nullptr));
  if (run.deploy_es_holdout) {
    NR_TRY(util::try_grow("multiclass fit inputs", [&] { in.es_holdout = run.deploy_es_holdout; }));
  }
  NR_ASSIGN_OR_RETURN(engine::boost::MulticlassFit fitted, fit_ambient(run.settings.clone(), std::move(in)));
  if (fitted.model.classes.empty()) return NrError::internal("multiclass deploy fit produced no classes");
  return fitted;
}

Result<SelectionFit> heldout_fit(const MulticlassPrunedRun& run) {
  std::vector<std::uint32_t> rows;
  // Reserves the count of rows outside sel_rows, but the loop decides membership from
  // selection_mask alone.
  NR_TRY(util::try_reserve(rows, run.n_rows - run.sel_rows.size(), "selection fit rows"));
  for (std::size_t i = 0; i < run.selection_mask.size(); ++i) {
    if (!run.selection_mask[i]) rows.push_back(static_cast<std::uint32_t>(i));
  }
  std::optional<std::vector<bool>> es_holdout;
  if (run.es_holdout) {
    // The mask is indexed by position among the complement rows, so its length must equal their
    // count: with 10 rows and 3 selected, es_holdout needs 7 entries.
    if (run.es_holdout->size() != rows.size()) {
      return NrError::shape_mismatch(fmt::format(
          "es_holdout len {} != complement rows {} (mask is over the complement of sel_rows, in ascending "
          "original-row order)",
          run.es_holdout->size(), rows.size()));
    }
    es_holdout = *run.es_holdout;
  }
  return fit_and_bin(run, selection_settings(run.settings, run.selection.sel_bags), rows, std::move(es_holdout),
                     "multiclass fit-and-prune produced no classes");
}

// A row is held when its fold id equals `fold`; a negative id never matches, so such a row trains
// in every fold. Example: fold_of {0, 1, -1, 1} with fold 1 gives held {1, 3} and train {0, 2},
// both ascending from the loop order.
Result<FoldSplit> fold_split(std::span<const std::int64_t> fold_of, std::uint64_t fold) {
  FoldSplit split;
  NR_TRY(util::try_grow("fold rows", [&] {
    for (std::size_t i = 0; i < fold_of.size(); ++i) {
      if (fold_of[i] >= 0 && static_cast<std::uint64_t>(fold_of[i]) == fold) {
        split.held.push_back(i);
      } else {
        split.train.push_back(static_cast<std::uint32_t>(i));
      }
    }
  }));
  return split;
}

Result<SelectionFit> fold_fit(const MulticlassPrunedRun& run, const fit::BoosterSettings& settings,
                              std::span<const std::uint32_t> train) {
  const std::vector<std::uint32_t> rows(train.begin(), train.end());
  std::optional<std::vector<bool>> es_holdout;
  // Unlike es_holdout in heldout_fit, fold_es_holdout spans all rows and is gathered at this
  // fold's training rows.
  if (run.fold_es_holdout) {
    NR_ASSIGN_OR_RETURN(es_holdout, fit::gather_bool(*run.fold_es_holdout, rows));
  }
  return fit_and_bin(run, settings, rows, std::move(es_holdout), "multiclass fold fit produced no classes");
}

}  // namespace norva::pipeline
