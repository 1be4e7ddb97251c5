#pragma once
// The one entry for fitting a single-output boosted model. The ensemble kind
// of the booster settings picks the shape of the fit:
//
//   Off       one boosting loop over all rows           -> fit_single
//   OuterBag  n_bags loops on resamples, merged by soup  -> fit_outer_bag
//             (n_bags = 1 is one plain loop)
//
// A greedy-selection kind is refused here: no option builds one.

#include <span>

#include "core/cat/types.hpp"
#include "core/data/binned.hpp"
#include "core/engine/mod/config.hpp"
#include "core/engine/mod/fit_inputs.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"

namespace norva::engine::boost {

/// Fits one single-output model as the configuration's ensemble kind asks;
/// `encoders` are copied into the schema of every model fitted.
Result<Model> fit(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                  const FitSpec& spec, const cat::CatEncoderStore& encoders);

}  // namespace norva::engine::boost
