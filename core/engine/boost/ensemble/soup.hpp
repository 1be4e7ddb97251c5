#pragma once
// Model soup: several boosted models fitted on one binned representation
// merged into one model whose raw score is the weighted sum of theirs.
//
// Every member scores f0 + sum_t w_t * leaf_t, so the weighted sum needs no
// new trees:
//
//   f0    = sum_i alpha_i * f0_i                      (f64, one f32 rounding)
//   trees = member 0's trees, member 1's trees, ...   weight alpha_i * w_t
//
// The merged model remembers which tree range and intercept came from which
// member, so per-member analyses can take it apart again.

#include <span>

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"

namespace norva::engine::boost {

/// One member of a soup and its weight.
struct WeightedModel {
  Model model;
  double alpha = 0.0;
};

/// The merged model of the members (only read), in member order; the weights
/// must be finite, non-negative and sum to 1 within 1e-6.
Result<Model> soup_models(std::span<const WeightedModel> members);

}  // namespace norva::engine::boost
