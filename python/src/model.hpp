#pragma once
// `_Model`: the Python face of one fitted single-output boosted model. The
// object holds a shared handle to the immutable core model and nothing
// else; instances come from a fit or a loader, never from calling the class.
//
// Every row-taking method follows one order: convert the arguments (lock
// held) -> copy x into columns -> take a handle copy, release the lock ->
// n_jobs and fork checks, pool choice -> bin the rows, run the core
// operation -> take the lock back, convert the result or raise.

#include <memory>

#include "core/engine/mod/model.hpp"
#include "python/src/py_ref.hpp"

namespace norva::py {

/// The `_Model` class object (borrowed), created on first use. Lock held.
PyObject* model_type();

/// The model behind `self`, an instance of `_Model`. Lock held.
const std::shared_ptr<const engine::Model>& model_of(PyObject* self);

/// A new `_Model` holding `model`; null with the Python error set (the
/// handle is released). Lock held.
PyObject* wrap_model(std::shared_ptr<const engine::Model> model);

}  // namespace norva::py
