// Centring factored boxes and handing down what centring removes.

#include "core/explain/shed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>

#include "core/explain/cell_budget.hpp"
#include "core/explain/support_steps.hpp"
#include "core/util/checked.hpp"

namespace norva::explain {
namespace {

// Skip position past any list's end: with it, mask_list_hash and same_masks keep every mask.
constexpr std::size_t kKeepAll = static_cast<std::size_t>(-1);

// Hash of the masks without position `skip`.
std::size_t mask_list_hash(std::span<const std::vector<bool>> low, std::size_t skip = kKeepAll) {
  // Seeding with the count of masks kept makes a list hashed with a skip equal the same list
  // hashed after that mask is removed, which lets deposit match incoming lists against stored
  // shorter ones.
  std::size_t h = low.size() - (skip < low.size() ? 1 : 0);
  for (std::size_t j = 0; j < low.size(); ++j) {
    if (j == skip) continue;
    // Each step folds in the previous h, so the hash depends on mask order as well as content.
    h ^= std::hash<std::vector<bool>>{}(low[j]) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

// Whether `kept` holds the masks of `low` without position `skip`.
bool same_masks(const std::vector<std::vector<bool>>& kept, std::span<const std::vector<bool>> low,
                std::size_t skip) {
  const std::size_t n = low.size() - (skip < low.size() ? 1 : 0);
  if (kept.size() != n) return false;
  std::size_t k = 0;
  for (std::size_t j = 0; j < low.size(); ++j) {
    if (j == skip) continue;
    if (kept[k++] != low[j]) return false;
  }
  return true;
}

void add_into(std::vector<double>& into, std::span<const double> p) {
  // Only the common prefix is summed: with 4 values in `into` and 2 in `p`, corners 2 and 3 are
  // left as they were.
  const std::size_t n = std::min(into.size(), p.size());
  for (std::size_t c = 0; c < n; ++c) into[c] += p[c];
}

// Boxes with equal mask lists become one, summed into the first of them.
std::vector<FactoredBox> merge_equal_masks(std::vector<FactoredBox> boxes) {
  // Hash buckets only narrow the candidates and the full mask comparison decides, so a collision
  // never merges different lists; output keeps first-arrival order.
  std::vector<FactoredBox> kept;
  kept.reserve(boxes.size());
  std::unordered_multimap<std::size_t, std::size_t> by_hash;
  by_hash.reserve(boxes.size());
  for (FactoredBox& box : boxes) {
    const std::size_t h = mask_list_hash(box.low);
    bool merged = false;
    const auto [first, last] = by_hash.equal_range(h);
    for (auto it = first; it != last; ++it) {
      FactoredBox& into = kept[it->second];
      if (into.low != box.low) continue;
      add_into(into.p, box.p);
      merged = true;
      break;
    }
    if (merged) continue;
    by_hash.emplace(h, kept.size());
    kept.push_back(std::move(box));
  }
  return kept;
}

// The dense raw table of an order-2 target, created all zero when absent.
Result<RawTable*> pair_table(const FeatureSet& target, const MergedGrids& merged,
                             std::map<FeatureSet, RawTable>& raw_tables) {
  auto it = raw_tables.find(target);
  if (it == raw_tables.end()) {
    NR_ASSIGN_OR_RETURN(std::vector<AxisId> axes, support_axes(merged, target.ids()));
    NR_ASSIGN_OR_RETURN(const std::vector<std::size_t> shape, support_shape(merged.axes, target.ids()));
    // Sized by the grids alone, whatever the boxes hold: capped like any
    // dense layout that the data at hand does not back.
    NR_ASSIGN_OR_RETURN(const CheckedShape checked, checked_shape(shape));
    // The cell count comes from the merged grids' extents, so an oversized pair table fails here
    // with a table budget error before any allocation.
    if (checked.cells > kMaxTableCells) {
      return NrError::table_budget(fmt::format("dense deposit table {}", target), checked.cells, kMaxTableCells);
    }
    NR_ASSIGN_OR_RETURN(Tensor zeros, Tensor::try_zeros(shape));
    // Found again after the insert to hand back a pointer; std::map nodes do not move, so the
    // pointer stays valid while later targets are added.
    raw_tables.emplace(target, RawTable{target, std::move(axes), std::move(zeros)});
    it = raw_tables.find(target);
    if (it == raw_tables.end()) return NrError::internal("factored shed target vanished");
  }
  return &it->second;
}

}  // namespace

void PendingDeposits::deposit(const FeatureSet& target, std::vector<double> p, std::span<const std::vector<bool>> low,
                              std::size_t skip) {
  // operator[] creates the support's entry on its first deposit, so every target that receives a
  // box appears in waiting_.
  Waiting& w = waiting_[target];
  const std::size_t h = mask_list_hash(low, skip);
  const auto [first, last] = w.by_hash.equal_range(h);
  // A match is summed into the waiting box and the call returns, leaving corners_ unchanged
  // because the box does not grow.
  for (auto it = first; it != last; ++it) {
    FactoredBox& into = w.boxes[it->second];
    if (!same_masks(into.low, low, skip)) continue;
    add_into(into.p, p);
    return;
  }
  FactoredBox box;
  box.p = std::move(p);
  box.low.reserve(low.size());
  for (std::size_t j = 0; j < low.size(); ++j) {
    if (j != skip) box.low.push_back(low[j]);
  }
  // corners_ grows by the new box's corner count and take subtracts the same sizes, so it tracks
  // the values held by waiting boxes.
  corners_ += box.p.size();
  w.by_hash.emplace(h, w.boxes.size());
  w.boxes.push_back(std::move(box));
}

std::vector<FactoredBox> PendingDeposits::take(const FeatureSet& u) {
  const auto it = waiting_.find(u);
  if (it == waiting_.end()) return {};
  // Moving the vector out and erasing the entry also drops its hash index, so a later deposit for
  // u starts a fresh list.
  std::vector<FactoredBox> out = std::move(it->second.boxes);
  waiting_.erase(it);
  for (const FactoredBox& b : out) corners_ -= b.p.size();
  return out;
}

std::span<const FactoredBox> PendingDeposits::boxes(const FeatureSet& u) const {
  const auto it = waiting_.find(u);
  if (it == waiting_.end()) return {};
  // The span points into the waiting vector; a later deposit to the same support may reallocate
  // it.
  return it->second.boxes;
}

std::vector<FeatureSet> PendingDeposits::supports_of_order(std::size_t k) const {
  std::vector<FeatureSet> out;
  for (const auto& [u, w] : waiting_) {
    if (u.order() == k) out.push_back(u);
  }
  return out;
}

Result<SideWeights> side_weights(std::span<const std::vector<bool>> masks,
                                 std::span<const std::vector<double>> per_axis_w) {
  if (masks.size() != per_axis_w.size()) {
    return NrError::shape_mismatch(
        fmt::format("side_weights: {} masks against {} weight vectors", masks.size(), per_axis_w.size()));
  }
  // For axis j, each cell whose mask is true adds its weight to lo[j] and each false cell to
  // hi[j]; cells past the shorter list add nothing. Mask {true,false,true} with weights
  // {0.2,0.5,0.3} gives lo 0.5, hi 0.5.
  SideWeights out;
  out.lo.assign(masks.size(), 0.0);
  out.hi.assign(masks.size(), 0.0);
  for (std::size_t j = 0; j < masks.size(); ++j) {
    const std::vector<bool>& m = masks[j];
    const std::vector<double>& w = per_axis_w[j];
    const std::size_t n = std::min(m.size(), w.size());
    for (std::size_t q = 0; q < n; ++q) (m[q] ? out.lo[j] : out.hi[j]) += w[q];
  }
  return out;
}

Result<std::vector<std::vector<double>>> center_box_capturing(std::span<double> p, std::span<const double> lo,
                                                              std::span<const double> hi) {
  const std::size_t k = hi.size();
  // k below 64 keeps the shifts defined, and p must hold exactly 2^k corners.
  if (lo.size() != k || k >= 64 || p.size() != (std::size_t{1} << k)) {
    return NrError::internal(
        fmt::format("center_box_capturing shape mismatch: {} corners for {} axes", p.size(), lo.size()));
  }
  std::vector<std::vector<double>> captured(k);
  if (k == 0) return captured;
  const std::size_t half = std::size_t{1} << (k - 1);
  for (std::size_t i = 0; i < k; ++i) {
    std::vector<double>& cap = captured[i];
    cap.assign(half, 0.0);
    const std::size_t low_mask = (std::size_t{1} << i) - 1;
    // Each d indexes the 2^(k-1) corners of the other axes; axes are centred in turn, so axis i
    // sees values already centred along the axes below it.
    for (std::size_t d = 0; d < half; ++d) {
      // Bits of D below i stay in place; the others move up past bit i.
      const std::size_t e = (d & low_mask) | ((d & ~low_mask) << 1);
      const std::size_t in = e | (std::size_t{1} << i);
      // Subtracting H from both corners leaves lo·p[in] + hi·p[e] at H·(1 − lo − hi), zero when
      // the two side weights add to 1; adding cap[d] back to both corners undoes the step.
      const double h = p[in] * lo[i] + hi[i] * p[e];
      cap[d] = h;
      p[e] -= h;
      p[in] -= h;
    }
  }
  return captured;
}

Status add_marginal_pair(Tensor& t, const std::vector<bool>& low_a, const std::vector<bool>& low_b,
                         std::span<const double> d) {
  if (t.rank() != 2) return NrError::internal("add_marginal_pair requires a rank-2 tensor");
  if (d.size() < 4) return NrError::internal("shed marginal corner escaped the 2x2 pair");
  const std::size_t ea = t.extents()[0];
  const std::size_t eb = t.extents()[1];
  if (low_a.size() < ea || low_b.size() < eb) return NrError::internal("add_marginal_pair mask shorter than tensor axis");
  if (Tensor::Dense* dense = t.dense_mut()) {
    if (dense->size() != ea * eb) {
      return NrError::shape_mismatch("add_marginal_pair dense backing length does not match shape");
    }
    // The dense path builds the two possible rows once, for a low and a high x, then adds one of
    // them to each tensor row.
    std::vector<double> row0(eb);
    std::vector<double> row1(eb);
    for (std::size_t y = 0; y < eb; ++y) {
      const std::size_t b = low_b[y] ? 2 : 0;
      row0[y] = d[b];
      row1[y] = d[1 + b];
    }
    for (std::size_t x = 0; x < ea; ++x) {
      const std::vector<double>& row = low_a[x] ? row1 : row0;
      double* out = dense->data() + x * eb;
      for (std::size_t y = 0; y < eb; ++y) out[y] += row[y];
    }
    return {};
  }
  // Other storage goes cell by cell through t.add, stopping at its first error with earlier cells
  // already added.
  std::array<std::size_t, 2> coords{};
  for (std::size_t x = 0; x < ea; ++x) {
    for (std::size_t y = 0; y < eb; ++y) {
      coords = {x, y};
      NR_TRY(t.add(coords, d[(low_a[x] ? 1 : 0) + (low_b[y] ? 2 : 0)]));
    }
  }
  return {};
}

Result<FactoredEffect> shed_boxes_into_raw(FeatureSet u, std::vector<std::vector<double>> per_axis_w,
                                           std::vector<AxisId> axes, std::vector<FactoredBox> boxes, bool merge,
                                           const MergedGrids& merged, std::map<FeatureSet, RawTable>& raw_tables,
                                           PendingDeposits& deposits) {
  const std::size_t k = u.order();
  // Merging before centring means equal mask lists are centred and shed once as a sum rather than
  // once each.
  if (merge) boxes = merge_equal_masks(std::move(boxes));
  for (FactoredBox& box : boxes) {
    NR_ASSIGN_OR_RETURN(const SideWeights side, side_weights(box.low, per_axis_w));
    NR_ASSIGN_OR_RETURN(std::vector<std::vector<double>> captured, center_box_capturing(box.p, side.lo, side.hi));
    for (std::size_t m = 0; m < k; ++m) {
      if (m >= captured.size()) return NrError::internal("shed marginal axis escaped the support");
      const FeatureSet target = support_without(u, m);
      // From order 4 up, the marginal for axis m waits as a box of order k − 1 on u without m,
      // keeping every mask but m's; the caller sheds it when it reaches that support.
      if (k >= 4) {
        deposits.deposit(target, std::move(captured[m]), box.low, m);
        continue;
      }
      if (k < 3) {
        return NrError::internal(fmt::format(
            "the dense order-3 shed was reached at order {}: the two-axis mapping below is only valid at order {} "
            "(higher orders shed as boxes)",
            k, 3));
      }
      // At order 3 the remaining positions are (1, 2) for m = 0, (0, 2) for m = 1 and (0, 1) for m
      // = 2, the pair table's two axes in support order.
      const std::size_t a = m == 0 ? 1 : 0;
      const std::size_t b = m == 2 ? 1 : 2;
      NR_ASSIGN_OR_RETURN(RawTable* const table, pair_table(target, merged, raw_tables));
      if (a >= box.low.size()) return NrError::internal("shed mask a missing");
      if (b >= box.low.size()) return NrError::internal("shed mask b missing");
      NR_TRY(add_marginal_pair(table->values, box.low[a], box.low[b], captured[m]));
    }
  }
  // A raw table already held for u itself (a correction table of that
  // support, or a dense table beside the effect in a stored bank) is kept
  // and purified as a table: dropping it would lose its content.
  FactoredEffect out;
  // The boxes were centred in place above, so the effect holds the centred corners while the
  // captured parts live in raw_tables or deposits.
  out.u = std::move(u);
  out.axes = std::move(axes);
  out.per_axis_w = std::move(per_axis_w);
  out.boxes = std::move(boxes);
  out.variance = 0.0;
  return out;
}

}  // namespace norva::explain
