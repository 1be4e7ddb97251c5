/*
 * Tests soup_models, which merges models sharing grids, provenance, link and objective into one
 * model whose raw score is the alpha-weighted sum of its members' scores. The tests also cover
 * DeltaStepGateReport::merge. They check that trees are concatenated in member order with each
 * weight scaled by its member's alpha, and that trees whose scaled weight is zero are dropped.
 * Each member keeps a bag range and its own intercept, so bag indices line up with member indices.
 * Validation errors are compared by exact message text, including which fault is reported first.
 * Optional reports survive only when every member carries them.
 */
#include "core/engine/boost/ensemble/soup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::engine::boost {
namespace {

// Used both as a member alpha that must be refused and as a gate ratio that merge must skip.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Serves two purposes: it nudges a border up by one ulp, and it puts an intercept at the top of
// the f32 range so any alpha above 1 overflows it.
constexpr float kF32Max = std::numeric_limits<float>::max();

// A model and the matrix it scores; `twin` shares its grids, provenance and
// schema but has other trees and another intercept.
struct Fixture {
  // Seven trees from seed 11, so two-member soups hold 14 trees.
  test_support::RandomModelCase base = test_support::make_random_model({.seed = 11, .n_trees = 7});
  // The intercept shifts by 1, tree order is reversed, weights halve and leaves scale by -1.5. Its
  // scores therefore differ from base, while the grids, provenance and schema that soup compares
  // stay identical.
  Model twin = [this] {
    Model out = base.model;
    out.f0 += 1.0f;
    std::reverse(out.trees.begin(), out.trees.end());
    for (WeightedTree& wt : out.trees) {
      wt.weight *= 0.5f;
      for (float& leaf : wt.tree.leaves) leaf = -1.5f * leaf;
    }
    return out;
  }();
};

// Copies each pointed-to model into a WeightedModel in list order. The soup's tree, bag and report
// order follows this order.
std::vector<WeightedModel> members(std::initializer_list<std::pair<const Model*, double>> list) {
  std::vector<WeightedModel> out;
  for (const auto& [m, alpha] : list) out.push_back({*m, alpha});
  return out;
}

TEST(ModelSoup, OneMemberReproducesIt) {
  test_support::RandomModelCase c = test_support::make_random_model({.seed = 3, .n_correction_tables = 2});
  // Bag membership is set only to show that the soup discards it.
  c.model.bag_membership = std::vector<std::vector<bool>>{{true, false}};
  auto soup = soup_models(members({{&c.model, 1.0}}));
  ASSERT_TRUE(soup.ok()) << soup.error().display();
  EXPECT_EQ(soup->trees, c.model.trees);
  EXPECT_EQ(soup->f0, c.model.f0);
  EXPECT_TRUE(data::grids_equal(soup->grids, c.model.grids));
  EXPECT_EQ(soup->provenance, c.model.provenance);
  EXPECT_EQ(soup->schema, c.model.schema);
  EXPECT_EQ(soup->schema_version, c.model.schema_version);
  // The member had two correction tables, yet none is carried into the soup.
  EXPECT_FALSE(soup->correction.has_value());
  // A lone member forms one bag covering all of its trees, for example {0, 7} for seven trees.
  EXPECT_EQ(soup->bag_partition, (std::vector<BagRange>{{0, static_cast<std::uint32_t>(c.model.trees.size())}}));
  EXPECT_EQ(soup->bag_f0, std::vector<float>{c.model.f0});
  EXPECT_FALSE(soup->bag_membership.has_value());
  EXPECT_FALSE(soup->fit_reports.has_value());
  EXPECT_FALSE(soup->delta_step_gate.has_value());
}

TEST(ModelSoup, ScoresTheWeightedSumOfItsMembers) {
  Fixture f;
  const Model& a = f.base.model;
  auto soup = soup_models(members({{&a, 0.25}, {&f.twin, 0.75}}));
  ASSERT_TRUE(soup.ok()) << soup.error().display();

  const auto na = static_cast<std::uint32_t>(a.trees.size());
  const auto nb = static_cast<std::uint32_t>(f.twin.trees.size());
  EXPECT_EQ(soup->bag_partition, (std::vector<BagRange>{{0, na}, {na, na + nb}}));
  EXPECT_EQ(soup->bag_f0, (std::vector<float>{a.f0, f.twin.f0}));
  // The intercept is mixed in double and then rounded to f32. With twin.f0 = a.f0 + 1, this gives
  // a.f0 + 0.75 before rounding.
  EXPECT_EQ(soup->f0, static_cast<float>(0.25 * a.f0 + 0.75 * f.twin.f0));
  ASSERT_EQ(soup->trees.size(), na + nb);
  // The tree keeps its structure; only its weight is scaled by the member's alpha.
  EXPECT_EQ(soup->trees[0].weight, static_cast<float>(0.25 * a.trees[0].weight));
  // The twin's first tree starts right after all of a's trees, unchanged apart from its weight.
  EXPECT_EQ(soup->trees[na].tree, f.twin.trees[0].tree);
  EXPECT_EQ(soup->trees[na].weight, static_cast<float>(0.75 * f.twin.trees[0].weight));

  // The soup's row score must match the alpha mix of the two reference scores; the 1e-5 tolerance
  // absorbs f32 rounding of the scaled weights.
  for (std::size_t r = 0; r < 200; ++r) {
    const double want = 0.25 * test_support::naive_raw_score(a, f.base.matrix, r) +
                        0.75 * test_support::naive_raw_score(f.twin, f.base.matrix, r);
    EXPECT_NEAR(test_support::naive_raw_score(*soup, f.base.matrix, r), want, 1e-5) << "row " << r;
  }
}

TEST(ModelSoup, ZeroWeightsLeaveTreesOut) {
  Fixture f;
  Model zeroed = f.twin;
  // Both +0 and -0 count as a zero weight and are dropped.
  zeroed.trees[0].weight = 0.0f;
  zeroed.trees[2].weight = -0.0f;
  auto soup = soup_models(members({{&f.base.model, 0.0}, {&zeroed, 1.0}}));
  ASSERT_TRUE(soup.ok()) << soup.error().display();
  const auto nb = static_cast<std::uint32_t>(zeroed.trees.size());
  // Seven trees minus the two zero-weight ones leaves 5.
  EXPECT_EQ(soup->trees.size(), nb - 2);
  // The alpha-0 member keeps an empty {0, 0} range and its intercept in bag_f0, so bag positions
  // still match member positions.
  EXPECT_EQ(soup->bag_partition, (std::vector<BagRange>{{0, 0}, {0, nb - 2}}));
  EXPECT_EQ(soup->bag_f0, (std::vector<float>{f.base.model.f0, zeroed.f0}));
  // 0 × base.f0 + 1 × zeroed.f0 is exactly zeroed.f0.
  EXPECT_EQ(soup->f0, zeroed.f0);

  // A member at weight 0 is still checked.
  Model broken = f.base.model;
  // A NaN intercept is refused even though its member contributes nothing.
  broken.f0 = std::numeric_limits<float>::quiet_NaN();
  auto checked = soup_models(members({{&broken, 0.0}, {&zeroed, 1.0}}));
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().display(), "invalid input: model f0 must be finite, got NaN");
}

