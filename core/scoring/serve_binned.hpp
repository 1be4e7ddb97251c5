#pragma once
// Serving rows of a fitted boosted model: raw columns (and categorical
// labels) binned against the model's own grids, provenance and encoders, so
// the matrix has the model's axes in the model's order.
//
// Without labels every axis must be numeric and column j is axis j: a value
// takes 1 + the number of borders strictly below it (NaN the missing bin),
// found by binary search; a value equal to a border takes the lower bin.
// With labels, label column j is raw feature n_numeric + j and feeds one
// serving column per channel the model has for that raw feature; x must then
// have one column per numeric raw feature, and the label columns at most one
// per categorical raw feature, each as long as x.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"

namespace norva::scoring {

/// Serving without labels: the invalid input "model was fit with {}
/// native categorical column(s); pass cat_x with the raw category labels"
/// when any axis is a native categorical channel.
Status require_numeric_axes(std::span<const AxisProvenance> provenance);

/// The model's binned matrix of these rows; `cat_x` may be null. With
/// `cat_x`, x and the label columns must fit the model as
/// data::bin::check_serve_columns says.
Result<data::BinnedMatrix> serve_binned_for_model(const engine::Model& model,
                                                  std::span<const std::vector<float>> columns,
                                                  const std::vector<std::vector<std::string>>* cat_x);

}  // namespace norva::scoring
