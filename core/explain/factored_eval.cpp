#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/explain/factored.hpp"

namespace norva::explain {

Result<double> FactoredEffect::eval(std::span<const std::uint32_t> x_cells) const {
  // Every cell is gathered before any box is read, so a short cell list is
  // reported ahead of any fault inside the boxes.
  std::array<std::uint32_t, kMaxFactoredOrder> inline_cells{};
  std::vector<std::uint32_t> spill;
  std::span<std::uint32_t> cells(inline_cells.data(), axes.size());
  if (axes.size() > inline_cells.size()) {
    spill.resize(axes.size());
    cells = spill;
  }
  for (std::size_t j = 0; j < axes.size(); ++j) {
    const std::uint32_t raw = axes[j].raw;
    if (raw >= x_cells.size()) {
      return NrError::shape_mismatch(fmt::format("x_cells missing raw {} for factored eval", raw));
    }
    cells[j] = x_cells[raw];
  }
  const std::size_t d = u.order();
  double sum = 0.0;
  for (const FactoredBox& box : boxes) {
    std::size_t corner = 0;
    // Only an effect that failed validation has fewer axes than its order.
    const std::size_t n_axes = std::min({d, box.low.size(), cells.size()});
    for (std::size_t j = 0; j < n_axes; ++j) {
      const std::uint32_t cell = cells[j];
      const std::vector<bool>& mask = box.low[j];
      if (cell >= mask.size()) return NrError::internal("factored eval cell escaped low mask");
      if (mask[cell]) {
        if (j >= 63) return NrError::internal("factored eval box index escaped the box's corner table");
        corner |= std::size_t{1} << j;
      }
    }
    if (corner >= box.p.size()) {
      return NrError::internal("factored eval box index escaped the box's corner table");
    }
    sum += box.p[corner];
  }
  return sum;
}

}  // namespace norva::explain
