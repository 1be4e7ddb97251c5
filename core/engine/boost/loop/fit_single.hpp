#pragma once
// The single-output boosting loop: one boosted model of oblivious trees for
// one target column.
//
// Setup cuts the validation rows, sets the intercept from the training rows
// and starts every row's raw score there (plus its exposure offset). Each
// round then
//
//   gate check -> working scores (dropout) -> gradients -> row sample ->
//   axis sample -> grow -> leaf refit on the training rows (when sampled) ->
//   leaf refinement -> add the tree -> early-stopping check -> observer
//
// and the fit ends by keeping the trees up to the best validation round, an
// optional ridge refit of all leaves and optional intercept re-anchoring.
//
// Two score modes, fixed at setup:
// * exact (no dropout): every row keeps an f64 accumulator f0 + offset + the
//   sum of its leaf values in tree order; the raw score is always its f32
//   rounding, so thousands of rounds add no f32 drift and the raw scores equal
//   a fresh recompute of the tree list.
// * dropout: trees carry changing weights and the raw scores are recomputed
//   from all trees after every round.
//
// Every random choice is a hash of the seed and the round, and every row pass
// combines fixed 8192-row chunks in chunk order, so a fit does not depend on
// the number of threads.

#include <span>
#include <vector>

#include "core/cat/types.hpp"
#include "core/data/binned.hpp"
#include "core/engine/mod/config.hpp"
#include "core/engine/mod/fit_inputs.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"

namespace norva::engine::boost {

/// A fitted model together with the raw scores the loop ended with.
struct SingleFit {
  Model model;
  /// One score per matrix row (validation rows included), offsets included,
  /// after truncation, refit and affine re-anchoring; the intercept shift of
  /// `reanchor` is not applied to them.
  std::vector<float> raw;
};

/// Fits one boosted model; `encoders` are copied into its schema.
Result<Model> fit_single(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                         const FitSpec& spec, const cat::CatEncoderStore& encoders);

/// fit_single, also handing back the final raw scores.
Result<SingleFit> fit_single_scored(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                                    const FitSpec& spec, const cat::CatEncoderStore& encoders);

}  // namespace norva::engine::boost
