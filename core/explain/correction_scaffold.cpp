/*
 * Builds one correction table per support of binned-axis ids, in support order. Each table gets a
 * shape of merged cell counts and, for every axis, a map from the grid's model bins to merged
 * cells, and its values are allocated to the product of those counts. Every index is
 * bounds-checked against the provenance, the merged grids and the model grids before use, so a bad
 * support fails with an internal error instead of reading out of range.
 */
#include "core/explain/correction_scaffold.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/util/checked.hpp"

namespace norva::explain {

Result<std::vector<engine::CorrectionTable>> correction_scaffold(
    const engine::Model& model, const MergedGrids& merged, std::span<const std::vector<std::uint32_t>> supports) {
  std::vector<engine::CorrectionTable> tables;
  NR_TRY(util::try_reserve(tables, supports.size(), "correction scaffold"));
  for (const std::vector<std::uint32_t>& support : supports) {
    engine::CorrectionTable t;
    t.axes = support;
    std::uint64_t cells = 1;
    for (const std::uint32_t a : support) {
      if (a >= model.provenance.size()) {
        return NrError::internal(fmt::format("correction scaffold axis {} absent from provenance", a));
      }
      const std::uint32_t raw = model.provenance[a].raw.value;
      if (raw >= merged.axes.size()) return NrError::internal(fmt::format("merged grid missing raw feature {}", raw));
      if (a >= model.grids.size()) {
        return NrError::internal(fmt::format("correction scaffold axis {} absent from grids", a));
      }
      const MergedAxis& axis = merged.axes[raw];
      const std::uint64_t n_cells = axis.cell_count();
      // The shape is stored as u32, so a larger merged cell count cannot be represented.
      if (n_cells > std::numeric_limits<std::uint32_t>::max()) {
        return NrError::internal("merged cell count exceeded u32");
      }
      const std::uint16_t n_bins = model.grids[a].n_bins;
      std::vector<std::uint32_t> to_cell;
      NR_TRY(util::try_reserve(to_cell, n_bins, "correction scaffold bin-to-cell map"));
      for (std::size_t b = 0; b < n_bins; ++b) {
        // model_bin_to_cell takes a u8 bin, so a grid with more than 256 bins is rejected before
        // the bin would wrap.
        if (b > 255) return NrError::internal("model bin exceeded u8 in correction scaffold");
        NR_ASSIGN_OR_RETURN(const std::uint32_t cell, axis.model_bin_to_cell(static_cast<std::uint8_t>(b)));
        to_cell.push_back(cell);
      }
      t.shape.push_back(static_cast<std::uint32_t>(n_cells));
      t.bin_to_cell.push_back(std::move(to_cell));
      // The running product of the axes' cell counts gives the length of the values array. An
      // empty support keeps it at 1, a single cell.
      NR_ASSIGN_OR_RETURN(cells, util::checked_mul<std::uint64_t>(cells, n_cells,
                                                                  "correction scaffold cell count overflowed u64"));
    }
    // Guards the narrowing to size_t where size_t is narrower than u64.
    if (cells > std::numeric_limits<std::size_t>::max()) {
      return NrError::internal("correction scaffold values allocation failed");
    }
    NR_ASSIGN_OR_RETURN(t.values,
                        util::try_alloc<double>(static_cast<std::size_t>(cells), "correction scaffold values"));
    tables.push_back(std::move(t));
  }
  return tables;
}

}  // namespace norva::explain
