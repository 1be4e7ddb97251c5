#pragma once
// The cross-validated prune-fold methods of `_Booster`:
//
//   fit_prune_folds       one PruneReport JSON text per fold ("" when skipped)
//   fit_prune_selection   the folds, then the keep-set aggregated natively
//
// Both copy the full design once (lock held), make every check before any
// fold starts, release the lock and run the folds on one pool: the pool of
// `fit_pool_width` (else `n_jobs`) threads built for the call, or the global
// pool when neither is set.

#include "python/src/py_ref.hpp"

namespace norva::py {

/// The method-table entries, each named and documented by its text signature.
PyMethodDef booster_fit_prune_folds_def();
PyMethodDef booster_fit_prune_selection_def();

}  // namespace norva::py