TEST(ModelSoup, RefusesBadMembersAndWeights) {
  Fixture f;
  const Model& a = f.base.model;
  Model approximate = a;
  approximate.mode = ExactnessMode::approximate("pruned");
  Model border = a;
  // A one-ulp change in a single border is enough to count as a grid mismatch.
  border.grids[0].borders.back() = std::nextafter(border.grids[0].borders.back(), kF32Max);
  Model provenance = a;
  // Shifts the raw feature id of the first axis while the grids stay equal.
  provenance.provenance[0].raw.value += 100;
  Model tweedie = a;
  tweedie.schema.objective.tweedie_rho = 1.5f;
  Model link = a;
  // Both link fields change together, so the link is the only difference between the models.
  link.link = loss::Link::Log;
  link.schema.objective.link = loss::Link::Log;
  Model big_tree = a;
  // With alpha 1e30 the scaled weight is 1e40, beyond the f32 maximum of about 3.4e38.
  big_tree.trees[0].weight = 1e10f;
  Model big_f0 = f.twin;
  // The alpha 1.0000005 passes the sum tolerance, but f32 max × 1.0000005 does not fit in f32.
  big_f0.f0 = kF32Max;

  // Every shape difference, whichever field causes it, yields this one message.
  const std::string mismatch = "shape mismatch: model soup members must share grids, provenance, link, and objective";
  struct Case {
    std::string name;
    std::vector<WeightedModel> list;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"empty", {}, "invalid config: model soup requires at least one member"},
      {"negative alpha", members({{&a, 1.0}, {&a, -0.5}}),
       "invalid config: model soup member 1 alpha must be finite and >= 0"},
      {"NaN alpha", members({{&a, kNaN}}), "invalid config: model soup member 0 alpha must be finite and >= 0"},
      {"infinite alpha", members({{&a, 0.5}, {&a, INFINITY}}),
       "invalid config: model soup member 1 alpha must be finite and >= 0"},
      {"negative zero alpha", members({{&a, -0.0}, {&a, 1.0}}), ""},
      {"sum within tolerance", members({{&a, 0.5}, {&f.twin, 0.5000005}}), ""},
      {"sum off", members({{&a, 0.5}, {&f.twin, 0.51}}), "invalid config: model soup alphas must sum to 1.0, got 1.01"},
      {"approximate member", members({{&a, 0.5}, {&approximate, 0.5}}),
       "exactness firewall: model soup accepts only Exact members"},
      {"one border differs", members({{&a, 0.5}, {&border, 0.5}}), mismatch},
      {"raw feature differs", members({{&a, 0.5}, {&provenance, 0.5}}), mismatch},
      {"tweedie power differs", members({{&a, 0.5}, {&tweedie, 0.5}}), mismatch},
      {"link differs", members({{&a, 0.5}, {&link, 0.5}}), mismatch},
      // The first offending member decides, before the weights' sum is looked at.
      {"first fault wins", members({{&a, 0.7}, {&border, 0.7}, {&a, -1.0}}), mismatch},
      {"tree weight beyond f32", members({{&big_tree, 1e30}}),
       "invalid input: model soup tree alpha is not representable as f32"},
      {"intercept beyond f32", members({{&big_f0, 1.0000005}}),
       "invalid input: model soup intercept is not representable as f32"},
  };
  // An empty expected error marks a list that must be accepted.
  for (const Case& c : cases) {
    auto soup = soup_models(c.list);
    if (c.error.empty()) {
      EXPECT_TRUE(soup.ok()) << c.name << ": " << soup.error().display();
    } else {
      ASSERT_FALSE(soup.ok()) << c.name;
      EXPECT_EQ(soup.error().display(), c.error) << c.name;
    }
  }
}

