/*
 * Builds one positive weight per cell of an effect table, flat in row-major order. Each axis's
 * coord_map sends the merged cells of its raw feature to table coordinates; the reference measure,
 * summed through those maps, gives one marginal per axis, and their product times 1% of `total`
 * seeds every cell as a prior. Each row's curvature weight `h` is then added to the cell its
 * merged cells land in, and cells still not positive are lifted to a small floor.
 */
#include "core/monotone/cell_weights.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/monotone/family.hpp"

namespace norva::monotone {

namespace {

// Share of the total row weight spread as the prior, and the floor relative
// to the smallest positive weight.
constexpr double kPriorShare = 0.01;
constexpr double kFloorShare = 1e-6;

}  // namespace

Result<std::vector<double>> cell_weights(const explain::EffectTable& table, const explain::TableBank& bank,
                                         std::span<const std::vector<double>> reference, const RepairRows& rows,
                                         double total) {
  const auto extents = extents_u64(table.values);
  const auto strides = row_major_strides(extents);

  std::vector<std::vector<std::uint64_t>> maps;
  std::vector<const std::vector<std::uint32_t>*> row_cells;
  for (const explain::AxisId& axis : table.axes) {
    if (axis.raw >= bank.merged_grids.size()) return repair_fault("raw feature outside the merged grids");
    NR_ASSIGN_OR_RETURN(auto map, coord_map(axis, bank.merged_grids[axis.raw].n_bins));
    maps.push_back(std::move(map));
  }
  for (const explain::AxisId& axis : table.axes) {
    if (axis.raw >= rows.cells.size()) return repair_fault("row cells");
    row_cells.push_back(&rows.cells[axis.raw]);
  }

  // Marginal k sums the reference mass of every merged cell into the band that holds it; merged
  // cells past the end of reference[f] count as 0. E.g. map [0,1,1,2] and reference
  // [0.1,0.2,0.3,0.4] give [0.1,0.5,0.4].
  const std::size_t n_marg = std::min(extents.size(), table.axes.size());
  std::vector<std::vector<double>> marginals(n_marg);
  for (std::size_t k = 0; k < n_marg; ++k) {
    const std::uint32_t f = table.axes[k].raw;
    if (f >= reference.size()) return repair_fault("measure axis");
    if (f >= bank.merged_grids.size()) return repair_fault("raw feature outside the merged grids");
    marginals[k].assign(extents[k], 0.0);
    const std::uint64_t n = bank.merged_grids[f].n_bins;
    for (std::uint64_t l = 0; l < n; ++l) {
      const double r = l < reference[f].size() ? reference[f][l] : 0.0;
      const std::uint64_t c = maps[k][l];
      if (c >= extents[k]) return repair_fault("band outside the table");
      marginals[k][c] += r;
    }
  }

  std::uint64_t cells = 1;
  for (const std::uint64_t d : extents) {
    if (__builtin_mul_overflow(cells, d, &cells)) return repair_fault("index overflow");
  }
  std::vector<double> w(cells, 0.0);
  for (std::uint64_t g = 0; g < cells; ++g) {
    double prior = 1.0;
    for (std::size_t k = 0; k < n_marg; ++k) {
      // Coordinate of flat cell g on axis k: with extents [2,3], strides [3,1] and g = 4, x is 1
      // on both axes.
      const std::uint64_t x = (g / strides[k]) % extents[k];
      prior *= x < marginals[k].size() ? marginals[k][x] : 0.0;
    }
    w[g] = prior * (total * kPriorShare);
  }

  const std::size_t n_axes = std::min({extents.size(), maps.size(), row_cells.size()});
  for (std::size_t r = 0; r < rows.h.size(); ++r) {
    std::uint64_t flat = 0;
    for (std::size_t k = 0; k < n_axes; ++k) {
      const auto& col = *row_cells[k];
      if (r >= col.size()) return repair_fault("row cell");
      const std::uint32_t m = col[r];
      if (m >= maps[k].size()) return repair_fault("row coord");
      std::uint64_t part = 0;
      // The row's flat cell is the sum over axes of its band times the stride; an overflow fails
      // rather than wrapping into a wrong cell.
      if (__builtin_mul_overflow(maps[k][m], strides[k], &part) || __builtin_add_overflow(flat, part, &flat)) {
        return repair_fault("index overflow");
      }
    }
    if (flat >= cells) return repair_fault("row weight");
    w[flat] += rows.h[r];
  }

  double w_min = std::numeric_limits<double>::infinity();
  for (const double x : w) {
    if (x > 0.0 && x < w_min) w_min = x;
  }
  // Non-positive and NaN weights take 1e-6 of the smallest positive weight, e.g. 2e-6 when that
  // weight is 2.0; with no positive weight at all, every cell becomes 1.0.
  const double floor = std::isfinite(w_min) ? w_min * kFloorShare : 1.0;
  for (double& x : w) {
    if (!(x > 0.0)) x = floor;
  }
  return w;
}

}  // namespace norva::monotone
