#pragma once
// `_MultiClassModel`: the Python face of one fitted K-class softmax model.
// The object holds one shared handle to an immutable holder of the core
// model and the optional cell-refit report of the fit that made it; instances
// come from `_Booster.fit_multiclass` or a loader, never from calling the
// class.

#include <memory>

#include "core/engine/boost/ensemble/multiclass_fit.hpp"
#include "python/src/py_ref.hpp"

namespace norva::py {

/// The `_MultiClassModel` class object (borrowed), created on first use. Lock held.
PyObject* multiclass_model_type();

/// A new `_MultiClassModel` holding `fit`; null with the Python error set.
/// Lock held.
PyObject* wrap_multiclass_model(std::shared_ptr<const engine::boost::MulticlassFit> fit);

}  // namespace norva::py
