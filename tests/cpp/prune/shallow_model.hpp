#pragma once
// Shallow random models for the pruning tests: depth-two trees over five
// numeric axes, so every tree support has order one or two.

#include <cstddef>
#include <cstdint>

#include "tests/cpp/support/random_model.hpp"

namespace norva::prune::testing {

/// The stored loss is the one the link implies: Poisson for log, logistic
/// for logit, squared error otherwise.
inline test_support::RandomModelCase shallow_model(loss::Link link, std::uint64_t seed, std::size_t rows,
                                                   std::size_t trees) {
  test_support::RandomModelOptions o;
  o.seed = seed;
  o.n_axes = 5;
  o.n_rows = rows;
  o.n_trees = trees;
  o.max_depth = 2;
  o.categorical_pair = false;
  o.link = link;
  test_support::RandomModelCase c = test_support::make_random_model(o);
  c.model.schema.objective.loss = link == loss::Link::Log     ? loss::LossId::Poisson
                                  : link == loss::Link::Logit ? loss::LossId::Logistic
                                                              : loss::LossId::SquaredError;
  return c;
}

}  // namespace norva::prune::testing
