/*
 * Pushes each banded table's mass-weighted sum along every axis down to the table of its remaining
 * axes, and order-1 sums into the intercept f0, so the value moves between tables rather than
 * being dropped. repurify walks orders from highest to lowest; centre_axis forms the weighted sum
 * along one axis, subtracts it and returns it as a piece over the other axes. add_piece then adds
 * that piece into the table of those axes, or into a new zero_table, after regridding the target
 * onto finer bands when its own are coarser.
 */
#include "core/banding/repurify.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/banding/band_maps.hpp"
#include "core/banding/emit.hpp"
#include "core/util/checked.hpp"

namespace norva::banding {
namespace {

// A table of one band per axis holding 0.0, on the piece's axes.
Banded zero_table(const explain::FeatureSet& key, std::span<const std::uint64_t> axes,
                  std::span<const std::vector<std::uint32_t>> piece_maps) {
  Banded t;
  t.axes.assign(axes.begin(), axes.end());
  t.u = key;
  // Each axis keeps the piece map's length but sends every cell to band 0, so the single value
  // covers the whole axis.
  for (const std::vector<std::uint32_t>& m : piece_maps) t.maps.emplace_back(m.size(), 0u);
  t.counts.assign(axes.size(), 1);
  t.values = {0.0};
  return t;
}

// Centres T along axis k; the means come back as a piece over the other axes.
Result<std::vector<double>> centre_axis(Banded& t, std::size_t k, std::span<const std::vector<double>> weights) {
  if (k >= t.axes.size()) return index_error("raw");
  const std::uint64_t r = t.axes[k];
  if (r >= weights.size()) return index_error("measure");
  if (k >= t.maps.size()) return index_error("band");
  if (k >= t.counts.size()) return index_error("band count");
  // The per-band masses come from the raw feature's measure and this axis's band map, and must
  // cover every band (checked below).
  NR_ASSIGN_OR_RETURN(const std::vector<double> mass,
                      band_mass(weights[r], t.maps[k], t.counts[k], fmt::format("table {} axis raw {}", t.u, r)));

  // The values are read as [B][E][A]: B cells of the axes before k, E bands of axis k, A cells of
  // the axes after.
  const std::size_t m = t.axes.size();
  NR_ASSIGN_OR_RETURN(const std::uint64_t b_count,
                      band_cells(std::span<const std::uint64_t>(t.counts.data(), k), "band table shape"));
  const std::uint64_t e_count = t.counts[k];
  const std::size_t rest_end = std::min(m, t.counts.size());
  NR_ASSIGN_OR_RETURN(
      const std::uint64_t a_count,
      band_cells(std::span<const std::uint64_t>(t.counts.data() + k + 1, rest_end - (k + 1)), "band table shape"));
  std::uint64_t cells = 0;
  // The size product is checked for overflow and must equal the value count.
  if (__builtin_mul_overflow(b_count, e_count, &cells) || __builtin_mul_overflow(cells, a_count, &cells) ||
      cells != t.values.size() || e_count == 0 || a_count == 0) {
    return index_error("band table shape");
  }
  if (mass.size() < e_count) return index_error("axis mass");

  const std::size_t B = b_count, E = e_count, A = a_count;
  // At least one slot, so an order-1 table (B = A = 1) yields a single sum.
  NR_ASSIGN_OR_RETURN(std::vector<double> s, util::try_alloc<double>(std::max<std::size_t>(B * A, 1), "band piece"));
  for (std::size_t i = 0; i < B; ++i) {
    for (std::size_t b = 0; b < E; ++b) {
      // With E = 2, masses 0.25 and 0.75 and values 4 and 8, s is 7 and the values become -3 and
      // 1.
      for (std::size_t j = 0; j < A; ++j) s[i * A + j] += t.values[(i * E + b) * A + j] * mass[b];
    }
  }
  // The subtraction runs after every sum is complete, so each band of a slice loses the same s.
  for (std::size_t i = 0; i < B; ++i) {
    for (std::size_t b = 0; b < E; ++b) {
      for (std::size_t j = 0; j < A; ++j) t.values[(i * E + b) * A + j] -= s[i * A + j];
    }
  }
  return s;
}

template <class T>
std::vector<T> without(const std::vector<T>& v, std::size_t k) {
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != k) out.push_back(v[i]);
  }
  return out;
}

}  // namespace

