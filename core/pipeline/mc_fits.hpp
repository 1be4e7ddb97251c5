#pragma once
// The fits of the multiclass pruned pipeline, each on the pool the run
// installed (the settings they get carry no pool settings):
//
//   deploy_fit         all rows, the booster's own settings, deploy_es_holdout
//   heldout_fit        the rows outside the selection mask, the selection
//                      settings (sel_bags), es_holdout over those rows
//   fold_fit           the rows outside one fold, the fold settings,
//                      fold_es_holdout gathered at those rows
//
// A selection fit also bins the whole design against its first class model,
// the matrix its prune walk scores the held-out rows on. Row subsets are
// index gathers from the run's own columns; nothing is marshalled again.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/boost/ensemble/multiclass_fit.hpp"
#include "core/error/error.hpp"
#include "core/fit/settings.hpp"
#include "core/pipeline/mc_run.hpp"

namespace norva::pipeline {

/// The deploy model; internal "multiclass deploy fit produced no classes"
/// for a model without classes.
Result<engine::boost::MulticlassFit> deploy_fit(const MulticlassPrunedRun& run);

/// A selection model and the whole design binned against it.
struct SelectionFit {
  engine::MultiClassModel model;
  data::BinnedMatrix design;
};

/// The held-out selection fit on the rows outside the selection mask;
/// es_holdout must cover exactly those rows (shape mismatch naming both
/// counts).
Result<SelectionFit> heldout_fit(const MulticlassPrunedRun& run);

/// The training rows and held rows of fold f (both ascending).
struct FoldSplit {
  std::vector<std::uint32_t> train;
  std::vector<std::size_t> held;
};
Result<FoldSplit> fold_split(std::span<const std::int64_t> fold_of, std::uint64_t fold);

/// A fold's fit on its training rows under `settings` (see fold_settings).
Result<SelectionFit> fold_fit(const MulticlassPrunedRun& run, const fit::BoosterSettings& settings,
                              std::span<const std::uint32_t> train);

}  // namespace norva::pipeline
