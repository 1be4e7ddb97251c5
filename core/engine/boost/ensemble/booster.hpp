#pragma once
// The engine's front door for fits whose rows carry categorical features: a
// thin owner of one `Config`. The fit driver builds one from a clone of the
// booster's settings for each such fit and drops it afterwards.

#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "core/cat/types.hpp"
#include "core/data/binned.hpp"
#include "core/engine/boost/ensemble/multiclass_fit.hpp"
#include "core/engine/mod/config.hpp"
#include "core/engine/mod/fit_inputs.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"

namespace norva::engine::boost {

class Booster {
 public:
  explicit Booster(Config config) : config_(std::move(config)) {}

  const Config& config() const { return config_; }

  /// `fit`, then the model check, then the training categorical bins of
  /// `matrix` into the model's `training_cat_bins` (an empty list without
  /// categorical axes). The first failure is returned unchanged; the
  /// encoders are taken over and released either way.
  Result<Model> fit_train(const data::BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec,
                          cat::CatEncoderStore encoders) const;

  /// The K-class form: `fit_multiclass`, then the model check, then a copy
  /// of the training categorical bins into every class model. The first
  /// failure is returned unchanged; the encoders are released either way.
  Result<MulticlassFit> fit_multiclass_train(const data::BinnedMatrix& matrix, std::span<const float> y,
                                             std::size_t n_classes, std::span<const std::string> class_labels,
                                             const FitSpec& spec, cat::CatEncoderStore encoders) const;

 private:
  Config config_;
};

}  // namespace norva::engine::boost
