#pragma once
// `_Booster.fit_multiclass_pruned`: the K-class deploy path in one call.
// The design is copied once (lock held); with the lock released the checks
// run, then the stage pipeline on one pool: the pool of `fit_pool_width`
// (else `n_jobs`) threads built for the call, or the global pool when
// neither is set. Returns (`_MultiClassTableModel`, report JSON).

#include "python/src/py_ref.hpp"

namespace norva::py {

/// The method-table entry, named and documented by its text signature.
PyMethodDef booster_fit_multiclass_pruned_def();

}  // namespace norva::py
