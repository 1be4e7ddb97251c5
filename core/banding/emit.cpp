/*
 * Converts banded tables into effect tables and reads a banded table onto another grid. emit_table
 * takes an axis template per axis, records band maps unless an axis is uncut, computes a
 * mass-weighted sum of squared values, and moves values and support into tensors shaped by the
 * band counts. regrid builds, per axis, a map from new band to old band and copies each new
 * block's value from the old block holding it.
 */
#include "core/banding/emit.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/banding/band_maps.hpp"
#include "core/explain/tensor.hpp"
#include "core/util/checked.hpp"

namespace norva::banding {
namespace {

// True when every cell is its own band; an empty map counts as identity.
bool is_identity(const std::vector<std::uint32_t>& map) {
  for (std::size_t m = 0; m < map.size(); ++m) {
    if (map[m] != m) return false;
  }
  return true;
}

}  // namespace

Result<explain::EffectTable> emit_table(Banded table, std::span<const explain::AxisId> templates,
                                        std::span<const std::uint64_t> cell_counts,
                                        std::span<const std::vector<double>> measures, std::vector<double> support) {
  const std::size_t n = std::min({table.axes.size(), table.maps.size(), table.counts.size()});
  explain::EffectTable out;
  out.u = table.u;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t r = table.axes[i];
    if (i >= templates.size()) return NrError::internal(fmt::format("banding: no axis template for raw {}", r));
    if (r >= cell_counts.size()) return index_error("cell count");
    // Band counts must fit the 32-bit axis.cells field.
    if (table.counts[i] > UINT32_MAX) return index_error("band count");
    explain::AxisId& axis = out.axes.emplace_back(templates[i]);
    axis.cells = static_cast<std::uint32_t>(table.counts[i]);
    // An axis whose bands are exactly its cells is left without band_of; any other axis carries
    // its map.
    const bool plain = table.counts[i] == cell_counts[r] && is_identity(table.maps[i]);
    axis.band_of = plain ? std::nullopt : std::optional(table.maps[i]);
  }

  std::vector<std::vector<double>> masses;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t r = table.axes[i];
    if (r >= measures.size()) return index_error("measure");
    NR_ASSIGN_OR_RETURN(std::vector<double> mass,
                        band_mass(measures[r], table.maps[i], table.counts[i],
                                  fmt::format("table {} axis raw {}", table.u, r)));
    masses.push_back(std::move(mass));
  }

  // Σ over band cells of (Π over axes of the band's mass) × v²; no mean is
  // taken off, the tables being centred already.
  double variance = 0.0;
  // The walk covers the first n counts and moves once per value, in step with flat.
  Odometer cell(std::span<const std::uint64_t>(table.counts.data(), n));
  for (std::size_t flat = 0; flat < table.values.size(); ++flat) {
    double w = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t b = cell.at()[i];
      if (b >= masses[i].size()) return index_error("band mass");
      w *= masses[i][b];
    }
    const double v = table.values[flat];
    // Example: one axis, masses 0.5 and 0.5, values 2 and -2, gives 0.5 × 4 + 0.5 × 4 = 4.
    variance += w * (v * v);
    cell.next();
  }

  const std::vector<std::size_t> shape(table.counts.begin(), table.counts.end());
  NR_ASSIGN_OR_RETURN(out.values, explain::Tensor::from_vec(shape, std::move(table.values)));
  NR_ASSIGN_OR_RETURN(out.support, explain::Tensor::from_vec(shape, std::move(support)));
  out.variance = variance;
  return out;
}

Result<Banded> regrid(const Banded& table, std::vector<std::vector<std::uint32_t>> maps,
                      std::vector<std::uint64_t> counts) {
  // Regrid map of axis i: new band -> the old band holding it.
  const std::size_t n = std::min({maps.size(), counts.size(), table.maps.size(), table.axes.size()});
  std::vector<std::vector<std::uint64_t>> to_old;
  for (std::size_t i = 0; i < n; ++i) {
    NR_ASSIGN_OR_RETURN(std::vector<std::uint64_t> r,
                        util::try_alloc<std::uint64_t>(static_cast<std::size_t>(counts[i]), "regrid map"));
    const std::size_t cells = std::min(maps[i].size(), table.maps[i].size());
    for (std::size_t m = 0; m < cells; ++m) {
      if (maps[i][m] >= counts[i]) return index_error("regrid map");
      // Each new band takes the old band of the last cell mapped to it, so a new band is read
      // correctly only if all its cells share one old band.
      r[maps[i][m]] = table.maps[i][m];
    }
    to_old.push_back(std::move(r));
  }

  NR_ASSIGN_OR_RETURN(const std::uint64_t total, band_cells(counts, "regrid value"));
  NR_ASSIGN_OR_RETURN(std::vector<double> values,
                      util::try_alloc<double>(static_cast<std::size_t>(total), "regrid value"));
  const std::size_t old_axes = std::min({to_old.size(), table.counts.size(), table.axes.size()});
  Odometer cell(counts);
  for (std::uint64_t flat = 0; flat < total; ++flat) {
    std::uint64_t old = 0;
    for (std::size_t i = 0; i < old_axes; ++i) {
      const std::uint64_t b = cell.at()[i];
      if (b >= to_old[i].size()) return index_error("regrid map");
      // Row-major index into the old values, using the old band counts.
      old = old * table.counts[i] + to_old[i][b];
    }
    if (old >= table.values.size()) return index_error("regrid value");
    values[flat] = table.values[old];
    cell.next();
  }

  Banded out;
  out.axes = table.axes;
  out.u = table.u;
  out.maps = std::move(maps);
  out.counts = std::move(counts);
  out.values = std::move(values);
  return out;
}

}  // namespace norva::banding
