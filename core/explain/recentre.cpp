// Re-measuring a bank on rows: the rows' mass per merged cell becomes the
// marginals of the new reference weights, and the rows' mass per table cell
// becomes every table's support.

#include <fmt/format.h>

#include "core/explain/mass_check.hpp"
#include "core/explain/table_bank.hpp"
#include "core/util/checked.hpp"

namespace norva::explain {

// Rows arrive column-wise: cell_columns[f][r] is row r's merged cell for raw feature f. Row mass
// per merged cell becomes the per-feature marginals passed to recompute_under_with, and row mass
// per table cell becomes each table's new support.
Result<TableBank> TableBank::recentre_on(std::span<const std::vector<std::uint32_t>> cell_columns,
                                         std::optional<std::span<const float>> mass,
                                         const RefMeasure& measure) const {
  if (cell_columns.size() != merged_grids.size()) {
    return NrError::shape_mismatch(
        fmt::format("{} cell columns for a bank of {} raw feature(s)", cell_columns.size(), merged_grids.size()));
  }
  // With no columns n is 0, so no marginals are built and every support ends up all zeros.
  const std::size_t n = cell_columns.empty() ? 0 : cell_columns.front().size();
  NR_TRY(validate_mass("recentre", mass, n));
  // Without mass each row weighs 1, so marginals and supports become plain row counts.
  auto row_mass = [&](std::size_t r) { return mass ? static_cast<double>((*mass)[r]) : 1.0; };

  std::vector<std::vector<double>> marginals;
  NR_TRY(util::try_reserve(marginals, merged_grids.size(), "recentre marginals"));
  for (std::size_t f = 0; f < merged_grids.size(); ++f) {
    const std::vector<std::uint32_t>& col = cell_columns[f];
    if (col.size() != n) return NrError::shape_mismatch("recentre cell columns have different row counts");
    const std::size_t n_bins = merged_grids[f].n_bins;
    NR_ASSIGN_OR_RETURN(std::vector<double> m, util::try_alloc<double>(n_bins, "recentre marginals", 0.0));
    for (std::size_t r = 0; r < n; ++r) {
      // Example: with n_bins 4, cell 4 is rejected rather than written past the end of m.
      if (col[r] >= n_bins) return NrError::shape_mismatch("recentre cell outside its merged grid");
      m[col[r]] += row_mass(r);
    }
    marginals.push_back(std::move(m));
  }

  // Whatever support the recompute leaves on a table is replaced below by the rows' own mass.
  NR_ASSIGN_OR_RETURN(TableBank out,
                      recompute_under_with(measure, std::span<const std::vector<double>>(marginals)));

  std::vector<std::size_t> coords;
  for (EffectTable& t : out.tables) {
    // The support takes the shape of the values, so coords index the same cells in both.
    NR_ASSIGN_OR_RETURN(t.support, Tensor::try_zeros(t.values.shape()));
    coords.assign(t.axes.size(), 0);
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t k = 0; k < t.axes.size(); ++k) {
        const AxisId& axis = t.axes[k];
        if (axis.raw >= cell_columns.size() || r >= cell_columns[axis.raw].size()) {
          return NrError::internal("recentre support lost a raw feature");
        }
        std::uint32_t cell = cell_columns[axis.raw][r];
        // A banded axis maps the merged cell to its band, e.g. band_of {0,0,1} sends merged cell 2
        // to band 1.
        if (axis.band_of) {
          if (cell >= axis.band_of->size()) return NrError::internal("recentre cell outside its band map");
          cell = (*axis.band_of)[cell];
        }
        coords[k] = cell;
      }
      // Each row adds its mass once per table, at the cell its coordinates pick.
      NR_TRY(t.support.add(coords, row_mass(r)));
    }
  }
  return out;
}

}  // namespace norva::explain
