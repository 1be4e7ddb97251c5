#include "core/prune/ranked_path.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "core/engine/boost/loop/softmax.hpp"
#include "core/explain/driver.hpp"
#include "core/prune/bag_oob.hpp"
#include "core/prune/prune_budget.hpp"
#include "tests/cpp/prune/bag_fixtures.hpp"
#include "tests/cpp/prune/prune_fixture.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::prune {
namespace {

using testing::fs;
using Ranking = std::vector<std::pair<FeatureSet, double>>;
using Sets = std::vector<FeatureSet>;

const explain::RefMeasure kProduct = explain::RefMeasure::product_marginals(1.0f);

// The grid as written: every j in 0..S-1, no shortcut.
std::vector<std::size_t> naive_sizes(std::size_t n, std::size_t steps) {
  const std::size_t s = std::max<std::size_t>(steps, 2);
  std::set<std::size_t> out = {0, n};
  if (n > 0) {
    for (std::size_t j = 0; j < s; ++j) {
      const double v = std::round(std::exp(static_cast<double>(j) * std::log(static_cast<double>(n)) /
                                           static_cast<double>(s - 1)));
      out.insert(std::min(static_cast<std::size_t>(v), n));
    }
  }
  return {out.begin(), out.end()};
}

TEST(RankedPath, SizeGrid) {
  using V = std::vector<std::size_t>;
  EXPECT_EQ(ranked_path_sizes(100, 3), (V{0, 1, 10, 100}));
  EXPECT_EQ(ranked_path_sizes(5, 32), (V{0, 1, 2, 3, 4, 5}));
  for (const std::size_t steps : {0u, 1u, 2u}) EXPECT_EQ(ranked_path_sizes(7, steps), (V{0, 1, 7}));
  EXPECT_EQ(ranked_path_sizes(0, 5), (V{0}));
  EXPECT_EQ(ranked_path_sizes(1, 5), (V{0, 1}));
  // Any step count gives the grid as written, huge ones without walking them.
  for (std::size_t n = 1; n <= 30; ++n) {
    for (std::size_t steps = 2; steps <= 400; ++steps) {
      ASSERT_EQ(ranked_path_sizes(n, steps), naive_sizes(n, steps)) << n << " " << steps;
    }
  }
  V every(1001);
  for (std::size_t k = 0; k <= 1000; ++k) every[k] = k;
  EXPECT_EQ(ranked_path_sizes(1000, std::numeric_limits<std::size_t>::max()), every);
}

TEST(RankedPath, AdmissionOrder) {
  // Empty, or only sticky main effects: nothing to admit.
  RankedSequence s = ranked_path_sequence({}, 3, false);
  EXPECT_TRUE(s.base_list.empty());
  EXPECT_TRUE(s.sequence.empty());
  EXPECT_EQ(s.sizes, std::vector<std::size_t>{0});
  s = ranked_path_sequence(Ranking{{fs({2}), 1.0}, {fs({0}), 3.0}, {fs({2}), 0.5}}, 3, false);
  EXPECT_EQ(s.base_list, (Sets{fs({0}), fs({2})}));
  EXPECT_TRUE(s.sequence.empty());

  // Equal scores (and NaN) admit the lower set first; a triple ranked above
  // one of its pairs waits and enters in the rescan right after its last
  // missing pair, before the next candidate; a triple whose pairs never come
  // stays pending.
  const double nan = std::nan("");
  const Ranking ranking = {{fs({0}), 9.0},       {fs({1}), 9.0},    {fs({2}), 9.0},      {fs({0, 1}), 5.0},
                           {fs({0, 1, 2}), 4.0}, {fs({1, 2}), 3.0}, {fs({0, 2}), 2.0},   {fs({3, 4}), 1.0},
                           {fs({2, 3}), 1.0},    {fs({1, 5}), nan}, {fs({1, 3, 4}), 0.5}, {fs({0, 1}), 0.1}};
  s = ranked_path_sequence(ranking, 3, false);
  EXPECT_EQ(s.base_list, (Sets{fs({0}), fs({1}), fs({2})}));
  EXPECT_EQ(s.sequence, (Sets{fs({0, 1}), fs({1, 2}), fs({0, 2}), fs({0, 1, 2}), fs({1, 5}), fs({2, 3}),
                              fs({3, 4})}));
  EXPECT_EQ(s.sizes, (std::vector<std::size_t>{0, 1, 3, 7}));

  // With main effects ranked, a pair pulls in its lower-ranked main effects
  // just before itself, in ascending id order; one missing from the ranking
  // is not pulled in.
  s = ranked_path_sequence(Ranking{{fs({0, 1}), 5.0}, {fs({2}), 3.0}, {fs({1}), 1.0}, {fs({0}), 0.5},
                                   {fs({2, 3}), 0.2}},
                           2, true);
  EXPECT_TRUE(s.base_list.empty());
  EXPECT_EQ(s.sequence, (Sets{fs({0}), fs({1}), fs({0, 1}), fs({2}), fs({2, 3})}));
}

TEST(RankedPath, ChoiceByFractionAndTolerance) {
  const std::vector<double> d = {1.0, 0.8, 0.7, 0.69};
  EXPECT_EQ(choose_ranked_prefix(d, 0.9, 0.05), 2u);  // i_f = 2, i_t = 2 (0.7 <= 0.7245)
  EXPECT_EQ(choose_ranked_prefix(d, 0.9, 0.0), 3u);
  EXPECT_EQ(choose_ranked_prefix(d, 1.0, 0.05), 3u);
  EXPECT_EQ(choose_ranked_prefix(d, 0.5, 0.0), 3u);   // i_f = 2 but the tolerance keeps the minimum
  EXPECT_EQ(choose_ranked_prefix(d, 0.5, 0.2), 1u);   // i_f = 1, i_t = 1 (0.8 <= 0.828)
  EXPECT_EQ(choose_ranked_prefix(std::vector<double>{1.0, 0.5, 0.5}, 1.0, 0.0), 1u);  // the first minimum
  EXPECT_EQ(choose_ranked_prefix(std::vector<double>{1.0, 1.2}, 0.5, 0.5), 0u);       // no gain
  EXPECT_EQ(choose_ranked_prefix(std::vector<double>{2.0}, 0.5, 0.5), 0u);
}

// Three classes over one soup's trees (each class its own leaf scale), so
// they share grids, bags and membership.
engine::MultiClassModel three_classes(const testing::Soup& a) {
  engine::MultiClassModel m;
  m.classes = {a.model, a.model, a.model};
  m.class_labels = {"a", "b", "c"};
  for (engine::WeightedTree& wt : m.classes[1].trees) wt.weight *= -0.5f;
  for (engine::WeightedTree& wt : m.classes[2].trees) wt.weight *= 1.5f;
  for (float& f0 : *m.classes[1].bag_f0) f0 += 0.5f;
  return m;
}

struct OobCase {
  testing::Soup soup;
  engine::MultiClassModel model;
  std::vector<std::uint32_t> labels;
  std::vector<float> w;
  Ranking ranking;
};

OobCase oob_case() {
  OobCase c{testing::make_soup(4, 31), {}, {}, {}, {}};
  c.model = three_classes(c.soup);
  test_support::TestRng rng(5);
  for (std::size_t r = 0; r < c.soup.rows.n_rows; ++r) {
    c.labels.push_back(static_cast<std::uint32_t>(rng.between(0, 2)));
    c.w.push_back(static_cast<float>(0.5 + rng.unit()));
  }
  const auto supports = explain::table_supports(c.soup.model, c.soup.rows, kProduct, pruning_cell_budget());
  EXPECT_TRUE(supports.ok());
  double score = 1.0;
  for (const FeatureSet& u : *supports) c.ranking.emplace_back(u, score *= 0.9);
  return c;
}

TEST(RankedPath, PrefixesScoredOnTheOutOfBagEvidence) {
  const OobCase c = oob_case();
  const auto got = multiclass_ranked_path(c.model, c.soup.rows, c.labels, c.w, kProduct, 0.9, 0.05, c.ranking, 3, 1,
                                          false);
  ASSERT_TRUE(got.ok()) << got.error().display();
  ASSERT_TRUE(got->has_value());
  const auto& [kept, report] = **got;
  const RankedSequence seq = ranked_path_sequence(c.ranking, 3, false);
  ASSERT_GT(seq.sequence.size(), 2u);
  ASSERT_EQ(report.sizes.size(), seq.sizes.size());
  for (std::size_t i = 0; i < seq.sizes.size(); ++i) EXPECT_EQ(report.sizes[i], seq.sizes[i]);
  ASSERT_EQ(report.oob_deviance.size(), seq.sizes.size());
  EXPECT_EQ(report.best, choose_ranked_prefix(report.oob_deviance, 0.9, 0.05));
  Sets want = seq.base_list;
  want.insert(want.end(), seq.sequence.begin(), seq.sequence.begin() + static_cast<std::ptrdiff_t>(seq.sizes[report.best]));
  EXPECT_EQ(kept, want);

  // Every row with out-of-bag evidence is scored.
  std::vector<std::vector<FeatureSet>> groups = {seq.base_list};
  const auto ev = multiclass_bag_oob_group_sums_with(c.model, c.soup.rows, kProduct, std::nullopt, groups, false);
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(report.oob_rows, oob_arms_with(*ev)->rows.size());
  EXPECT_GT(report.oob_rows, 0u);

  // The first prefix is the base list alone: the deviance of the arms' mean
  // intercepts plus the base group's mean scores.
  const OobArms arms = oob_arms_with(*ev).value();
  std::vector<std::vector<float>> raw(3, std::vector<float>(arms.rows.size()));
  std::vector<std::uint32_t> labels, positions;
  std::vector<float> w;
  for (std::size_t j = 0; j < arms.rows.size(); ++j) {
    for (std::size_t k = 0; k < 3; ++k) raw[k][j] = static_cast<float>(arms.f0[k][j] + arms.groups[0][k][j]);
    labels.push_back(c.labels[arms.rows[j]]);
    w.push_back(c.w[arms.rows[j]]);
    positions.push_back(static_cast<std::uint32_t>(j));
  }
  EXPECT_EQ(report.oob_deviance[0], engine::boost::multiclass_deviance_for_rows(raw, labels, w, positions).value());

  // The same report on any pool.
  for (const int threads : {1, 4}) {
    tbb::task_arena arena(threads);
    const auto again = arena.execute([&] {
      return multiclass_ranked_path(c.model, c.soup.rows, c.labels, c.w, kProduct, 0.9, 0.05, c.ranking, 3, 1, false);
    });
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(**again, **got) << threads;
  }
}

TEST(RankedPath, NothingWithoutEvidenceAndRefusals) {
  const OobCase c = oob_case();
  auto run = [&](const engine::MultiClassModel& m, std::span<const std::uint32_t> labels, std::size_t min_rows) {
    return multiclass_ranked_path(m, c.soup.rows, labels, c.w, kProduct, 1.0, 0.0, c.ranking, 4, min_rows, false);
  };
  const auto enough = run(c.model, c.labels, 1);
  ASSERT_TRUE(enough.ok() && enough->has_value());
  const auto too_few = run(c.model, c.labels, (*enough)->second.oob_rows + 1);
  ASSERT_TRUE(too_few.ok());
  EXPECT_FALSE(too_few->has_value());
  engine::MultiClassModel no_membership = c.model;
  no_membership.classes[2].bag_membership.reset();
  EXPECT_FALSE(run(no_membership, c.labels, 1)->has_value());
  engine::MultiClassModel none = c.model;
  none.classes.clear();
  EXPECT_FALSE(run(none, c.labels, 1)->has_value());

  std::vector<std::uint32_t> bad = c.labels;
  bad[4] = 3;
  EXPECT_TRUE(IsNrError(run(c.model, bad, 1), ErrorKind::InvalidInput,
                        "invalid input: labels[4] = 3 is not below the class count 3"));
  bad.pop_back();
  EXPECT_TRUE(IsNrError(run(c.model, bad, 1), ErrorKind::ShapeMismatch,
                        fmt::format("shape mismatch: ranked path: labels {} / w {} != fit rows {}", bad.size(),
                                    c.w.size(), c.w.size())));
}

}  // namespace
}  // namespace norva::prune
