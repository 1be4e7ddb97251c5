#pragma once
// Small hand-built models for the document tests.

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/mod/model.hpp"

namespace norva::serialize::fixture {

/// f0 0, no trees, grids or provenance, Identity, Exact, an empty schema with
/// objective {Identity, SquaredError}, schema_version 2, no correction.
inline engine::Model minimal_model() { return engine::Model{}; }

/// A numeric axis per raw feature in `raws` (axis i stands for raws[i]); each
/// grid has the borders 0.5, 1.5, 2.5 (5 bins).
inline engine::Model model_over(const std::vector<std::uint32_t>& raws) {
  engine::Model m;
  for (std::size_t i = 0; i < raws.size(); ++i) {
    m.grids.push_back(data::BorderGrid{{0.5f, 1.5f, 2.5f}, 5, 0});
    m.provenance.push_back(AxisProvenance{FeatureId{raws[i]}, AxisKind::numeric()});
    m.schema.feature_names.push_back("x" + std::to_string(i));
    m.schema.feature_kinds.push_back(AxisKind::numeric());
  }
  return m;
}

/// A tree splitting on `axes` in level order (bin_le 1, missing_left on odd
/// levels), leaves 0.25 × slot.
inline engine::WeightedTree tree_on(const std::vector<std::uint32_t>& axes, float weight = 1.0f) {
  engine::WeightedTree wt;
  wt.weight = weight;
  for (std::size_t l = 0; l < axes.size(); ++l) {
    wt.tree.splits.push_back(engine::Split{axes[l], 1, l % 2 == 1});
  }
  wt.tree.depth = static_cast<std::uint8_t>(axes.size());
  wt.tree.leaves.resize(engine::ObliviousTree::leaf_slots(wt.tree.depth));
  for (std::size_t i = 0; i < wt.tree.leaves.size(); ++i) wt.tree.leaves[i] = 0.25f * static_cast<float>(i);
  return wt;
}

/// `model_over(raws)` with one tree over `axes`, stamped at its content minimum.
inline engine::Model model_with_tree(const std::vector<std::uint32_t>& raws, const std::vector<std::uint32_t>& axes) {
  engine::Model m = model_over(raws);
  m.trees.push_back(tree_on(axes));
  m.schema_version = m.required_schema_version();
  return m;
}

}  // namespace norva::serialize::fixture
