#pragma once
// The multiclass fit driver: owned K-class fit inputs in, a checked
// `MultiClassModel` (with its optional cell-refit report) out.
//
//   plan_multiclass_fit          monotone map -> es_holdout length ->
//                                cat_leakage refusal -> fixed holdout ->
//                                training-row weights
//   (pool chosen by the caller)
//   fit_multiclass_ambient       numeric path:      bin_columns -> boost::fit_multiclass
//                                categorical path:  per-class channel settings ->
//                                  channels per cat_x entry (chosen on the
//                                  training rows) -> monotone keys by axis ->
//                                  holdout-aware binning -> Booster::fit_multiclass_train
//                                -> feature names (expanded by channel) -> validate
//
// The booster's objective plays no part: the loss is always softmax. Raw
// features are the columns (ids 0..n_numeric) followed by the cat_x entries;
// the row count is len(y). Nothing here touches Python.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/constraints/monotone_map.hpp"
#include "core/engine/boost/ensemble/multiclass_fit.hpp"
#include "core/engine/boost/sample/holdout.hpp"
#include "core/error/error.hpp"
#include "core/fit/settings.hpp"

namespace norva::fit {

/// The owned inputs of one K-class fit.
struct MulticlassFitInputs {
  std::vector<std::vector<float>> columns;  ///< one per numeric raw feature
  std::vector<float> y;                     ///< class ids as numbers
  std::size_t n_classes = 0;
  std::vector<std::string> class_labels;
  std::optional<std::vector<float>> weight;
  std::optional<std::vector<std::string>> feature_names;  ///< one per raw feature
  std::optional<std::vector<std::int8_t>> monotone;       ///< one per raw feature
  std::optional<std::vector<std::vector<std::string>>> cat_x;
  std::optional<std::vector<bool>> es_holdout;
  std::optional<std::vector<std::uint32_t>> bag_groups;

  std::size_t n_raw() const { return columns.size() + (cat_x ? cat_x->size() : 0); }
};

/// What the checks before the pool derive.
struct MulticlassPlan {
  constraints::MonotoneMap monotone;                  ///< keyed by raw feature
  std::optional<engine::boost::HoldoutMask> holdout;  ///< fixed before binning
  std::optional<std::vector<float>> train_weights;    ///< weights of the non-holdout rows
};

/// The checks made before a pool is chosen, in order: the monotone list, the
/// es_holdout length, cat_leakage other than 'kfold' refused with a
/// validation share and categorical columns, then the holdout (the caller's,
/// or with categorical columns a class-stratified cut of validation_fraction)
/// and the training-row weights.
Result<MulticlassPlan> plan_multiclass_fit(const BoosterSettings& settings, const MulticlassFitInputs& inputs);

/// Fits on whatever pool the caller is on; `feature_names` is moved into
/// every class model.
Result<engine::boost::MulticlassFit> fit_multiclass_ambient(const BoosterSettings& settings,
                                                            MulticlassFitInputs& inputs, const MulticlassPlan& plan);

}  // namespace norva::fit
