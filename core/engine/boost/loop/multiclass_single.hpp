#pragma once
// Softmax boosting of one K-class model on one binned training matrix.
//
// K tree ensembles grow side by side, one tree per class per round. All
// classes of a round share its row sample, feature sample and learning rate;
// each class grows on its own softmax gradient and hessian. Raw scores start
// at the classes' log priors over the training rows. Boosting stops after
// `n_trees` rounds, at the first round in which no class can split (that
// round is not counted), or when the multinomial deviance of the validation
// rows has not improved for the patience; every class then keeps its trees up
// to the best round.
//
// Within a round the K classes run as parallel tasks, each owning its class's
// gradient pair, raw column, trees and hurdle reference; results are taken in
// class order and every kernel combines rows in fixed chunks, so the fitted
// model does not depend on the number of threads.

#include <cstddef>
#include <span>
#include <string>

#include "core/cat/types.hpp"
#include "core/data/binned.hpp"
#include "core/engine/mod/config.hpp"
#include "core/engine/mod/fit_inputs.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"

namespace norva::engine::boost {

/// Fits one softmax model of `n_classes` classes: y holds one class id per row
/// as a float; `class_labels` are the display labels, one per class; the
/// encoders go into every class schema. Reads the fit spec's weights, fixed
/// holdout, seed, interaction policy, credibility floor and monotone map (not
/// its loss, exposure or bag groups).
Result<MultiClassModel> fit_multiclass_single(const Config& config, const data::BinnedMatrix& matrix,
                                              std::span<const float> y, std::size_t n_classes,
                                              std::span<const std::string> class_labels, const FitSpec& spec,
                                              const cat::CatEncoderStore& encoders);

}  // namespace norva::engine::boost
