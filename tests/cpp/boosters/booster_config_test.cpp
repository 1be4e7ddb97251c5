/*
 * Checks BoosterConfig::validate with table-driven cases. Each Case pairs a name, an edit to the
 * config and the expected error text, where an empty text means the config must pass, and run
 * hands each case to expect_settings_check. Many cases break two or three fields at once so that
 * the error reported pins the order of the checks: refit before random_strength, the ensemble
 * before DART, the DART rate before the acceleration clash, and grid list emptiness before any
 * grid value. The last test fixes the "invalid config: " prefix that the error display puts before
 * the message.
 */
#include "core/boosters/booster_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "tests/cpp/support/settings_case.hpp"

namespace norva::boosters {
namespace {

// Special floats used in the cases; the expected messages print them as "NaN" and "inf".
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds an OuterBag from a bag count and subsample, leaving the third member, the cell refit that
// other cases set to a CellRefit, value-initialized.
EnsembleSpec::OuterBag bag(std::uint16_t n_bags, float subsample = 1.0f) { return {n_bags, subsample, {}}; }

// A GreedySelect that passes every check, so each case can break just one or two fields.
// seed_top_n 4 passes and 5 fails "1..=library_size", which shows the library size here is 4. Each
// grid list holds two valid candidates, among them max_bin at its upper end 254 and interaction
// orders at both ends, 1 and 8.
EnsembleSpec::GreedySelect greedy() {
  return {4, 2, 1, HpGrid{{32, 254}, {0.0f, 1.0f}, {0.05f, 0.1f}, {100, 500}, {1, 8}, {0.0f, 0.5f}}};
}

using Case = test_support::SettingsCase<BoosterConfig>;

void run(const Case& c) { test_support::expect_settings_check(c); }

// Negative zero passes every ">= 0" check because -0.0 compares equal to 0. The "l2 before
// max_iter" case breaks both l2 and max_iter and expects only the l2 message, so l2 is checked
// first. every_k_trees is checked only when it is set.
TEST(BoosterConfig, RefitAndScalarChecks) {
  const Case cases[] = {
      {"defaults", [](auto&) {}, ""},
      {"l2 -0", [](auto& c) { c.refit = RidgeRefit{-0.0f, 5, {}}; }, ""},
      {"l2 NaN", [](auto& c) { c.refit = RidgeRefit{kNaN, 5, {}}; }, "refit l2 must be finite and >= 0, got NaN"},
      {"l2 inf", [](auto& c) { c.refit = RidgeRefit{kInf, 5, {}}; }, "refit l2 must be finite and >= 0, got inf"},
      {"l2 before max_iter", [](auto& c) { c.refit = RidgeRefit{-0.1f, 0, 0u}; },
       "refit l2 must be finite and >= 0, got -0.1"},
      {"max_iter 0", [](auto& c) { c.refit = RidgeRefit{1.0f, 0, {}}; }, "refit max_iter must be > 0"},
      {"every_k_trees 0", [](auto& c) { c.refit = RidgeRefit{1.0f, 5, 0u}; },
       "refit every_k_trees must be > 0 when set"},
      {"every_k_trees 3", [](auto& c) { c.refit = RidgeRefit{1.0f, 5, 3u}; }, ""},
      {"random_strength -0", [](auto& c) { c.random_strength = -0.0f; }, ""},
      {"random_strength -1", [](auto& c) { c.random_strength = -1.0f; },
       "random_strength must be finite and >= 0, got -1"},
      {"random_strength inf", [](auto& c) { c.random_strength = kInf; },
       "random_strength must be finite and >= 0, got inf"},
      {"refit before random_strength",
       [](auto& c) {
         // max_iter 0 together with a NaN random_strength: the refit message wins, so the refit is
         // checked before the scalar.
         c.refit = RidgeRefit{1.0f, 0, {}};
         c.random_strength = kNaN;
       },
       "refit max_iter must be > 0"},
      {"reanchor flags take any value",
       [](auto& c) {
         // No check reads the reanchor flags, so any combination passes.
         c.reanchor = true;
         c.reanchor_slope = true;
       },
       ""},
  };
  for (const auto& c : cases) run(c);
}

// n_bags is checked before the subsample: bag(0, NaN) reports the count. The subsample has no
// upper bound (1.5 passes) but must be strictly above 0, so -0.0 fails here. The "base 0 before
// one bag" case gives one bag, base 0 and gamma -1 and expects the base message, so base is
// checked before both the bag count and gamma.
TEST(BoosterConfig, OuterBagChecks) {
  const Case cases[] = {
      {"n_bags 0 before subsample", [](auto& c) { c.ensemble.kind = bag(0, kNaN); }, "OuterBag n_bags must be > 0"},
      {"subsample above 1", [](auto& c) { c.ensemble.kind = bag(3, 1.5f); }, ""},
      {"subsample 0", [](auto& c) { c.ensemble.kind = bag(3, 0.0f); },
       "OuterBag bag_subsample must be finite and > 0"},
      {"subsample -0", [](auto& c) { c.ensemble.kind = bag(3, -0.0f); },
       "OuterBag bag_subsample must be finite and > 0"},
      {"subsample inf", [](auto& c) { c.ensemble.kind = bag(3, kInf); },
       "OuterBag bag_subsample must be finite and > 0"},
      {"cell_refit one bag",
       [](auto& c) { c.ensemble.kind = EnsembleSpec::OuterBag{1, 1.0f, EnsembleSpec::CellRefit{1.0, 2.0}}; },
       "OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)"},
      {"cell_refit two bags",
       [](auto& c) { c.ensemble.kind = EnsembleSpec::OuterBag{2, 1.0f, EnsembleSpec::CellRefit{1.0, 2.0}}; }, ""},
      {"gamma 0", [](auto& c) { c.ensemble.kind = EnsembleSpec::OuterBag{2, 1.0f, EnsembleSpec::CellRefit{1.0, 0.0}}; },
       ""},
      {"gamma NaN",
       [](auto& c) { c.ensemble.kind = EnsembleSpec::OuterBag{2, 1.0f, EnsembleSpec::CellRefit{1.0, std::nan("")}}; },
       "OuterBag cell_refit gamma must be finite and >= 0"},
      {"base 0 before one bag",
       [](auto& c) { c.ensemble.kind = EnsembleSpec::OuterBag{1, 1.0f, EnsembleSpec::CellRefit{0.0, -1.0}}; },
       "OuterBag cell_refit base must be finite and > 0"},
      {"base -0", [](auto& c) { c.ensemble.kind = EnsembleSpec::OuterBag{2, 1.0f, EnsembleSpec::CellRefit{-0.0, 1.0}}; },
       "OuterBag cell_refit base must be finite and > 0"},
      {"ensemble before DART and random_strength",
       [](auto& c) {
         // Three faults at once; only the ensemble error is reported, so the ensemble is validated
         // before DART and random_strength.
         c.ensemble.kind = bag(0);
         c.dart = DartSpec{1.0f, true};
         c.random_strength = -1.0f;
       },
       "OuterBag n_bags must be > 0"},
  };
  for (const auto& c : cases) run(c);
}

TEST(BoosterConfig, GreedySelectChecks) {
  // Takes a std::function so that the generic lambdas in the table get a fixed GreedySelect&
  // parameter. The returned config edit starts from greedy(), applies the change and stores the
  // result as the ensemble kind.
  const auto with = [](std::function<void(EnsembleSpec::GreedySelect&)> edit) {
    return [edit](BoosterConfig& c) {
      auto g = greedy();
      edit(g);
      c.ensemble.kind = g;
    };
  };
  // Within the grid, an empty candidate list is reported before any bad value, even the invalid
  // max_bin 255 set next to it. Lists are checked in field order, max_bin before lambda. Inside
  // one list the first bad entry is reported (-2 before NaN). learning_rate needs a value strictly
  // above 0, so -0 fails and prints as "-0".
  const Case cases[] = {
      {"valid", with([](auto&) {}), ""},
      {"seed_top_n == library_size", with([](auto& g) { g.seed_top_n = 4; }), ""},
      {"seed_top_n 0", with([](auto& g) { g.seed_top_n = 0; }), "GreedySelect seed_top_n must be in 1..=library_size"},
      {"seed_top_n above", with([](auto& g) { g.seed_top_n = 5; }),
       "GreedySelect seed_top_n must be in 1..=library_size"},
      {"library_size 0 first",
       with([](auto& g) {
         // Both counts are zero; library_size is checked first.
         g.library_size = 0;
         g.selection_bags = 0;
       }),
       "GreedySelect library_size must be > 0"},
      {"selection_bags 0", with([](auto& g) { g.selection_bags = 0; }), "GreedySelect selection_bags must be > 0"},
      {"empty list before any value",
       with([](auto& g) {
         g.grid.max_bin = {255};
         g.grid.random_strength.clear();
       }),
       "HpGrid candidate lists must be non-empty"},
      {"max_bin before lambda",
       with([](auto& g) {
         g.grid.max_bin = {32, 255};
         g.grid.lambda = {-1.0f};
       }),
       "HpGrid max_bin must be in 2..=254, got 255"},
      {"max_bin 1", with([](auto& g) { g.grid.max_bin = {1}; }), "HpGrid max_bin must be in 2..=254, got 1"},
      {"lambda -0", with([](auto& g) { g.grid.lambda = {-0.0f}; }), ""},
      {"first bad lambda in list order", with([](auto& g) { g.grid.lambda = {0.5f, -2.0f, kNaN}; }),
       "HpGrid lambda must be finite and >= 0, got -2"},
      {"learning_rate -0", with([](auto& g) { g.grid.learning_rate = {0.1f, -0.0f}; }),
       "HpGrid learning_rate must be finite and > 0, got -0"},
      {"n_trees 0", with([](auto& g) { g.grid.n_trees = {10, 0}; }), "HpGrid n_trees must be > 0"},
      {"order 9", with([](auto& g) { g.grid.max_interaction_order = {9}; }),
       "HpGrid max_interaction_order must be in 1..=8, got 9"},
      {"order 0", with([](auto& g) { g.grid.max_interaction_order = {0}; }),
       "HpGrid max_interaction_order must be in 1..=8, got 0"},
      {"random_strength NaN", with([](auto& g) { g.grid.random_strength = {kNaN}; }),
       "HpGrid random_strength must be finite and >= 0, got NaN"},
  };
  for (const auto& c : cases) run(c);
}

// drop_rate must lie in [0, 1): 0, -0 and 0.999 pass, while 1, NaN and negative rates fail. The
// rate is checked before the acceleration clash, and DART as a whole before random_strength.
TEST(BoosterConfig, DartChecks) {
  const Case cases[] = {
      {"rate 0", [](auto& c) { c.dart = DartSpec{0.0f, true}; }, ""},
      {"rate -0", [](auto& c) { c.dart = DartSpec{-0.0f, false}; }, ""},
      {"rate just below 1", [](auto& c) { c.dart = DartSpec{0.999f, true}; }, ""},
      {"rate 1", [](auto& c) { c.dart = DartSpec{1.0f, true}; }, "DART drop_rate must be finite and in [0, 1), got 1"},
      {"rate NaN", [](auto& c) { c.dart = DartSpec{kNaN, true}; },
       "DART drop_rate must be finite and in [0, 1), got NaN"},
      {"rate negative", [](auto& c) { c.dart = DartSpec{-0.25f, true}; },
       "DART drop_rate must be finite and in [0, 1), got -0.25"},
      {"acceleration at rate 0",
       [](auto& c) {
         // DART with acceleration fails even at drop rate 0, so any DartSpec at all clashes with
         // Nesterov or AGBM.
         c.dart = DartSpec{0.0f, true};
         c.acceleration = Acceleration::Agbm;
       },
       "DART and Nesterov/AGBM cannot be combined in the v1.5 booster pipeline"},
      {"rate before acceleration",
       [](auto& c) {
         c.dart = DartSpec{1.5f, true};
         c.acceleration = Acceleration::Nesterov;
       },
       "DART drop_rate must be finite and in [0, 1), got 1.5"},
      {"acceleration without DART", [](auto& c) { c.acceleration = Acceleration::Nesterov; }, ""},
      {"DART before random_strength",
       [](auto& c) {
         c.dart = DartSpec{1.0f, true};
         c.random_strength = -1.0f;
       },
       "DART drop_rate must be finite and in [0, 1), got 1"},
  };
  for (const auto& c : cases) run(c);
}

// validate returns a Status whose display puts "invalid config: " before the message shown in the
// tables; -0.5 prints as "-0.5".
TEST(BoosterConfig, FailureDisplaysAsInvalidConfig) {
  BoosterConfig config;
  config.random_strength = -0.5f;
  const Status st = config.validate();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "invalid config: random_strength must be finite and >= 0, got -0.5");
}

}  // namespace
}  // namespace norva::boosters
