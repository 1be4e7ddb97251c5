#pragma once
// The pruning methods of `_Model`, one file per role:
//
//   model_prune.cpp            prune_to_tables
//   model_prune_variances.cpp  table_variances
//   model_prune_keepset.cpp    apply_keepset, apply_keepset_budgeted
//   model_prune_args.cpp       what they share (fit inputs, keep lists, loss, per-call pool)

#include "python/src/py_ref.hpp"

namespace norva::py {

/// The method-table entries, each named and documented by its text signature.
PyMethodDef model_table_variances_def();
PyMethodDef model_prune_to_tables_def();
PyMethodDef model_apply_keepset_def();
PyMethodDef model_apply_keepset_budgeted_def();

}  // namespace norva::py
