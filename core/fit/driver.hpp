#pragma once
// The single-output fit driver: owned fit inputs in, a checked `Model` out.
//
//   check_fit_inputs             monotone map, es_holdout length, loo refusal
//   (pool chosen by the caller)
//   fit_model_ambient_bagged     loss -> every row checked -> fixed holdout -> FitSpec ->
//     numeric path:      bin_columns -> boost::fit
//     categorical path:  channels per cat_x entry -> monotone keys by axis ->
//                        holdout-aware binning -> Booster::fit_train
//     -> feature names (expanded by channel) -> class labels -> validate
//
// Raw features are the columns (ids 0..n_numeric) followed by the cat_x
// entries; the row count is len(y). Nothing here touches Python, and every
// random choice comes from the booster's seed, so the model does not depend
// on the pool the caller runs this on.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/constraints/monotone_map.hpp"
#include "core/engine/boost/sample/holdout.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/fit/settings.hpp"

namespace norva::fit {

/// The owned inputs of one fit.
struct FitInputs {
  std::vector<std::vector<float>> columns;  ///< one per numeric raw feature
  std::vector<float> y;
  std::optional<std::vector<float>> weight;
  std::optional<std::vector<float>> exposure;
  std::optional<std::vector<std::string>> feature_names;  ///< one per raw feature
  std::optional<std::vector<std::string>> class_labels;
  std::optional<std::vector<std::int8_t>> monotone;  ///< one per raw feature
  std::optional<std::vector<std::vector<std::string>>> cat_x;
  std::optional<std::vector<bool>> es_holdout;
  std::optional<std::vector<std::uint32_t>> bag_groups;

  std::size_t n_raw() const { return columns.size() + (cat_x ? cat_x->size() : 0); }
};

/// True when these categorical columns make the fit encode ln y: some
/// column, and the booster's categorical target 'log_mean'.
bool log_mean_encoded(const BoosterSettings& settings, const std::vector<std::vector<std::string>>* cat_x);

/// The holdout mask of a caller's es_holdout flags.
Result<engine::boost::HoldoutMask> copy_mask(const std::vector<bool>& flags);

/// The checks made before a pool is chosen: the monotone list (keyed by raw
/// feature), the es_holdout length, and leave-one-out encodings refused with
/// a validation share. Returns the monotone map.
Result<constraints::MonotoneMap> check_fit_inputs(const BoosterSettings& settings, const FitInputs& inputs);

/// Fits on whatever pool the caller is on. `feature_names` and
/// `class_labels` are moved into the model; `monotone` is keyed by raw feature.
Result<engine::Model> fit_model_ambient_bagged(const BoosterSettings& settings,
                                               std::span<const std::vector<float>> columns, std::span<const float> y,
                                               std::optional<std::span<const float>> weight,
                                               std::optional<std::span<const float>> exposure,
                                               std::optional<std::vector<std::string>> feature_names,
                                               std::optional<std::vector<std::string>> class_labels,
                                               const constraints::MonotoneMap& monotone,
                                               const std::vector<std::vector<std::string>>* cat_x,
                                               const std::vector<bool>* es_holdout,
                                               std::optional<std::span<const std::uint32_t>> bag_groups);

/// fit_model_ambient_bagged over owned inputs.
Result<engine::Model> fit_inputs_ambient(const BoosterSettings& settings, FitInputs& inputs,
                                         const constraints::MonotoneMap& monotone);

}  // namespace norva::fit
