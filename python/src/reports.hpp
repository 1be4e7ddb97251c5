#pragma once
// The module functions `_report_cell_sums`, `_report_cell_quantiles` and
// `_report_ranking`: per-row NumPy arrays read in place, one core report
// call with the lock released, result lists handed to NumPy without a copy.

#include <span>

#include "python/src/py_ref.hpp"

namespace norva::py {

/// The method-table entries of the three report functions, in their fixed
/// order. The entries live for the life of the process.
std::span<PyMethodDef> report_function_defs();

}  // namespace norva::py