TEST(ModelSoup, MergesReportsInMemberOrder) {
  Fixture f;
  Model a = f.base.model;
  Model b = f.twin;
  const auto report = [](std::uint32_t kept) {
    BagFitReport r;
    r.trees_kept = kept;
    return r;
  };
  // Reports are concatenated in member order, so the merged list is trees_kept 3, 5, 6.
  a.fit_reports = std::vector<BagFitReport>{report(3)};
  b.fit_reports = std::vector<BagFitReport>{report(5), report(6)};
  // Only one member carries bag membership; the soup drops it regardless.
  a.bag_membership = std::vector<std::vector<bool>>{{true}};
  DeltaStepGateReport gate_b{.engaged = true, .engaged_round = 4, .bags_engaged = 1, .bags_total = 1,
                             .min_log_rate_ratio = -2.0, .log_threshold = -6.9, .capped_step = 0.3,
                             .rounds_checked = 9};
  b.delta_step_gate = gate_b;

  auto soup = soup_models(members({{&a, 0.5}, {&b, 0.5}}));
  ASSERT_TRUE(soup.ok()) << soup.error().display();
  ASSERT_TRUE(soup->fit_reports.has_value());
  ASSERT_EQ(soup->fit_reports->size(), 3u);
  EXPECT_EQ((*soup->fit_reports)[0].trees_kept, 3u);
  EXPECT_EQ((*soup->fit_reports)[2].trees_kept, 6u);
  EXPECT_EQ(soup->delta_step_gate, gate_b);  // the only report passes through
  EXPECT_FALSE(soup->bag_membership.has_value());

  // A member without reports (as read from a document) drops them all.
  Model loaded = b;
  loaded.fit_reports.reset();
  loaded.delta_step_gate.reset();
  auto partial = soup_models(members({{&a, 0.5}, {&loaded, 0.5}}));
  ASSERT_TRUE(IsOk(partial));
  EXPECT_FALSE(partial->fit_reports.has_value());
  EXPECT_FALSE(partial->delta_step_gate.has_value());
  // Bag ranges and bag intercepts are derived by the soup itself, so they do not depend on member
  // reports.
  EXPECT_TRUE(partial->bag_partition.has_value());
  EXPECT_TRUE(partial->bag_f0.has_value());
}

