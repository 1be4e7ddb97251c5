#pragma once
// Outer-bag soups for the bag tests, built by hand from the decomposition
// fixtures' random ensembles: the trees are dealt into consecutive spans,
// one per bag, each bag gets its own intercept (their mean is the soup's),
// and every row is drawn into each bag with probability 0.6. The soup has
// depth-2 trees over four raw features, one of them a categorical feature
// with two channels.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/engine/mod/model.hpp"
#include "tests/cpp/explain/explain_fixtures.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::prune::testing {

struct Soup {
  engine::Model model;
  data::BinnedMatrix rows;
  std::vector<float> mass;
};

/// A soup of `n_bags` bags over 4 × n_bags trees (at most 12 trees a bag).
inline Soup make_soup(std::size_t n_bags, std::uint64_t seed = 3, bool correction = false) {
  explain::testing::EnsembleOptions o;
  o.seed = seed;
  o.max_depth = 2;
  o.n_trees = 4 * n_bags;
  o.correction = correction;
  explain::testing::Ensemble e = explain::testing::make_ensemble(o);
  Soup s{std::move(e.model), std::move(e.rows), std::move(e.mass)};
  engine::Model& m = s.model;
  test_support::TestRng rng(seed + 101);
  m.bag_partition.emplace();
  m.bag_f0.emplace();
  m.bag_membership.emplace();
  for (std::size_t b = 0; b < n_bags; ++b) {
    m.bag_partition->push_back({static_cast<std::uint32_t>(4 * b), static_cast<std::uint32_t>(4 * b + 4)});
    // Offsets ±0.25, ±0.5, ... that sum to zero for an even bag count.
    const float offset = 0.25f * static_cast<float>((b / 2) + 1) * (b % 2 == 0 ? 1.0f : -1.0f);
    m.bag_f0->push_back(m.f0 + (n_bags % 2 == 0 ? offset : 0.0f));
    std::vector<bool> in_bag(s.rows.n_rows);
    for (std::size_t r = 0; r < in_bag.size(); ++r) in_bag[r] = rng.unit() < 0.6;
    m.bag_membership->push_back(std::move(in_bag));
  }
  // The design's categorical columns are the fit rows' own bins.
  m.training_cat_bins.emplace();
  return s;
}

}  // namespace norva::prune::testing
