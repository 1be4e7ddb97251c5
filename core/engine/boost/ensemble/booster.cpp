/*
 * Wraps the ensemble fit drivers so that each fit also runs the model check and attaches the
 * matrix's training categorical bins to the result. Each entry moves the encoder store into a
 * local const, fits, validates, and then converts the binned matrix's categorical columns into the
 * model's runtime form.
 */
#include "core/engine/boost/ensemble/booster.hpp"

#include <utility>
#include <vector>

#include "core/data/bin_train.hpp"
#include "core/engine/boost/ensemble/fit.hpp"
#include "core/util/checked.hpp"

namespace norva::engine::boost {

namespace {

// The training categorical bins of `matrix` in the model's runtime form.
Result<std::vector<TrainingCatBins>> kept_training_bins(const data::BinnedMatrix& matrix,
                                                        const cat::CatEncoderStore& encoders) {
  // Each (axis, column) pair is moved out of `bins` into the runtime struct. Reserving first lets
  // an allocation failure come back through NR_TRY as an error instead of surfacing partway
  // through the loop.
  NR_ASSIGN_OR_RETURN(auto bins, data::training_categorical_bins(matrix, encoders));
  std::vector<TrainingCatBins> kept;
  NR_TRY(util::try_reserve(kept, bins.size(), "training categorical bins"));
  for (auto& [axis, column] : bins) kept.push_back(TrainingCatBins{axis, std::move(column)});
  return kept;
}

}  // namespace

Result<Model> Booster::fit_train(const data::BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec,
                                 cat::CatEncoderStore encoders) const {
  // The store lives in this frame, so it is released on every path.
  const cat::CatEncoderStore owned = std::move(encoders);
  // The fit reads the encoders by const reference, so `owned` has to outlive the call; it lives
  // until this frame ends.
  NR_ASSIGN_OR_RETURN(Model model, fit(config_, matrix, y, spec, owned));
  NR_TRY(model.validate());
  NR_ASSIGN_OR_RETURN(model.training_cat_bins, kept_training_bins(matrix, owned));
  return model;
}

Result<MulticlassFit> Booster::fit_multiclass_train(const data::BinnedMatrix& matrix, std::span<const float> y,
                                                    std::size_t n_classes, std::span<const std::string> class_labels,
                                                    const FitSpec& spec, cat::CatEncoderStore encoders) const {
  const cat::CatEncoderStore owned = std::move(encoders);
  NR_ASSIGN_OR_RETURN(MulticlassFit fit, fit_multiclass(config_, matrix, y, n_classes, class_labels, spec, owned));
  NR_TRY(fit.model.validate());
  // The bins are converted once and then copied into each class model. Each copy is wrapped so
  // that an allocation failure becomes an error.
  NR_ASSIGN_OR_RETURN(const std::vector<TrainingCatBins> bins, kept_training_bins(matrix, owned));
  for (Model& m : fit.model.classes) {
    NR_TRY(util::try_grow("training categorical bins", [&] { m.training_cat_bins = bins; }));
  }
  return fit;
}

}  // namespace norva::engine::boost
