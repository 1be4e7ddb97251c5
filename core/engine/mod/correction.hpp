#pragma once
// The correction of one row: the sum, in table order and in f64 from 0.0, of
// the row's cell in every correction table. Shared by the plain and the
// compiled scorers so that both run the same checks in the same order.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>

#include "core/engine/mod/model.hpp"

namespace norva::engine {

/// Sum of the row's cells over `bank`. `n_axes` is the row length and
/// `bin_of(axis)` reads the row's bin on an axis below it.
template <class BinOf>
Result<double> correction_sum(const CorrectionBank& bank, std::size_t n_axes, BinOf&& bin_of) {
  double sum = 0.0;
  for (const CorrectionTable& t : bank.tables) {
    std::uint64_t flat = 0;
    for (std::size_t k = 0; k < t.axes.size(); ++k) {
      const std::uint32_t axis = t.axes[k];
      if (axis >= n_axes) {
        return NrError::shape_mismatch(fmt::format("row has no axis {} for correction lookup", axis));
      }
      const std::uint8_t b = bin_of(axis);
      if (k >= t.bin_to_cell.size()) return NrError::internal("correction bin_to_cell shorter than axes");
      const std::vector<std::uint32_t>& cells = t.bin_to_cell[k];
      if (b >= cells.size()) {
        return NrError::invalid_input(fmt::format("correction: model bin {} outside bin_to_cell for axis {}",
                                                  static_cast<unsigned>(b), axis));
      }
      if (k >= t.shape.size()) return NrError::internal("correction shape shorter than axes");
      // Validation bounds the product of the shape, so this cannot wrap.
      flat = flat * t.shape[k] + cells[b];
    }
    if (flat >= t.values.size()) return NrError::internal("correction flat index escaped values");
    sum += t.values[flat];
  }
  return sum;
}

}  // namespace norva::engine
