#pragma once
// Generated table models for the document tests: the table fixture's random
// model with the variants it leaves fixed (reference measure, link, mode,
// bands and sparse supports) drawn from the seed too.

#include <cstdint>

#include "core/table_model/table_model.hpp"
#include "tests/cpp/support/random_model.hpp"
#include "tests/cpp/table_model/table_fixture.hpp"

namespace norva::serialize::fixture {

using table_model::TableModel;

/// A generated model with the variants the fixture leaves fixed drawn too.
inline TableModel generated(std::uint64_t seed) {
  table_model::testing::FixtureOptions o;
  o.seed = seed;
  o.n_rows = 1;
  o.n_numeric = 2 + seed % 4;
  o.with_joint = seed % 3 != 0;
  o.order2 = 1 + seed % 3;
  o.order3 = seed % 2;
  o.n_factored = seed % 3;
  o.boxes = 1 + seed % 4;
  o.banded = seed % 2 == 0;
  o.sparse = seed % 4 != 1;
  TableModel m = table_model::testing::random_fixture(o).model;
  test_support::TestRng rng(seed * 7919 + 1);
  switch (seed % 4) {
    case 0: m.bank.w = explain::RefMeasure::product_marginals(static_cast<float>(rng.unit())); break;
    case 1: m.bank.w = explain::RefMeasure::uniform(); break;
    case 2: m.bank.w = explain::RefMeasure::joint(); break;
    default: m.bank.w = explain::RefMeasure::exposure_marginals(static_cast<float>(rng.unit())); break;
  }
  m.link = static_cast<loss::Link>(seed % 3);
  m.schema.objective.link = m.link;
  if (seed % 5 == 0) m.mode = engine::ExactnessMode::approximate("pruned \"fast\" é");
  for (explain::EffectTable& t : m.bank.tables) {
    if (rng.unit() < 0.5) t.se_band = explain::SeBand{t.support};
    if (rng.unit() < 0.3) t.support = table_model::testing::to_sparse(t.support);
  }
  return m;
}

}  // namespace norva::serialize::fixture
