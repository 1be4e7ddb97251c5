#pragma once
// The graduation methods of `_TableModel` (table_model_graduation.cpp) and
// the payload list they share with the multiclass table class.

#include <vector>

#include "core/banding/graduation_inputs.hpp"
#include "core/error/error.hpp"
#include "python/src/py_ref.hpp"

namespace norva::py {

/// The payloads as a list of (index, raw ids, shape, values, support,
/// is_categorical) tuples of ints and lists. Lock held; null with the error set.
PyObject* graduation_table_list(const std::vector<banding::GraduationTable>& tables);

/// A failure of the smoothing reports' writer as the built-in ValueError
/// carrying the writer's message. Lock held; returns null.
PyObject* raise_writer_failure(const NrError& error);

/// The methods' entries, by name.
PyMethodDef table_model_graduation_tables_def();
PyMethodDef table_model_apply_high_order_graduation_def();
PyMethodDef table_model_apply_graduation_def();

}  // namespace norva::py