Status add_piece(Banded& target, std::span<const double> s, std::span<const std::vector<std::uint32_t>> piece_maps,
                 std::span<const std::uint64_t> piece_counts) {
  const std::size_t n = std::min(target.maps.size(), piece_maps.size());
  bool refined = true;
  // Regridding is needed only when some target axis does not already refine the piece's bands.
  for (std::size_t j = 0; j < n && refined; ++j) refined = refines(target.maps[j], piece_maps[j]);
  if (!refined) {
    std::vector<std::vector<std::uint32_t>> maps;
    std::vector<std::uint64_t> counts;
    for (std::size_t j = 0; j < target.maps.size(); ++j) {
      // Axes the target already refines, and axes beyond the piece's, keep their bands; the rest
      // take the common refinement of both.
      if (j >= piece_maps.size() || refines(target.maps[j], piece_maps[j])) {
        maps.push_back(target.maps[j]);
        counts.push_back(j < target.counts.size() ? target.counts[j] : 0);
        continue;
      }
      AxisBands common = common_refinement(target.maps[j], piece_maps[j]);
      maps.push_back(std::move(common.map));
      counts.push_back(common.count);
    }
    NR_ASSIGN_OR_RETURN(target, regrid(target, std::move(maps), std::move(counts)));
  }

  std::vector<std::vector<std::uint64_t>> to_piece;
  const std::size_t axes = std::min({target.maps.size(), target.counts.size(), piece_maps.size()});
  for (std::size_t j = 0; j < axes; ++j) {
    // to_piece[j][b] is the piece band that target band b of axis j falls in.
    NR_ASSIGN_OR_RETURN(std::vector<std::uint64_t> pm, piece_map(target.counts[j], target.maps[j], piece_maps[j]));
    to_piece.push_back(std::move(pm));
  }
  const std::size_t extents = std::min(to_piece.size(), piece_counts.size());
  Odometer cell(target.counts);
  // The odometer walks target cells in step with the flat index; at is the piece's flat index in
  // mixed radix over piece_counts.
  for (std::size_t flat = 0; flat < target.values.size(); ++flat) {
    std::uint64_t at = 0;
    for (std::size_t j = 0; j < extents; ++j) {
      const std::uint64_t b = cell.at()[j];
      if (b >= to_piece[j].size()) return index_error("piece map");
      at = at * piece_counts[j] + to_piece[j][b];
    }
    if (at >= s.size()) return index_error("piece value");
    target.values[flat] += s[at];
    cell.next();
  }
  return {};
}

Status repurify(BandedMap& tables, double& f0, std::span<const std::vector<double>> weights) {
  std::size_t top = 0;
  for (const auto& [u, t] : tables) top = std::max(top, u.order());
  // Highest order first, so pieces pushed into order m-1 tables are centred again when that order
  // comes up.
  for (std::size_t order = top; order >= 1; --order) {
    // Keys are collected first because the loop below extracts and inserts map entries.
    std::vector<explain::FeatureSet> keys;
    for (const auto& [u, t] : tables) {
      if (u.order() == order) keys.push_back(u);
    }
    for (const explain::FeatureSet& u : keys) {
      // The table is taken out of the map while it is centred and put back afterwards.
      auto node = tables.extract(u);
      if (node.empty()) continue;
      Banded& t = node.mapped();
      const std::size_t m = t.axes.size();
      // Axes are centred one after another, each on values already centred along the earlier axes.
      for (std::size_t k = 0; k < m; ++k) {
        NR_ASSIGN_OR_RETURN(const std::vector<double> s, centre_axis(t, k, weights));
        if (m == 1) {
          // An order-1 table has no other axes, so its weighted sum goes into the intercept.
          f0 = s[0] + f0;
          continue;
        }
        const std::vector<std::uint64_t> sub_axes = without(t.axes, k);
        const std::vector<std::vector<std::uint32_t>> sub_maps = without(t.maps, k);
        const std::vector<std::uint64_t> sub_counts = without(t.counts, k);
        std::vector<FeatureId> ids;
        for (const std::uint64_t a : sub_axes) ids.push_back(FeatureId{static_cast<std::uint32_t>(a)});
        const explain::FeatureSet key(ids);
        auto sub = tables.extract(key);
        // The piece lands in the existing table of the remaining axes, or in a new zero table with
        // one band per axis.
        Banded target = sub.empty() ? zero_table(key, sub_axes, sub_maps) : std::move(sub.mapped());
        NR_TRY(add_piece(target, s, sub_maps, sub_counts));
        tables.insert_or_assign(key, std::move(target));
      }
      tables.insert(std::move(node));
    }
  }
  return {};
}

}  // namespace norva::banding
