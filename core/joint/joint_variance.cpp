/*
 * Validates the mass and its total, builds cell maps from the bank's merged grids to the matrix's
 * grids, then walks the rows once. Each effect is evaluated at the row's cells into its own
 * running moments. One extra moment slot takes the per-row sum of all effects. Variances are
 * written back only after every row has been evaluated.
 */
#include "core/joint/joint_variance.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/explain/mass_check.hpp"
#include "core/scoring/cell_maps.hpp"

namespace norva::joint {
namespace {

// Running weighted mean and sum of squared deviations; the caller supplies the row mass m and its
// share r of the mass seen so far. Example: masses 1 and 1, values 0 then 2. After the first row
// the mean is 0 and m2 is 0. After the second, r = 0.5 and d = 2, so the mean is 1 and m2 = (2 −
// 1)·2 = 2, giving variance 2 / 2 = 1.
struct Moments {
  double mean = 0.0;
  double m2 = 0.0;

  void update(double x, double m, double r) {
    const double d = x - mean;
    mean += r * d;
    m2 += (x - mean) * (d * m);
  }
  double variance(double total) const {
    const double v = m2 / total;
    return v > 0.0 ? v : 0.0;  // a negative or NaN quotient gives 0
  }
};

}  // namespace

Status measure_joint_variance(explain::TableBank& bank, std::span<const cat::CatEncoder> encoders,
                              const data::BinnedMatrix& matrix, std::optional<std::span<const float>> mass) {
  const std::size_t n = matrix.n_rows;
  // The mass length is checked against the row count before it is summed.
  NR_TRY(explain::validate_mass("joint variance", mass, n));
  double total = 0.0;
  if (mass) {
    for (const float m : *mass) total += static_cast<double>(m);
  } else {
    total = static_cast<double>(n);
  }
  // This refuses an all-zero mass, a NaN or infinite total, and a negative total.
  if (!(std::isfinite(total) && total > 0.0)) {
    return NrError::invalid_input("joint variance needs positive finite row mass");
  }
  NR_TRY(scoring::check_cell_map_matrix(matrix));
  // The cell maps are built once and reused for every row.
  NR_ASSIGN_OR_RETURN(const std::vector<scoring::RawCellMap> maps,
                      scoring::build_cell_maps_for(bank.merged_grids, encoders, matrix.grids, matrix.provenance));

  const std::size_t n_tables = bank.tables.size();
  const std::size_t n_effects = n_tables + bank.factored.size();
  std::vector<Moments> slots(n_effects + 1);
  // One buffer of cell indices is refilled per row, with one entry per merged grid.
  std::vector<std::uint32_t> cells(bank.merged_grids.size(), 0);
  double seen = 0.0;
  for (std::size_t row = 0; row < n; ++row) {
    const double m = mass ? static_cast<double>((*mass)[row]) : 1.0;
    // Skipping zero-mass rows before fill_row_cells keeps seen positive for the division below. On
    // the first row that counts, r = 1, so the mean becomes exactly x.
    if (m == 0.0) continue;
    NR_TRY(scoring::fill_row_cells(matrix.columns, maps, row, cells));
    seen += m;
    const double r = m / seen;
    double sum = 0.0;
    for (std::size_t k = 0; k < n_effects; ++k) {
      // Slot indices run over the tables first, then the factored effects.
      NR_ASSIGN_OR_RETURN(const double x, k < n_tables ? bank.tables[k].eval(cells)
                                                       : bank.factored[k - n_tables].eval(cells));
      sum += x;
      slots[k].update(x, m, r);
    }
    // The sum's variance includes the covariances between effects, which the per-effect variances
    // do not.
    slots[n_effects].update(sum, m, r);
  }
  for (std::size_t k = 0; k < n_tables; ++k) bank.tables[k].variance = slots[k].variance(total);
  for (std::size_t k = n_tables; k < n_effects; ++k) bank.factored[k - n_tables].variance = slots[k].variance(total);
  bank.joint_total = slots[n_effects].variance(total);
  return {};
}

}  // namespace norva::joint
