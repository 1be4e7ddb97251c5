/*
 * Dispatches a single-output fit on the ensemble kind. Off runs one boosting loop, and OuterBag
 * forwards its subsample fraction, bag count and cell-refit settings to the outer-bag driver. Any
 * other kind is refused as an invalid configuration.
 */
#include "core/engine/boost/ensemble/fit.hpp"

#include <variant>

#include "core/engine/boost/ensemble/outer_bag.hpp"
#include "core/engine/boost/loop/fit_single.hpp"

namespace norva::engine::boost {

Result<Model> fit(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                  const FitSpec& spec, const cat::CatEncoderStore& encoders) {
  using boosters::EnsembleSpec;
  const auto& kind = config.booster.ensemble.kind;
  if (std::holds_alternative<EnsembleSpec::Off>(kind)) return fit_single(config, matrix, y, spec, encoders);
  if (const auto* bag = std::get_if<EnsembleSpec::OuterBag>(&kind)) {
    return fit_outer_bag(config, matrix, y, spec, encoders, bag->bag_subsample, bag->n_bags, bag->cell_refit);
  }
  return NrError::invalid_config("GreedySelect ensemble has no single-output fit");
}

}  // namespace norva::engine::boost
