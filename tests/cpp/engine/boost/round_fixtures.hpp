#pragma once
// Naive per-row definitions of a tree's leaf and of the raw-score and mean
// updates, for comparing the round kernels against on seeded random models.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::engine::boost::testing {

/// Leaf index of row r by the bit rule of an oblivious tree.
inline std::uint8_t naive_leaf(const ObliviousTree& tree, const data::BinnedMatrix& m, std::size_t r) {
  unsigned index = 0;
  for (std::size_t l = 0; l < tree.splits.size(); ++l) {
    const Split& s = tree.splits[l];
    const std::uint8_t b = m.columns[s.axis][r];
    const bool bit = b == 0 ? s.missing_left : b <= s.bin_le;
    index |= static_cast<unsigned>(bit) << l;
  }
  return static_cast<std::uint8_t>(index);
}

/// One row gaining `leaf`, with its mean: multiplied by exp(leaf) inside
/// (-30, 30), recomputed from the clamped f32 exponential at or beyond.
inline void naive_add(float& raw, double& mu, float leaf) {
  const float old = raw;
  raw = old + leaf;
  if (std::fabs(old) < 30.0f && std::fabs(raw) < 30.0f) {
    mu = mu * std::exp(static_cast<double>(leaf));
  } else {
    mu = static_cast<double>(std::exp(std::fmin(std::fmax(raw, -30.0f), 30.0f)));
  }
}

/// A random model (trees of depth 1..=6 with weights in [0.1, 1.5)) and matrix.
inline test_support::RandomModelCase random_case(std::uint64_t seed, std::size_t n_rows, std::size_t n_trees = 6) {
  test_support::RandomModelOptions o;
  o.seed = seed;
  o.n_rows = n_rows;
  o.n_trees = n_trees;
  o.categorical_pair = false;
  return test_support::make_random_model(o);
}

/// Seeded raw scores in [lo, hi).
inline std::vector<float> random_scores(std::size_t n, std::uint64_t seed, float lo, float hi) {
  test_support::TestRng rng(seed);
  std::vector<float> v(n);
  for (float& x : v) x = rng.uniform(lo, hi);
  return v;
}

}  // namespace norva::engine::boost::testing
