#pragma once
// Random small ensembles for the decomposition tests: up to four raw
// features, the third (raw 2) a categorical feature with two channels whose
// joint axis has four cells, trees of depth 1..4 and an optional correction
// bank laid on the merged cells of numeric features. Rows are drawn so that
// every categorical row is a combination seen at fit time.

#include <cstdint>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"

namespace norva::explain::testing {

struct EnsembleOptions {
  std::uint64_t seed = 1;
  std::size_t n_trees = 12;
  unsigned max_depth = 4;
  bool four_features = true;  // raw 3 (numeric) present
  bool correction = false;
  std::size_t n_rows = 300;
};

struct Ensemble {
  engine::Model model;
  data::BinnedMatrix rows;
  std::vector<float> mass;  // one random non-negative mass per row, some exactly 0
};

Ensemble make_ensemble(const EnsembleOptions& o);

/// f0 + Σ f64(leaf) × f64(weight) + correction of one row, in f64.
double model_value(const engine::Model& model, std::span<const std::uint8_t> bins);

}  // namespace norva::explain::testing
