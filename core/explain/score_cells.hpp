#pragma once
// The value of a bank at one row given as merged cells:
//
//   f0 + tables[0].eval(cells) + .. + factored[0].eval(cells) + ..
//
// added in f64 in exactly that order, the order every bank scorer uses, so a
// row's value here equals its value in the row scorers bit for bit.

#include <cstdint>
#include <span>

#include "core/error/error.hpp"
#include "core/explain/table_bank.hpp"

namespace norva::explain {

/// `cells[r]` is the row's merged cell on raw feature r; entries past the
/// bank's features are ignored. The first failing evaluation is returned.
Result<double> score_cells(const TableBank& bank, std::span<const std::uint32_t> cells);

}  // namespace norva::explain
