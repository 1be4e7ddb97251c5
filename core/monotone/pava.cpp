/*
 * Fits monotone values along the constrained axis of an effect table by weighted least squares,
 * with optional minimum gaps between neighbours. project_along pulls each line's band cells, their
 * weights and the floors of the steps where bands change, runs shifted_pava on them and writes the
 * fits back, leaving every other cell as it was.
 */
#include "core/monotone/pava.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/monotone/family.hpp"

namespace norva::monotone {

namespace {

// A pooled run of consecutive points: weighted mean, total weight and number of points.
struct Block {
  double mean = 0.0;
  double weight = 0.0;
  std::uint64_t count = 0;
};

}  // namespace

// floors[i] is an optional lower bound on the oriented y[i+1] − y[i]. A run linked by present
// floors is shifted by its running floor sums, pooled by adjacent violators and shifted back; an
// absent floor cuts the run, so the two sides are fitted apart. E.g. increasing, values [1,0],
// floors [0.5], equal weights: shifted [1,−0.5] pool to 0.25, giving [0.25,0.75].
Result<std::vector<double>> shifted_pava(std::span<const double> values, std::span<const double> weights,
                                         std::span<const std::optional<double>> floors, bool increasing) {
  const std::size_t n = values.size();
  const std::size_t want_floors = n == 0 ? 0 : n - 1;
  if (weights.size() != n || floors.size() != want_floors) {
    return NrError::shape_mismatch(
        fmt::format("shifted_pava: {} values, {} weights, {} floors", n, weights.size(), floors.size()));
  }
  for (const double w : weights) {
    if (!std::isfinite(w) || !(w > 0.0)) {
      return NrError::invalid_input("shifted_pava weights must be finite and positive");
    }
  }
  std::vector<double> y(n);
  if (n == 0) return y;
  const double s = increasing ? 1.0 : -1.0;

  std::vector<Block> blocks;
  std::vector<double> shift;
  std::size_t q = 0;
  while (q < n) {
    std::size_t e = q;
    while (e < n - 1 && floors[e].has_value()) ++e;
    const std::size_t len = e - q + 1;
    shift.assign(len, 0.0);
    for (std::size_t j = 0; j + 1 < len; ++j) shift[j + 1] = shift[j] + *floors[q + j];
    blocks.clear();
    for (std::size_t j = 0; j < len; ++j) {
      // Multiplying by s lets a decreasing fit run as an increasing one.
      blocks.push_back({s * values[q + j] - shift[j], weights[q + j], 1});
      while (blocks.size() >= 2) {
        const Block last = blocks.back();
        Block& prev = blocks[blocks.size() - 2];
        if (last.mean >= prev.mean) break;  // a NaN mean is a violation
        prev.mean = (last.mean * last.weight + prev.mean * prev.weight) / (last.weight + prev.weight);
        prev.weight = last.weight + prev.weight;
        prev.count += last.count;
        blocks.pop_back();
      }
    }
    std::size_t j = 0;
    for (const Block& b : blocks) {
      for (std::uint64_t c = 0; c < b.count; ++c, ++j) {
        if (j >= len) return repair_fault("pava segment");
        y[q + j] = s * (b.mean + shift[j]);
      }
    }
    q = e + 1;
  }
  return y;
}

Result<std::vector<double>> project_along(const explain::EffectTable& table, std::span<const double> values,
                                          std::span<const double> weights, FeatureId feature, bool increasing,
                                          std::span<const std::optional<double>> floors,
                                          std::span<const data::BorderGrid> merged_grids) {
  std::size_t a = 0;
  const auto ids = table.u.ids();
  while (a < ids.size() && ids[a] != feature) ++a;
  if (a == ids.size()) return repair_fault("projected table without its feature");
  const auto extents = extents_u64(table.values);
  if (a >= extents.size()) return repair_fault("projection axis");
  if (a >= table.axes.size()) return repair_fault("projection axis id");
  if (feature.value >= merged_grids.size()) return repair_fault("raw feature outside the merged grids");
  const auto strides = row_major_strides(extents);
  const std::uint64_t t = strides[a];
  NR_ASSIGN_OR_RETURN(const auto map, coord_map(table.axes[a], merged_grids[feature.value].n_bins));

  // The line's non-missing coordinates, one per band, with the floor of the
  // merged step at which each band starts.
  std::vector<std::uint64_t> line_cells;
  std::vector<std::optional<double>> line_floors;
  // Bands are listed from merged cell 1 on, skipping the missing cell 0 and merging runs of the
  // same band; each new band takes the floor of step m. E.g. map [0,1,1,2,3] gives bands [1,2,3]
  // with the floors of steps 1 and 2.
  if (map.size() >= 2) {
    line_cells.push_back(map[1]);
    for (std::size_t m = 0; m + 2 < map.size(); ++m) {
      if (map[m + 2] == line_cells.back()) continue;
      // A step beyond the given floors has no floor and splits the fit.
      line_floors.push_back(m < floors.size() ? floors[m] : std::nullopt);
      line_cells.push_back(map[m + 2]);
    }
  }

  std::vector<double> out(values.begin(), values.end());
  NR_ASSIGN_OR_RETURN(const auto bases, line_bases(extents, a));
  std::vector<std::uint64_t> flat(line_cells.size());
  std::vector<double> lv(line_cells.size());
  std::vector<double> lw(line_cells.size());
  for (const std::uint64_t b : bases) {
    for (std::size_t i = 0; i < line_cells.size(); ++i) {
      std::uint64_t off = 0;
      if (__builtin_mul_overflow(line_cells[i], t, &off) || __builtin_add_overflow(b, off, &flat[i])) {
        return repair_fault("index overflow");
      }
      if (flat[i] >= values.size()) return repair_fault("line value");
      if (flat[i] >= weights.size()) return repair_fault("line weight");
      lv[i] = values[flat[i]];
      lw[i] = weights[flat[i]];
    }
    // Fails with invalid input if a line cell carries a non-positive or non-finite weight.
    NR_ASSIGN_OR_RETURN(const auto fitted, shifted_pava(lv, lw, line_floors, increasing));
    for (std::size_t i = 0; i < fitted.size(); ++i) {
      if (flat[i] >= out.size()) return repair_fault("line write");
      out[flat[i]] = fitted[i];
    }
  }
  return out;
}

}  // namespace norva::monotone