// Across the cases, engaged is ORed, bags_engaged, bags_total and rounds_checked are summed (1 + 1
// = 2, 10 + 10 = 20), and the earliest present round wins. The smallest non-NaN ratio is kept, and
// log_threshold and capped_step come from the first argument.
TEST(DeltaStepGateReportMerge, FoldsTwoReports) {
  const DeltaStepGateReport quiet{.engaged = false, .engaged_round = std::nullopt, .bags_engaged = 0, .bags_total = 1,
                                  .min_log_rate_ratio = -1.0, .log_threshold = -6.9, .capped_step = 0.3,
                                  .rounds_checked = 10};
  DeltaStepGateReport late = quiet;
  late.engaged = true;
  late.engaged_round = 7;
  late.bags_engaged = 1;
  late.min_log_rate_ratio = kNaN;
  // These differ from quiet's values, so comparing against c.a shows which side supplied them.
  late.log_threshold = -1.0;
  late.capped_step = 9.0;
  DeltaStepGateReport early = late;
  // An earlier round and a smaller ratio than late, so both minima come from here when merged with
  // late.
  early.engaged_round = 2;
  early.min_log_rate_ratio = -3.0;

  struct Case {
    const DeltaStepGateReport* a;
    const DeltaStepGateReport* b;
    bool engaged;
    std::optional<std::uint32_t> round;
    std::uint32_t bags_engaged;
    double min_ratio;
  };
  const Case cases[] = {
      {&quiet, &late, true, 7, 1, -1.0},   // a present round wins over none; NaN yields the other side
      {&late, &quiet, true, 7, 1, -1.0},
      {&late, &early, true, 2, 2, -3.0},   // the earlier round, the smaller ratio
      {&quiet, &quiet, false, std::nullopt, 0, -1.0},
  };
  for (const Case& c : cases) {
    const DeltaStepGateReport m = DeltaStepGateReport::merge(*c.a, *c.b);
    EXPECT_EQ(m.engaged, c.engaged);
    EXPECT_EQ(m.engaged_round, c.round);
    EXPECT_EQ(m.bags_engaged, c.bags_engaged);
    EXPECT_EQ(m.bags_total, 2u);
    EXPECT_EQ(m.rounds_checked, 20u);
    EXPECT_EQ(m.min_log_rate_ratio, c.min_ratio);
    EXPECT_EQ(m.log_threshold, c.a->log_threshold);
    EXPECT_EQ(m.capped_step, c.a->capped_step);
  }
}

}  // namespace
}  // namespace norva::engine::boost
