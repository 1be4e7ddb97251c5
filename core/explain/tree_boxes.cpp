// A tree's contribution on its factored support as boxes, and the factored
// shed step of one support.
//
// Each split gives a mask over the merged cells of its feature (true = the
// split's low side, bit set). With every feature split once the tree is one
// box whose corner g reads the leaf built from the bits of g:
//
//   leaf(g) = Σ_j bit_j(g) << level_j,   p[g] = leaf value × weight
//
// A feature split several times is cut into regions (distinct patterns of its
// split bits, numbered by first appearance over the cells); every tuple of
// regions with a non-zero leaf becomes a box that is the leaf value on the
// cells of those regions (corner 2^k − 1) and zero elsewhere.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <limits>

#include "core/explain/shed.hpp"
#include "core/explain/support_steps.hpp"

namespace norva::explain {
namespace {

// The splits of one support feature: the levels (indices into tree.splits) that test it, in level
// order, each with its low-side mask over the feature's merged cells. levels and masks are
// parallel.
struct AxisSplits {
  std::vector<std::size_t> levels;
  std::vector<std::vector<bool>> masks;
};

// Maps each split to a support feature through the raw id its axis has in provenance. It then
// evaluates the split on every merged cell through that cell's representative model bin. It fails
// on an unknown axis or raw feature, or when a support feature has no split, so every returned
// entry has at least one level.
Result<std::vector<AxisSplits>> split_masks(const engine::ObliviousTree& tree, const FeatureSet& u,
                                            std::span<const AxisProvenance> provenance,
                                            std::span<const MergedAxis> merged) {
  const std::span<const FeatureId> ids = u.ids();
  std::vector<AxisSplits> out(ids.size());
  for (std::size_t l = 0; l < tree.splits.size(); ++l) {
    const engine::Split& s = tree.splits[l];
    if (s.axis >= provenance.size()) return NrError::internal("factored split axis absent from provenance");
    const std::uint32_t raw = provenance[s.axis].raw.value;
    std::size_t j = 0;
    while (j < ids.size() && ids[j].value != raw) ++j;
    if (j == ids.size()) return NrError::internal("factored split raw absent from support");
    if (raw >= merged.size()) return NrError::internal(fmt::format("merged grid missing raw feature {}", raw));
    const MergedAxis& axis = merged[raw];
    const std::uint64_t cells = axis.cell_count();
    std::vector<bool> mask(cells, false);
    for (std::size_t q = 0; q < cells; ++q) {
      NR_ASSIGN_OR_RETURN(const std::uint8_t b, axis.rep_model_bin_for_axis(q, s.axis));
      // Bin 0 takes the side missing_left gives, and any other bin is low when it is at most
      // bin_le. For example, with bin_le = 3, bins 1..3 set the mask and bin 4 clears it.
      mask[q] = b == 0 ? s.missing_left : b <= s.bin_le;
    }
    out[j].levels.push_back(l);
    out[j].masks.push_back(std::move(mask));
  }
  for (std::size_t j = 0; j < out.size(); ++j) {
    if (out[j].levels.empty()) {
      return NrError::internal(fmt::format("factored support axis {} has no split in this tree", j));
    }
  }
  return out;
}

// Applies when each support feature is split exactly once, so the tree is one box over 2^k
// corners. The masks are moved out of splits, which leaves those entries empty.
Result<std::vector<FactoredBox>> rank_one_box(const engine::ObliviousTree& tree, double w,
                                              std::vector<AxisSplits>& splits) {
  const std::size_t k = splits.size();
  FactoredBox box;
  box.low.resize(k);
  std::vector<std::size_t> level(k, 0);
  for (std::size_t j = 0; j < k; ++j) {
    if (splits[j].masks.empty()) return NrError::internal("rank-1 factored axis lost its split");
    if (j >= box.low.size()) return NrError::internal("factored mask slot escaped the support");
    if (j >= level.size()) return NrError::internal("factored level slot escaped the support");
    box.low[j] = std::move(splits[j].masks.front());
    level[j] = splits[j].levels.front();
  }
  const std::size_t corners = std::size_t{1} << k;
  box.p.assign(corners, 0.0);
  for (std::size_t g = 0; g < corners; ++g) {
    std::size_t leaf = 0;
    // Bit j of the corner is feature j's split bit, placed at that split's level. For example,
    // with k = 2, level = {1, 0} and g = 1, leaf = 1 << 1 = 2. With g = 3, leaf = 2 | 1 = 3.
    for (std::size_t j = 0; j < k; ++j) leaf |= ((g >> j) & 1) << level[j];
    if (leaf >= tree.leaves.size()) return NrError::internal("factored leaf index escaped the tree's leaf table");
    if (g >= box.p.size()) return NrError::internal("factored box index escaped the corner table");
    box.p[g] = static_cast<double>(tree.leaves[leaf]) * w;
  }
  std::vector<FactoredBox> out;
  out.push_back(std::move(box));
  return out;
}

// Used when some feature is split more than once. Each distinct pattern of a feature's split bits
// over its cells is a region, and the tree becomes one box per region tuple whose leaf is not
// zero.
Result<std::vector<FactoredBox>> region_boxes(const engine::ObliviousTree& tree, double w,
                                              const std::vector<AxisSplits>& splits) {
  const std::size_t k = splits.size();
  // Per axis: each cell's region, and each region's split-bit pattern.
  std::vector<std::vector<std::size_t>> region_of(k);
  std::vector<std::vector<std::uint64_t>> patterns(k);
  for (std::size_t j = 0; j < k; ++j) {
    if (j >= splits.size()) return NrError::internal("region axis escaped the support");
    const AxisSplits& s = splits[j];
    if (s.masks.empty()) return NrError::internal("region axis has no mask");
    const std::size_t cells = s.masks.front().size();
    region_of[j].assign(cells, 0);
    for (std::size_t q = 0; q < cells; ++q) {
      // Bit t of pat is the feature's t-th split. For example, masks {1,1,0} and {1,0,0} over
      // three cells give patterns 3, 1, 0, so regions 0, 1, 2. A cell whose pattern is already
      // known reuses that region.
      std::uint64_t pat = 0;
      for (std::size_t t = 0; t < s.masks.size(); ++t) {
        if (q >= s.masks[t].size()) return NrError::internal("region mask cell escaped");
        if (s.masks[t][q]) pat |= std::uint64_t{1} << t;
      }
      std::size_t r = 0;
      while (r < patterns[j].size() && patterns[j][r] != pat) ++r;
      if (r == patterns[j].size()) patterns[j].push_back(pat);
      region_of[j][q] = r;
    }
  }
  std::size_t tuples = 1;
  for (std::size_t j = 0; j < k; ++j) {
    const std::size_t n = patterns[j].size();
    // The tuple count is the product of the regions per axis, refused before the multiplication
    // could wrap.
    if (n != 0 && tuples > std::numeric_limits<std::size_t>::max() / n) {
      return NrError::internal("lifted region tuple count overflowed usize");
    }
    tuples *= n;
  }
  // Each box stores its value only at corner 2^k − 1, where every axis reads its own mask. The
  // masks select exactly the cells of the tuple's regions.
  const std::size_t top = (std::size_t{1} << k) - 1;
  std::vector<FactoredBox> out;
  std::vector<std::size_t> tuple(k, 0);
  for (std::size_t done = 0; done < tuples; ++done) {
    std::size_t leaf = 0;
    for (std::size_t j = 0; j < k; ++j) {
      if (tuple[j] >= patterns[j].size()) return NrError::internal("region pattern escaped");
      const std::uint64_t pat = patterns[j][tuple[j]];
      for (std::size_t t = 0; t < splits[j].levels.size(); ++t) {
        // The tuple's leaf sets, for each axis, the levels of the split bits that axis's region
        // pattern holds.
        if ((pat >> t) & 1) leaf |= std::size_t{1} << splits[j].levels[t];
      }
    }
    if (leaf >= tree.leaves.size()) {
      return NrError::internal("lifted factored leaf index escaped the tree's leaf table");
    }
    const double v = static_cast<double>(tree.leaves[leaf]) * w;
    // Zero leaves, including -0.0, produce no box. Because the test is negated, a NaN value still
    // makes a box.
    if (!(v == 0.0)) {
      FactoredBox box;
      box.low.resize(k);
      for (std::size_t j = 0; j < k; ++j) {
        if (j >= region_of.size()) return NrError::internal("region_of escaped");
        if (j >= box.low.size()) return NrError::internal("lifted mask slot escaped the support");
        const std::vector<std::size_t>& regions = region_of[j];
        std::vector<bool>& m = box.low[j];
        m.resize(regions.size());
        for (std::size_t q = 0; q < regions.size(); ++q) m[q] = regions[q] == tuple[j];
      }
      box.p.assign(top + 1, 0.0);
      if (top >= box.p.size()) return NrError::internal("lifted box corner escaped the corner table");
      box.p[top] = v;
      out.push_back(std::move(box));
    }
    // Advances the tuple like an odometer, with the last axis fastest. After the final tuple it
    // wraps to zeros, and the loop ends on the count.
    for (std::size_t j = k; j-- > 0;) {
      if (++tuple[j] < patterns[j].size()) break;
      tuple[j] = 0;
    }
  }
  return out;
}

double elapsed_ms(std::chrono::steady_clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e6;
}

}  // namespace

// Picks the single box when the tree's split count equals u.order(); otherwise it builds region
// boxes.
Result<std::vector<FactoredBox>> build_tree_boxes(const engine::ObliviousTree& tree, float weight,
                                                  const FeatureSet& u, std::span<const AxisProvenance> provenance,
                                                  std::span<const MergedAxis> merged) {
  NR_ASSIGN_OR_RETURN(std::vector<AxisSplits> splits, split_masks(tree, u, provenance, merged));
  const double w = static_cast<double>(weight);
  if (tree.splits.size() == u.order()) return rank_one_box(tree, w, splits);
  return region_boxes(tree, w, splits);
}

// Gathers the reference weights and axes of u's features. It then turns each listed tree into
// boxes, after checking that the tree's own support is exactly u, and appends them to any pending
// boxes. All boxes are shed together into the raw tables and deposits, and the resulting effect is
// returned.
Result<FactoredEffect> factored_shed_into_raw_for(const engine::Model& model, const FeatureSet& u,
                                                  std::span<const std::size_t> trees, const MergedGrids& merged,
                                                  const WeightCache& weights, RawBank& raw,
                                                  std::vector<FactoredBox> pending, PendingDeposits& deposits) {
  if (u.order() < kMinFactoredOrder || u.order() > kMaxFactoredOrder) {
    return NrError::internal(fmt::format("a factored effect needs an order in {}..={}, got {}", kMinFactoredOrder,
                                         kMaxFactoredOrder, u.order()));
  }
  std::vector<std::vector<double>> per_axis_w;
  per_axis_w.reserve(u.order());
  for (const FeatureId id : u.ids()) {
    if (id.value >= weights.weights.size()) {
      return NrError::internal(fmt::format("weight cache missing raw feature {}", id.value));
    }
    per_axis_w.push_back(weights.weights[id.value]);
  }
  NR_ASSIGN_OR_RETURN(std::vector<AxisId> axes, support_axes(merged, u.ids()));

  // With NORVA_PROFILE set, only the support scan and box building are timed, and the totals are
  // printed to stderr after the shed.
  const bool profiling = std::getenv("NORVA_PROFILE") != nullptr;
  std::chrono::steady_clock::duration scan{};
  std::chrono::steady_clock::duration build{};
  // merge starts true when boxes are pending and turns true once any tree yields other than one
  // box. It is handed to shed_boxes_into_raw as is.
  bool merge = !pending.empty();
  std::vector<FactoredBox> boxes = std::move(pending);
  for (const std::size_t i : trees) {
    // When not profiling, the clock is never read and t0 and t1 stay default.
    const auto t0 = profiling ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (i >= model.trees.size()) return NrError::internal(fmt::format("factored tree index {} escaped the ensemble", i));
    const engine::WeightedTree& wt = model.trees[i];
    NR_ASSIGN_OR_RETURN(const FeatureSet support, tree_support(model.provenance, wt.tree.splits));
    if (support != u) {
      return NrError::internal(fmt::format("tree {} indexed under {} realizes another support", i, u));
    }
    const auto t1 = profiling ? std::chrono::steady_clock::now() : t0;
    NR_ASSIGN_OR_RETURN(std::vector<FactoredBox> built,
                        build_tree_boxes(wt.tree, wt.weight, u, model.provenance, merged.axes));
    if (profiling) {
      const auto t2 = std::chrono::steady_clock::now();
      scan += t1 - t0;
      build += t2 - t1;
    }
    if (built.size() != 1) merge = true;
    for (FactoredBox& b : built) boxes.push_back(std::move(b));
  }
  NR_ASSIGN_OR_RETURN(FactoredEffect effect, shed_boxes_into_raw(u, std::move(per_axis_w), std::move(axes),
                                                                 std::move(boxes), merge, merged, raw.tables,
                                                                 deposits));
  if (profiling) {
    fmt::print(stderr, "[shed] u={} trees={} boxes={} | scan={:.1f}ms build={:.1f}ms\n", id_list_text(u),
               trees.size(), effect.boxes.size(), elapsed_ms(scan), elapsed_ms(build));
  }
  return effect;
}

}  // namespace norva::explain
