#pragma once
// `_MultiClassTableModel`: the Python face of one deployed K-class table
// model. The object holds two shared handles: the immutable core model and
// its serve cache (every class's cell maps and class 0's categorical label
// maps), empty until the first call that serves rows and then kept for the
// object's life. No object changes in place.

#include <memory>

#include "core/table_model/serve_cache.hpp"
#include "core/table_model/table_model.hpp"
#include "python/src/py_ref.hpp"

namespace norva::py {

/// The `_MultiClassTableModel` class object (borrowed), created on first use. Lock held.
PyObject* multiclass_table_model_type();

/// A new `_MultiClassTableModel` holding `model` and an empty serve cache;
/// null with the error set. Lock held.
PyObject* wrap_multiclass_table_model(std::shared_ptr<const table_model::MultiClassTableModel> model);

/// The model behind `self`, an instance of `_MultiClassTableModel`. Lock held.
std::shared_ptr<const table_model::MultiClassTableModel> multiclass_table_model_of(PyObject* self);

/// The graduation methods' entries (multiclass_table_model_graduation.cpp).
PyMethodDef multiclass_table_model_graduation_tables_def();
PyMethodDef multiclass_table_model_apply_graduation_def();

}  // namespace norva::py
