#pragma once
// Small steps shared by the walks of the decomposition: the support of a
// tree, the leaf a tree reaches at a tuple of merged cells, and the
// per-feature steps that turn a support into its axes, its table shape and
// its reference weights. Each is a pure function; a list step runs in list
// order and returns the first error.
//
// A tuple holds one merged cell per feature of a support, in support order.
// The leaf index has bit l set when level l takes the low side:
//
//   rep = representative model bin of the tuple's cell on the split's axis
//   bit_l = missing_left        when rep == 0
//         = rep <= bin_le       otherwise

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/axis_id.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/merged_grids.hpp"

namespace norva::explain {

/// The distinct raw features behind a tree's splits, ascending.
Result<FeatureSet> tree_support(std::span<const AxisProvenance> provenance, std::span<const engine::Split> splits);

/// One support per tree, in tree order.
Result<std::vector<FeatureSet>> tree_supports(const engine::Model& model);

/// The distinct raw features behind every split of every tree, ascending.
Result<std::vector<std::uint32_t>> model_features(const engine::Model& model);

/// The leaf a tree reaches when each feature of `support` sits in the merged
/// cell of `tuple` at the same position; not checked against the leaf count.
Result<std::uint64_t> leaf_index_for_tuple(std::span<const AxisProvenance> provenance,
                                           std::span<const engine::Split> splits,
                                           std::span<const MergedAxis> merged,
                                           std::span<const FeatureId> support,
                                           std::span<const std::size_t> tuple);

/// Axis step: the table axis of every feature of a support.
Result<std::vector<AxisId>> support_axes(const MergedGrids& merged, std::span<const FeatureId> support);

/// Shape step: the merged cell count of every feature of a support.
Result<std::vector<std::uint64_t>> support_extents(std::span<const MergedAxis> merged,
                                                   std::span<const FeatureId> support);

/// `support_extents` as machine words, for the tensor constructors.
Result<std::vector<std::size_t>> support_shape(std::span<const MergedAxis> merged,
                                               std::span<const FeatureId> support);

/// The list without the entry at `pos` (a position past the end removes nothing).
template <class T>
std::vector<T> drop_index(std::span<const T> list, std::size_t pos) {
  std::vector<T> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != pos) out.push_back(list[i]);
  }
  return out;
}

/// The feature set without the feature at position `pos` (positions, not ids).
FeatureSet support_without(const FeatureSet& u, std::size_t pos);

}  // namespace norva::explain
