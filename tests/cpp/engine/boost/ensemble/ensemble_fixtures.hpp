/*
 * Model comparison and config helpers shared by the ensemble fit tests: expect_same_model checks
 * every Model field with non-fatal expectations so all mismatches are reported at once,
 * bagged_config gives a small fit whose only variable part is the OuterBag setting, and
 * value_or_fail unwraps a Result while letting the test go on after a failure.
 */
#pragma once
// Helpers of the ensemble fit tests: a bit-level model comparison and a
// config with outer bagging.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "core/boosters/booster_config.hpp"
#include "core/data/grid.hpp"
#include "core/engine/mod/config.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"

namespace norva::engine::boost::testing {

// Copying the bytes lets intercepts be compared exactly: float == would treat -0 and 0 as equal
// and NaN as unequal to itself.
inline std::uint32_t bits(float v) {
  std::uint32_t out = 0;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

/// Every field of two models, runtime-only ones included, the intercepts bit for bit.
inline void expect_same_model(const Model& a, const Model& b, const std::string& what) {
  EXPECT_EQ(bits(a.f0), bits(b.f0)) << what;
  EXPECT_EQ(a.trees, b.trees) << what;
  // Grids are compared with data::grids_equal instead of ==.
  EXPECT_TRUE(data::grids_equal(a.grids, b.grids)) << what;
  EXPECT_EQ(a.provenance, b.provenance) << what;
  EXPECT_EQ(a.link, b.link) << what;
  EXPECT_EQ(a.mode, b.mode) << what;
  EXPECT_EQ(a.schema, b.schema) << what;
  EXPECT_EQ(a.schema_version, b.schema_version) << what;
  EXPECT_EQ(a.correction, b.correction) << what;
  EXPECT_EQ(a.bag_partition, b.bag_partition) << what;
  EXPECT_EQ(a.bag_f0, b.bag_f0) << what;
  EXPECT_EQ(a.bag_membership, b.bag_membership) << what;
  EXPECT_EQ(a.training_cat_bins, b.training_cat_bins) << what;
  EXPECT_EQ(a.fit_reports, b.fit_reports) << what;
  EXPECT_EQ(a.delta_step_gate, b.delta_step_gate) << what;
}

/// A short fit configuration with outer bagging.
inline Config bagged_config(std::uint16_t n_bags, float bag_subsample,
                            std::optional<boosters::EnsembleSpec::CellRefit> cell_refit = std::nullopt) {
  Config config;
  config.n_trees = 8;
  config.learning_rate = 0.3f;
  config.early_stopping_rounds = 3;
  // n_bags, bag_subsample and the optional cell_refit are forwarded to OuterBag unchanged.
  config.booster.ensemble.kind = boosters::EnsembleSpec::OuterBag{n_bags, bag_subsample, cell_refit};
  return config;
}

// On error this records a non-fatal failure and returns a default-constructed T, so T must be
// default-constructible and the caller keeps running.
template <class T>
T value_or_fail(Result<T> r, const std::string& what) {
  if (!r.ok()) {
    ADD_FAILURE() << what << ": " << r.error().display();
    return T{};
  }
  return std::move(r).value();
}

}  // namespace norva::engine::boost::testing
