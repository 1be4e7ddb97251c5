#include "core/engine/boost/ensemble/booster.hpp"

#include <utility>
#include <vector>

#include "core/data/bin_train.hpp"
#include "core/engine/boost/ensemble/fit.hpp"
#include "core/util/checked.hpp"

namespace norva::engine::boost {

Result<Model> Booster::fit_train(const data::BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec,
                                 cat::CatEncoderStore encoders) const {
  // The store lives in this frame, so it is released on every path.
  const cat::CatEncoderStore owned = std::move(encoders);
  NR_ASSIGN_OR_RETURN(Model model, fit(config_, matrix, y, spec, owned));
  NR_TRY(model.validate());
  NR_ASSIGN_OR_RETURN(auto bins, data::training_categorical_bins(matrix, owned));
  std::vector<TrainingCatBins> kept;
  NR_TRY(util::try_reserve(kept, bins.size(), "training categorical bins"));
  for (auto& [axis, column] : bins) kept.push_back(TrainingCatBins{axis, std::move(column)});
  model.training_cat_bins = std::move(kept);
  return model;
}

}  // namespace norva::engine::boost
