#pragma once
// `_TableBank`: the Python face of one bare table bank, as explaining a
// boosted model returns it. Each object owns its bank by value and never
// changes it; instances come only from the module.

#include "core/explain/table_bank.hpp"
#include "python/src/py_ref.hpp"

namespace norva::py {

/// The `_TableBank` class object (borrowed), created on first use. Lock held.
PyObject* table_bank_type();

/// A new `_TableBank` owning `bank` (moved in); null with the error set. Lock held.
PyObject* wrap_table_bank(explain::TableBank bank);

/// The bank's Sobol shares as a list of (list of raw ids, share) tuples,
/// largest share first. New reference or null. Lock held.
PyObject* sobol_list(const explain::TableBank& bank);

}  // namespace norva::py
