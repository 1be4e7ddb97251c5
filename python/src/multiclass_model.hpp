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

/// The holder of a `_MultiClassModel` object's model, shared. Lock held.
std::shared_ptr<const engine::boost::MulticlassFit> multiclass_fit_of(PyObject* self);

/// The `prune_to_tables` method-table entry (multiclass_model_prune.cpp).
PyMethodDef multiclass_prune_to_tables_def();

}  // namespace norva::py
