/*
 * Builds seeded random test ensembles over the small merged-grid fixture model and evaluates them.
 * make_ensemble widens one grid, draws oblivious trees and, on request, adds a fourth numeric
 * feature and a correction bank from correction_scaffold. It then generates binned rows whose
 * joint-axis bins come from representative bins of random merged cells, plus a per-row mass with
 * some zeros. model_value gives the reference prediction of such a model for one row of bins.
 */
#include "tests/cpp/explain/explain_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/explain/correction_scaffold.hpp"
#include "core/explain/merged_grids.hpp"
#include "tests/cpp/explain/merged_fixtures.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::explain::testing {

Ensemble make_ensemble(const EnsembleOptions& o) {
  test_support::TestRng rng(o.seed);
  engine::Model m = small_model();  // axes 0, 1 numeric; 2, 3 the channels of raw 2
  m.trees.clear();
  m.grids[1] = grid({10.0f, 20.0f, 30.0f});
  if (o.four_features) {
    std::vector<float> borders;
    const auto n = rng.between(1, 5);
    for (std::uint64_t k = 0; k < n; ++k) borders.push_back(static_cast<float>(k));
    // The new axis 4 reads raw feature 3, and the correction support {1, 4} below refers to it.
    m.grids.push_back(grid(borders));
    m.provenance.push_back({FeatureId{3}, AxisKind::numeric()});
    m.schema.feature_names.push_back("f4");
    m.schema.feature_kinds.push_back(AxisKind::numeric());
  }
  m.f0 = rng.uniform(-1.0f, 1.0f);
  const std::size_t n_axes = m.grids.size();
  for (std::size_t t = 0; t < o.n_trees; ++t) {
    const auto depth = static_cast<unsigned>(rng.between(1, o.max_depth));
    std::vector<engine::Split> splits;
    for (unsigned l = 0; l < depth; ++l) {
      engine::Split s;
      // Axes are drawn independently for each level, so a tree may split one axis more than once;
      // bin_le stays within the axis's bins.
      s.axis = static_cast<std::uint32_t>(rng.between(0, n_axes - 1));
      s.bin_le = static_cast<std::uint8_t>(rng.between(0, m.grids[s.axis].n_bins - 1u));
      s.missing_left = (rng.next() & 1u) != 0;
      splits.push_back(s);
    }
    std::vector<float> leaves(engine::ObliviousTree::leaf_slots(depth));
    for (float& v : leaves) v = rng.uniform(-1.0f, 1.0f);
    auto tree = engine::ObliviousTree::try_new(std::move(splits), std::move(leaves), m.provenance);
    EXPECT_TRUE(tree.ok()) << tree.error().display();
    m.trees.push_back({rng.uniform(0.1f, 1.5f), std::move(*tree)});
  }
  auto merged = MergedGrids::from_model(m);
  EXPECT_TRUE(merged.ok()) << merged.error().display();
  if (o.correction) {
    std::vector<std::vector<std::uint32_t>> supports = {{0}, {0, 1}};
    if (o.four_features) supports.push_back({1, 4});
    auto tables = correction_scaffold(m, *merged, supports);
    EXPECT_TRUE(tables.ok()) << tables.error().display();
    for (auto& t : *tables) {
      // The scaffold fixes the shapes and zero values, and each value is then redrawn as 0.4 ×
      // unit − 0.2.
      for (double& v : t.values) v = rng.unit() * 0.4 - 0.2;
    }
    m.correction = engine::CorrectionBank{std::move(*tables)};
  }
  // Set last, once the trees and any correction bank are in place.
  m.schema_version = m.required_schema_version();

  Ensemble e;
  e.rows.grids = m.grids;
  e.rows.provenance = m.provenance;
  e.rows.n_rows = static_cast<std::uint32_t>(o.n_rows);
  e.rows.columns.assign(n_axes, std::vector<std::uint8_t>(o.n_rows, 0));
  // Merged axes are indexed by raw feature, and raw 2 is the joint axis over channel axes 2 and 3.
  const MergedAxis& joint = merged->axes[2];
  std::vector<std::uint8_t> bins(n_axes, 0);
  for (std::size_t r = 0; r < o.n_rows; ++r) {
    for (std::size_t a = 0; a < n_axes; ++a) {
      const unsigned n_bins = m.grids[a].n_bins;
      // Skewed bins so that the marginals differ from uniform.
      const double u = rng.unit();
      // If u < 0.1 the bin is 0; otherwise it is 1 + floor(u² (n_bins − 1)) mod (n_bins − 1),
      // which favours low bins. With n_bins 5, u = 0.5 gives 1 + 1 = 2 and u = 0.99 gives 1 + 3 =
      // 4.
      bins[a] = u < 0.1 ? 0 : static_cast<std::uint8_t>(1 + static_cast<unsigned>(u * u * (n_bins - 1)) % (n_bins - 1));
    }
    const auto cell = static_cast<std::size_t>(rng.between(0, joint.cell_count() - 1));
    // A random joint cell overwrites the channel bins in bins with that cell's representative
    // bins, so each row's channel pair matches a cell of the merged axis.
    EXPECT_TRUE(joint.write_rep_bins(cell, bins).ok());
    for (std::size_t a = 0; a < n_axes; ++a) e.rows.columns[a][r] = bins[a];
    const double z = rng.unit();
    // Rows with z below 0.15 get zero mass, and the rest get 2z.
    e.mass.push_back(z < 0.15 ? 0.0f : static_cast<float>(2.0 * z));
  }
  e.model = std::move(m);
  return e;
}

double model_value(const engine::Model& model, std::span<const std::uint8_t> bins) {
  double acc = static_cast<double>(model.f0);
  for (const engine::WeightedTree& wt : model.trees) {
    // Each leaf value is widened to double before the weight multiply, and the correction delta is
    // added last.
    acc += static_cast<double>(*wt.tree.lookup(bins)) * static_cast<double>(wt.weight);
  }
  return acc + *model.correction_delta(bins);
}

}  // namespace norva::explain::testing
