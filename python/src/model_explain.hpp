#pragma once
// `_Model.explain`, `_Model.tables` and `_Model.table_supports`: the model
// rewritten as a table bank on the rows given, as its rating tables, or only
// the bank's supports.

#include "python/src/py_ref.hpp"

namespace norva::py {

/// The method-table entries, in the class's order.
PyMethodDef model_explain_def();
PyMethodDef model_tables_def();
PyMethodDef model_table_supports_def();

}  // namespace norva::py
