/*
 * Computes one banded table per input table: each axis at its selected level is cut into bands,
 * and every block gets a shrunk mean of row values. block_mean builds the band maps and counts,
 * then fills four per-block quantities: a prior sum P from the table itself (dense or factored
 * path), the row mass M and weighted row sum S from the all-rows set, and the prior's share Q from
 * per-axis band masses. The helpers add into a caller-sized vector indexed by the row-major flat
 * block, so grid maps, counts and that vector must agree. block_means runs block_mean for every
 * table through a parallel map.
 */
#include "core/banding/block_means.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/banding/band_maps.hpp"
#include "core/banding/band_rows.hpp"
#include "core/banding/ix.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::banding {
namespace {

// P of a dense source: every merged-cell tuple into its block.
Status dense_prior_sums(const Inter& inter, const Banded& out, std::span<const std::vector<double>> measure,
                        std::vector<double>& p) {
  const std::size_t d = out.axes.size();
  // A zero-length axis leaves no tuples to visit, so P stays as it was and the walk is never
  // started on an empty shape.
  for (const std::uint64_t c : inter.cells) {
    if (c == 0) return {};
  }
  // The walk's current position is copied into this owned vector for inter.at; it is reused across
  // tuples to avoid one allocation per cell.
  std::vector<std::uint64_t> coords(inter.cells.size());
  Odometer walk(inter.cells);
  do {
    const std::span<const std::uint64_t> at = walk.at();
    std::uint64_t block = 0;
    double weight = 1.0;
    // The loop covers every axis of the grid, so with the prior grid it includes the uncut axes,
    // each mapping all cells to band 0.
    for (std::size_t j = 0; j < d; ++j) {
      if (at[j] >= measure[j].size()) return index_error("prior measure");
      if (at[j] >= out.maps[j].size()) return index_error("prior band");
      weight *= measure[j][at[j]];
      // The flat block is row-major over band counts: with counts {3, 4}, bands (1, 3) give block
      // 1 × 4 + 3 = 7.
      block = block * out.counts[j] + out.maps[j][at[j]];
    }
    std::copy(at.begin(), at.end(), coords.begin());
    NR_ASSIGN_OR_RETURN(const double value, inter.at(coords));
    if (block >= p.size()) return index_error("prior block");
    p[block] += weight * value;
  } while (walk.next());
  return {};
}

// P of a factored source: per box, per axis, the measure on each side of the
// low mask per band; each non-zero corner adds its value times the product of
// its sides' band masses to every block.
Status factored_prior_sums(const Inter::Boxes& boxes, const Banded& out, std::span<const std::vector<double>> measure,
                           std::vector<double>& p) {
  const std::size_t d = out.axes.size();
  for (const explain::FactoredBox* box : boxes) {
    // For each axis, side[j][1] collects per band the measure of cells where the box's low mask is
    // set, and side[j][0] the rest.
    std::vector<std::array<std::vector<double>, 2>> side(d);
    for (std::size_t j = 0; j < d; ++j) {
      side[j] = {std::vector<double>(static_cast<std::size_t>(out.counts[j]), 0.0),
                 std::vector<double>(static_cast<std::size_t>(out.counts[j]), 0.0)};
      if (j >= box->low.size()) return index_error("box mask");
      const std::size_t n = out.maps[j].size();
      if (box->low[j].size() < n) return index_error("box mask");
      if (measure[j].size() < n) return index_error("prior measure");
      for (std::size_t m = 0; m < n; ++m) {
        const std::uint32_t band = out.maps[j][m];
        if (band >= side[j][0].size()) return index_error("prior band mass");
        side[j][box->low[j][m] ? 1 : 0][band] += measure[j][m];
      }
    }
    // Bit j of corner e picks the side used on axis j: with two axes, e = 2 takes side 0 on axis 0
    // and side 1 on axis 1.
    for (std::size_t e = 0; e < box->p.size(); ++e) {
      if (box->p[e] == 0.0) continue;
      Odometer walk(out.counts);
      // block counts up in step with the walk, so the walk's order must be the same row-major
      // order the dense path computes explicitly.
      std::size_t block = 0;
      // With no blocks there is nothing to add, and the loop stops before any indexing.
      if (p.empty()) break;
      do {
        double term = box->p[e];
        for (std::size_t j = 0; j < d; ++j) {
          const std::vector<double>& s = side[j][(e >> j) & 1u];
          if (walk.at()[j] >= s.size()) return index_error("box side mass");
          term *= s[walk.at()[j]];
        }
        if (block >= p.size()) return index_error("prior block");
        p[block++] += term;
      } while (walk.next());
    }
  }
  return {};
}

}  // namespace

