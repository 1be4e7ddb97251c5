#pragma once
// A small boosted model with a plain numeric feature split at two borders, a
// numeric feature that no tree splits and a categorical feature with two
// channels, for the merged-grid and correction tests.
//
//   axis 0: raw 0, borders [0.5, 1.5, 2.5, 3.5]; splits at bin_le 2 and 4
//   axis 1: raw 1, borders [10, 20]; only a bin_le 0 split
//   axis 2: raw 2 channel 0, borders [0.15]   labels x, y, z bin to
//   axis 3: raw 2 channel 1, borders [1.5]    (1,1), (2,1), (2,2)

#include <string>
#include <vector>

#include "core/engine/mod/model.hpp"

namespace norva::explain::testing {

inline data::BorderGrid grid(std::vector<float> borders) {
  data::BorderGrid g;
  g.n_bins = static_cast<std::uint16_t>(borders.size() + 2);
  g.borders = std::move(borders);
  return g;
}

inline cat::CatLevel level(std::string label, float encoding, std::uint8_t bin) {
  std::vector<std::string> members = {label};
  return {std::move(label), std::move(members), encoding, bin, 1.0f};
}

inline engine::WeightedTree tree(std::vector<engine::Split> splits, float weight = 1.0f) {
  engine::WeightedTree wt;
  wt.weight = weight;
  wt.tree.depth = static_cast<std::uint8_t>(splits.size());
  wt.tree.leaves.resize(engine::ObliviousTree::leaf_slots(wt.tree.depth));
  for (std::size_t i = 0; i < wt.tree.leaves.size(); ++i) wt.tree.leaves[i] = 0.25f * static_cast<float>(i) - 0.5f;
  wt.tree.splits = std::move(splits);
  return wt;
}

inline engine::Model small_model() {
  engine::Model m;
  m.grids = {grid({0.5f, 1.5f, 2.5f, 3.5f}), grid({10.0f, 20.0f}), grid({0.15f}), grid({1.5f})};
  m.provenance = {{FeatureId{0}, AxisKind::numeric()},
                  {FeatureId{1}, AxisKind::numeric()},
                  {FeatureId{2}, AxisKind::categorical(TsEncodingId{0})},
                  {FeatureId{2}, AxisKind::categorical(TsEncodingId{1})}};
  cat::CatEncoder c0;
  c0.raw = FeatureId{2};
  c0.id = TsEncodingId{0};
  c0.levels = {level("x", 0.1f, 1), level("y", 0.2f, 2), level("z", 0.3f, 2)};
  c0.base = 0.25f;  // unseen labels share y's tuple
  cat::CatEncoder c1 = c0;
  c1.id = TsEncodingId{1};
  c1.levels = {level("x", 1.0f, 1), level("y", 1.0f, 1), level("z", 2.0f, 2)};
  c1.base = 1.0f;
  m.schema.cat_encoders.encoders = {c0, c1};
  for (const AxisProvenance& p : m.provenance) {
    m.schema.feature_names.push_back("f" + std::to_string(m.schema.feature_names.size()));
    m.schema.feature_kinds.push_back(p.kind);
  }
  m.trees = {tree({{0, 2, false}, {2, 1, true}}), tree({{0, 4, true}, {1, 0, false}, {0, 2, false}}),
             tree({{3, 1, false}, {0, 4, false}})};
  return m;
}

}  // namespace norva::explain::testing
