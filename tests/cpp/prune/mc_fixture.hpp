#pragma once
// A small three-class softmax fit for the multiclass pruning tests: numeric
// axes of uniform random bins, labels from the test's own rule, weights in
// [0.5, 1.5), squared-error trees at learning rate 0.3.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/boost/loop/multiclass_single.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::prune::testing {

struct Fitted {
  engine::MultiClassModel model;
  data::BinnedMatrix design;
  std::vector<float> w;
  std::vector<std::uint32_t> labels;
};

struct FitShape {
  std::size_t n_rows = 0;
  std::uint64_t seed = 0;
  std::uint32_t n_axes = 0;
  std::uint16_t n_bins = 0;  ///< every axis; n_bins - 2 borders
  std::uint32_t n_trees = 0;
  std::uint8_t max_order = 0;
};

/// Per row: every axis's bin drawn in axis order, then the label
/// `label(design.columns, row, rng)` (0, 1 or 2), then the weight.
template <class Label>
Fitted fit_three_classes(const FitShape& shape, Label&& label) {
  Fitted f;
  const std::size_t n = shape.n_rows;
  test_support::TestRng rng(shape.seed);
  for (std::uint32_t a = 0; a < shape.n_axes; ++a) {
    data::BorderGrid g;
    g.n_bins = shape.n_bins;
    for (std::uint32_t b = 0; b + 2 < shape.n_bins; ++b) g.borders.push_back(static_cast<float>(b));
    f.design.grids.push_back(g);
    f.design.provenance.push_back(AxisProvenance{FeatureId{a}, AxisKind::numeric()});
    f.design.columns.emplace_back(n, 0);
  }
  f.design.n_rows = n;
  std::vector<float> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t a = 0; a < shape.n_axes; ++a) {
      f.design.columns[a][i] = static_cast<std::uint8_t>(rng.between(0, shape.n_bins - 1u));
    }
    const std::uint32_t k = label(f.design.columns, i, rng);
    y[i] = static_cast<float>(k);
    f.labels.push_back(k);
    f.w.push_back(static_cast<float>(0.5 + rng.unit()));
  }
  engine::Config config;
  config.n_trees = shape.n_trees;
  config.learning_rate = 0.3f;
  engine::FitSpec spec(loss::Loss::squared_error());
  spec.interaction.max_order = shape.max_order;
  f.model = engine::boost::fit_multiclass_single(config, f.design, y, 3, std::vector<std::string>{"a", "b", "c"},
                                                 spec, {})
                .value();
  return f;
}

}  // namespace norva::prune::testing