Result<Banded> block_mean(const BlockMeanInputs& in, std::size_t t) {
  if (t >= in.inters.size()) return index_error("table");
  if (t >= in.states.size()) return index_error("state");
  const Inter& inter = in.inters[t];
  const std::vector<std::uint8_t>& state = in.states[t];
  Banded out;
  out.u = inter.u;
  // Axes past the end of the state have no level; they are left out of the output and only enter
  // the prior.
  const std::size_t d = std::min(inter.axes.size(), state.size());
  out.axes.assign(inter.axes.begin(), inter.axes.begin() + static_cast<std::ptrdiff_t>(d));
  std::vector<std::vector<double>> measure;
  for (std::size_t i = 0; i < d; ++i) {
    const std::uint64_t a = inter.axes[i];
    if (a >= in.cuts.size()) return index_error("master cuts");
    if (a >= in.positions.size()) return index_error("axis order");
    NR_ASSIGN_OR_RETURN(const std::uint64_t k, level_cuts(state[i]));
    // The cut count is clamped to SIZE_MAX so the conversion cannot wrap where size_t is narrower
    // than 64 bits.
    NR_ASSIGN_OR_RETURN(AxisBands bands, labels(in.cuts[a], static_cast<std::size_t>(std::min<std::uint64_t>(k, SIZE_MAX)),
                                                in.positions[a]));
    out.maps.push_back(std::move(bands.map));
    out.counts.push_back(bands.count);
    if (a >= in.measures.size()) return index_error("measure");
    measure.push_back(in.measures[a]);
  }
  // nb blocks in row-major order; p, m, s and out.values all use this indexing.
  NR_ASSIGN_OR_RETURN(const std::uint64_t blocks, band_cells(out.counts, "band table shape"));
  const auto nb = static_cast<std::size_t>(blocks);

  // An axis without a level (an empty state) is not cut: for the prior it is
  // one band over all its cells, so the prior still averages the whole table.
  Banded prior_grid;
  const Banded* grid = &out;
  // The prior grid copies the cut axes and appends each uncut axis as a single band of all its
  // cells, so P sums over the full table while blocks stay indexed by the cut axes alone.
  if (d < inter.axes.size()) {
    prior_grid = out;
    for (std::size_t i = d; i < inter.axes.size() && i < inter.cells.size(); ++i) {
      const std::uint64_t a = inter.axes[i];
      if (a >= in.measures.size()) return index_error("measure");
      prior_grid.axes.push_back(a);
      prior_grid.maps.emplace_back(static_cast<std::size_t>(inter.cells[i]), 0u);
      prior_grid.counts.push_back(1);
      measure.push_back(in.measures[a]);
    }
    grid = &prior_grid;
  }
  // Both prior helpers add into p, so it has to start at zero.
  NR_ASSIGN_OR_RETURN(std::vector<double> p, util::try_alloc<double>(nb, "banding prior sums"));
  if (const auto* boxes = std::get_if<Inter::Boxes>(&inter.source)) {
    NR_TRY(factored_prior_sums(*boxes, *grid, measure, p));
  } else {
    NR_TRY(dense_prior_sums(inter, *grid, measure, p));
  }

  // Q uses the cut axes only, in the same order as out.maps.
  std::vector<std::vector<double>> q_axis;
  for (std::size_t i = 0; i < d; ++i) {
    NR_ASSIGN_OR_RETURN(std::vector<double> q,
                        band_mass(measure[i], out.maps[i], out.counts[i],
                                  fmt::format("table {} axis raw {}", inter.u, out.axes[i])));
    q_axis.push_back(std::move(q));
  }

  NR_ASSIGN_OR_RETURN(const std::vector<float> values, eval_rows(inter, *in.all_rows));
  NR_ASSIGN_OR_RETURN(std::vector<double> m, util::try_alloc<double>(nb, "banding block mass"));
  NR_ASSIGN_OR_RETURN(std::vector<double> s, util::try_alloc<double>(nb, "banding block sums"));
  const std::vector<double>& h = in.all_rows->weights;
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> row_blocks,
                      flat_band_index(out.axes, out.maps, out.counts, in.all_rows->cells,
                                      std::min(values.size(), h.size())));
  for (std::size_t r = 0; r < row_blocks.size(); ++r) {
    const std::uint64_t b = row_blocks[r];
    if (b >= m.size()) return index_error("block mass");
    if (b >= s.size()) return index_error("block sum");
    m[b] += h[r];
    s[b] += h[r] * static_cast<double>(values[r]);
  }

  NR_TRY(util::try_resize(out.values, nb, "banding block means"));
  const double k = in.pseudo_total;
  Odometer walk(out.counts);
  // The walk advances with b, so walk.at() always holds the band coordinates of block b.
  for (std::size_t b = 0; b < nb; ++b, walk.next()) {
    double q = 1.0;
    for (std::size_t j = 0; j < d; ++j) {
      if (walk.at()[j] >= q_axis[j].size()) return index_error("band mass");
      q *= q_axis[j][walk.at()[j]];
    }
    const double den = m[b] + q * k;
    // Example: M = 2, S = 6, Q = 0.1, k = 10, P = 5 gives (6 + 50) / (2 + 1) ≈ 18.67; a block with
    // no rows gives P / Q, the prior's mean; a non-positive denominator gives 0.
    out.values[b] = den > 0.0 ? (s[b] + p[b] * k) / den : 0.0;
  }
  return out;
}

Result<std::vector<Banded>> block_means(const BlockMeanInputs& in) {
  // Each table is handled independently, reading only the shared inputs.
  return util::parallel_map(in.inters.size(), [&](std::size_t t) { return block_mean(in, t); });
}

}  // namespace norva::banding
