/*
 * Derives from a model's splits and the merged grids the raw features each tree uses, the leaf a
 * tree reaches at a tuple of merged cells, and the axes, extents and shape of a support. Split
 * axes reach raw features through provenance, and each lookup past provenance or the merged grids
 * returns an internal error instead of indexing out of range.
 */
#include "core/explain/support_steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "core/util/checked.hpp"

namespace norva::explain {

Result<FeatureSet> tree_support(std::span<const AxisProvenance> provenance, std::span<const engine::Split> splits) {
  std::vector<FeatureId> ids;
  ids.reserve(splits.size());
  for (const engine::Split& s : splits) {
    if (s.axis >= provenance.size()) {
      return NrError::internal(fmt::format("split axis {} absent from provenance", s.axis));
    }
    const FeatureId raw = provenance[s.axis].raw;
    // A linear find keeps each raw feature once and the sort then orders them: splits on raw
    // features 5, 2, 5 give the support {2, 5}.
    if (std::find(ids.begin(), ids.end(), raw) == ids.end()) ids.push_back(raw);
  }
  std::sort(ids.begin(), ids.end());
  return FeatureSet(ids);
}

Result<std::vector<FeatureSet>> tree_supports(const engine::Model& model) {
  std::vector<FeatureSet> out;
  // Reserves one slot per tree through util::try_reserve, whose failure is returned before any
  // support is built.
  NR_TRY(util::try_reserve(out, model.trees.size(), "tree supports"));
  for (const engine::WeightedTree& wt : model.trees) {
    NR_ASSIGN_OR_RETURN(FeatureSet u, tree_support(model.provenance, wt.tree.splits));
    out.push_back(std::move(u));
  }
  return out;
}

Result<std::vector<std::uint32_t>> model_features(const engine::Model& model) {
  // The set removes repeats and keeps ids ascending, which the returned vector inherits.
  std::set<std::uint32_t> feats;
  for (const engine::WeightedTree& wt : model.trees) {
    for (const engine::Split& s : wt.tree.splits) {
      if (s.axis >= model.provenance.size()) {
        return NrError::internal(fmt::format("split axis {} absent from provenance", s.axis));
      }
      feats.insert(model.provenance[s.axis].raw.value);
    }
  }
  return std::vector<std::uint32_t>(feats.begin(), feats.end());
}

Result<std::uint64_t> leaf_index_for_tuple(std::span<const AxisProvenance> provenance,
                                           std::span<const engine::Split> splits,
                                           std::span<const MergedAxis> merged,
                                           std::span<const FeatureId> support,
                                           std::span<const std::size_t> tuple) {
  std::uint64_t leaf = 0;
  for (std::size_t l = 0; l < splits.size(); ++l) {
    const engine::Split& s = splits[l];
    if (s.axis >= provenance.size()) return NrError::internal("split axis absent from provenance");
    const FeatureId raw = provenance[s.axis].raw;
    // j is the feature's position in `support`, which picks this split's entry in the tuple.
    const auto it = std::find(support.begin(), support.end(), raw);
    if (it == support.end()) return NrError::internal("split raw feature absent from tree support");
    const auto j = static_cast<std::size_t>(it - support.begin());
    if (j >= tuple.size()) return NrError::internal("tuple shorter than support");
    if (raw.value >= merged.size()) {
      return NrError::internal(fmt::format("merged grid missing raw feature {}", raw.value));
    }
    NR_ASSIGN_OR_RETURN(const std::uint8_t rep,
                        merged[raw.value].rep_model_bin_for_axis(tuple[j], s.axis));
    // Bin 0 takes the missing_left side; with rep 3 and bin_le 5 level l takes the low side and
    // sets bit l, so two levels giving true then false yield leaf 1.
    const bool bit = rep == 0 ? s.missing_left : rep <= s.bin_le;
    leaf |= static_cast<std::uint64_t>(bit) << l;
  }
  return leaf;
}

Result<std::vector<AxisId>> support_axes(const MergedGrids& merged, std::span<const FeatureId> support) {
  std::vector<AxisId> axes;
  axes.reserve(support.size());
  for (const FeatureId f : support) {
    // The first feature without an axis ends the step with its error.
    NR_ASSIGN_OR_RETURN(AxisId a, merged.axis_id(f.value));
    axes.push_back(std::move(a));
  }
  return axes;
}

Result<std::vector<std::uint64_t>> support_extents(std::span<const MergedAxis> merged,
                                                   std::span<const FeatureId> support) {
  std::vector<std::uint64_t> extents;
  extents.reserve(support.size());
  for (const FeatureId f : support) {
    if (f.value >= merged.size()) return NrError::internal(fmt::format("merged grid missing raw feature {}", f.value));
    extents.push_back(merged[f.value].cell_count());
  }
  return extents;
}

Result<std::vector<std::size_t>> support_shape(std::span<const MergedAxis> merged,
                                               std::span<const FeatureId> support) {
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> extents, support_extents(merged, support));
  std::vector<std::size_t> shape;
  shape.reserve(extents.size());
  for (const std::uint64_t e : extents) {
    // Extents are kept as u64 and narrowed here; where size_t is narrower, an extent that does not
    // fit is an error rather than a truncated shape.
    if (e > std::numeric_limits<std::size_t>::max()) return NrError::internal("tensor shape overflows usize");
    shape.push_back(static_cast<std::size_t>(e));
  }
  return shape;
}

FeatureSet support_without(const FeatureSet& u, std::size_t pos) {
  // drop_index removes by position, so for u = {2, 5, 9} and pos 1 the result is {2, 9}.
  const std::vector<FeatureId> ids = drop_index(u.ids(), pos);
  return FeatureSet(ids);
}

}  // namespace norva::explain
