#pragma once
// Adding one purified bank into another, in place:
//
//   f0      += addend f0
//   table u += addend table u   cell by cell (a sparse target stays sparse)
//   addend tables of a feature set the target lacks are appended unchanged
//
// The variance of every table that received cells is recomputed under the
// target's own weights (recovered from its supports); supports, bands, axes
// and factored effects of the target are left alone, and the addend's
// factored effects are ignored.

#include "core/error/error.hpp"
#include "core/explain/table_bank.hpp"

namespace norva::explain {

/// On an error after the weights are built the target keeps what was
/// already added.
Status add_bank_assign(TableBank& target, const TableBank& addend);

}  // namespace norva::explain
