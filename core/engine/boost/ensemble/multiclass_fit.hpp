#pragma once
// The one entry for fitting a K-class softmax model. The ensemble kind of the
// booster settings picks the shape of the fit:
//
//   Off                 one softmax loop over all rows       -> fit_multiclass_single
//   OuterBag, 1 bag     the same loop with the bag settings
//   OuterBag, n_bags    per bag: draw rows (strata: class ids) -> training-mass
//                       guard -> row subset -> fit_multiclass_single (bag seed)
//                       -> in-bag flags [-> out-of-bag class scores]
//                       then per class: soup of the bags' class models, bag
//                       membership attached [-> out-of-bag cell correction]
//
// Bags run as one parallel map on the caller's pool; every draw and bag seed
// is a pure function of the seed, the bag index and the rows, and the soups
// take the bags in bag order, so the model does not depend on the number of
// threads.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "core/cat/types.hpp"
#include "core/cell_refit/multiclass.hpp"
#include "core/data/binned.hpp"
#include "core/engine/mod/config.hpp"
#include "core/engine/mod/fit_inputs.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"

namespace norva::engine::boost {

/// A fitted K-class model and, when the out-of-bag cell correction ran, its report.
struct MulticlassFit {
  MultiClassModel model;
  std::optional<cell_refit::CellRefitReport> cell_refit;
};

/// Fits one K-class softmax model as the configuration's ensemble kind asks.
/// y holds one class id per row as a float; `class_labels` one display label
/// per class; `encoders` go into every class schema.
Result<MulticlassFit> fit_multiclass(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                                     std::size_t n_classes, std::span<const std::string> class_labels,
                                     const FitSpec& spec, const cat::CatEncoderStore& encoders);

}  // namespace norva::engine::boost
