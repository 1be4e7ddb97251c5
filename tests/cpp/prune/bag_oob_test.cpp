/*
 * Tests the out-of-bag evidence that bag_oob_group_sums_with collects from an outer-bag soup. For
 * each row it collects the number of bags that left the row out, and over those bags the sum of
 * the intercepts, the full-bank scores and one score increment per feature-set group. The results
 * are checked against an oracle built from bag_raw_scores_for_rows. Further tests cover the sums
 * without full banks, the edge cases of membership, refusals of malformed soups, training-time
 * categorical bins and thread-count invariance. The multiclass tests cover the shared jury and the
 * per-row arms that divide each sum by its jury count.
 */
#include "core/prune/bag_oob.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "core/explain/driver.hpp"
#include "core/prune/bag_bank.hpp"
#include "core/prune/prune_budget.hpp"
#include "tests/cpp/prune/bag_fixtures.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::prune {
namespace {

using explain::FeatureSet;
using testing::make_soup;
using testing::Soup;
using Groups = std::vector<std::vector<FeatureSet>>;

// Every test scores under this product-of-marginals measure except the bins test, which needs a
// measure whose banks ignore the rows.
const explain::RefMeasure kProduct = explain::RefMeasure::product_marginals(1.0f);

// Lends the soup's mass to calls that take optional mass; calls that pass std::nullopt instead go
// without it.
std::optional<std::span<const float>> view(const std::vector<float>& mass) { return std::span<const float>(mass); }

// The supports of the soup's bank split into main effects and the rest.
Groups main_and_pairs(const Soup& s) {
  // The supports come from the soup's own bank under the pruning cell budget, so the groups name
  // effects that actually exist; both groups must be non-empty or the prefix test would check
  // fewer distinct cuts.
  auto supports = explain::table_supports(s.model, s.rows, kProduct, pruning_cell_budget());
  EXPECT_TRUE(IsOk(supports));
  Groups g(2);
  // Order-1 supports go to group 0 and every higher-order support goes to group 1.
  for (const FeatureSet& u : *supports) g[u.order() == 1 ? 0 : 1].push_back(u);
  EXPECT_FALSE(g[0].empty());
  EXPECT_FALSE(g[1].empty());
  return g;
}

// with_full defaults to true, so full_sum is filled unless a test asks for the lean form.
Result<BagOobGroupSums> evidence(const Soup& s, const Groups& groups, bool with_full = true) {
  return bag_oob_group_sums_with(s.model, s.rows, kProduct, view(s.mass), groups, with_full);
}

// Group sums are cumulative increments: f0_sum plus the first k group sums, divided by the count,
// must equal the mean out-of-bag score of the bank cut to groups 0..k-1. At k = 0 the cut bank is
// empty and only the intercept is compared.
TEST(BagOob, PrefixMeansAreTheOutOfBagMeansOfTheCutBanks) {
  const Soup s = make_soup(4, 5);
  const Groups groups = main_and_pairs(s);
  NR_ASSERT_OK_AND_ASSIGN(const BagOobGroupSums sums, evidence(s, groups));
  const std::size_t n = s.rows.n_rows;
  ASSERT_EQ(sums.counts.size(), n);
  ASSERT_EQ(sums.group_sums.size(), 2u);

  // Oracle: every bag's cut bank scored on every row, averaged over the bags
  // that left the row out.
  std::vector<std::uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  std::vector<FeatureSet> prefix;
  for (std::size_t k = 0; k <= groups.size(); ++k) {
    NR_ASSERT_OK_AND_ASSIGN(const auto scores,
                            bag_raw_scores_for_rows(s.model, s.rows, kProduct, view(s.mass),
                                                    std::span<const FeatureSet>(prefix), rows));
    NR_ASSERT_OK_AND_ASSIGN(const auto full, bag_raw_scores_for_rows(s.model, s.rows, kProduct, view(s.mass),
                                                                     std::nullopt, rows));
    std::size_t with_evidence = 0;
    for (std::size_t r = 0; r < n; ++r) {
      std::uint32_t count = 0;
      double want = 0.0, want_full = 0.0;
      for (std::size_t b = 0; b < scores.size(); ++b) {
        // A true membership bit means the bag trained on the row, so that bag gives no evidence
        // for it.
        if ((*s.model.bag_membership)[b][r]) continue;
        ++count;
        want += scores[b][r];
        want_full += full[b][r];
      }
      ASSERT_EQ(sums.counts[r], count) << "row " << r;
      // A row that every bag trained on must keep all its sums at exactly zero rather than hold a
      // stale value.
      if (count == 0) {
        EXPECT_EQ(sums.f0_sum[r], 0.0);
        EXPECT_EQ(sums.full_sum[r], 0.0);
        continue;
      }
      ++with_evidence;
      double got = sums.f0_sum[r];
      for (std::size_t g = 0; g < k; ++g) got += sums.group_sums[g][r];
      // The tolerance scales with the magnitude, e.g. 1e-9 × (1 + 3.0) = 4e-9 for a mean of 3.0.
      EXPECT_NEAR(got / count, want / count, 1e-9 * (1.0 + std::fabs(want))) << "row " << r << " prefix " << k;
      EXPECT_NEAR(sums.full_sum[r] / count, want_full / count, 1e-9 * (1.0 + std::fabs(want_full))) << "row " << r;
    }
    // Each row joins each of the 4 bags with probability 0.6, so it is in all of them with
    // probability 0.6^4 ≈ 0.13; well over half the rows should have evidence.
    EXPECT_GT(with_evidence, n / 2);
    // Group k is appended only after prefix k has been checked, so the next pass compares against
    // one more group.
    if (k < groups.size()) prefix.insert(prefix.end(), groups[k].begin(), groups[k].end());
  }
}

// Leaving out the full banks must zero full_sum and leave the other sums unchanged to the bit, so
// the flag cannot alter the group arithmetic.
TEST(BagOob, WithoutFullBanksTheOtherSumsAreBitIdentical) {
  const Soup s = make_soup(3, 9);
  const Groups groups = main_and_pairs(s);
  NR_ASSERT_OK_AND_ASSIGN(const BagOobGroupSums full, evidence(s, groups, true));
  NR_ASSERT_OK_AND_ASSIGN(const BagOobGroupSums lean, evidence(s, groups, false));
  EXPECT_EQ(lean.full_sum, std::vector<double>(s.rows.n_rows, 0.0));
  EXPECT_EQ(lean.f0_sum, full.f0_sum);
  EXPECT_EQ(lean.group_sums, full.group_sums);
  EXPECT_EQ(lean.counts, full.counts);

  // No groups: the intercept sums and counts are still there.
  NR_ASSERT_OK_AND_ASSIGN(const BagOobGroupSums bare, evidence(s, {}, true));
  EXPECT_TRUE(bare.group_sums.empty());
  EXPECT_EQ(bare.f0_sum, full.f0_sum);
  EXPECT_EQ(bare.full_sum, full.full_sum);
  EXPECT_EQ(bare.counts, full.counts);
}

TEST(BagOob, RowsInEveryBagAndBagsWithoutOutOfBagRows) {
  Soup s = make_soup(3, 4);
  // Row 0 in every bag; bag 1 holds every row and its span is broken, which
  // only explaining it would notice.
  for (auto& bag : *s.model.bag_membership) bag[0] = true;
  (*s.model.bag_membership)[1].assign(s.rows.n_rows, true);
  (*s.model.bag_partition)[1] = {4, 99};
  // Because bag 1 has no out-of-bag rows, its broken span 4..99 is never explained and the call
  // succeeds.
  NR_ASSERT_OK_AND_ASSIGN(const BagOobGroupSums sums, evidence(s, {{FeatureSet{FeatureId{0}}}}));
  EXPECT_EQ(sums.counts[0], 0u);
  EXPECT_EQ(sums.f0_sum[0], 0.0);
  EXPECT_EQ(sums.full_sum[0], 0.0);
  EXPECT_EQ(sums.group_sums[0][0], 0.0);
  // Only bags 0 and 2 can leave a row out, so no count exceeds 2.
  for (std::size_t r = 0; r < sums.counts.size(); ++r) EXPECT_LE(sums.counts[r], 2u);

  (*s.model.bag_membership)[1][7] = false;
  EXPECT_TRUE(IsNrError(evidence(s, {}), ErrorKind::Internal, "internal bug: bag span 4..99 escapes 12 trees"));
}

// The soup is copied and only the correction is dropped. The row draw is therefore the same, so
// the counts match while the full sums must differ.
TEST(BagOob, TheCorrectionEntersEveryBag) {
  const Soup with = make_soup(2, 3, true);
  Soup without = with;
  without.model.correction.reset();
  NR_ASSERT_OK_AND_ASSIGN(const BagOobGroupSums a, evidence(with, {}));
  NR_ASSERT_OK_AND_ASSIGN(const BagOobGroupSums b, evidence(without, {}));
  EXPECT_EQ(a.counts, b.counts);
  EXPECT_NE(a.full_sum, b.full_sum);
}

// Each case edits a fresh copy of one two-bag soup of 300 rows. The case must fail with exactly
// the given kind and message, whatever check comes first.
TEST(BagOob, Refusals) {
  const Soup base = make_soup(2);
  struct Case {
    const char* name;
    std::function<void(engine::Model&, data::BinnedMatrix&)> edit;
    ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no partition, no membership",
       [](auto& m, auto&) {
         m.bag_partition.reset();
         m.bag_membership.reset();
       },
       ErrorKind::InvalidInput,
       "invalid input: out-of-bag evidence needs the outer-bag soup's runtime bag partition (single fit or "
       "deserialized model?)"},
      {"no membership", [](auto& m, auto&) { m.bag_membership.reset(); }, ErrorKind::InvalidInput,
       "invalid input: out-of-bag evidence needs the outer-bag soup's runtime bag membership (single fit or "
       "deserialized model?)"},
      {"membership of another bag count", [](auto& m, auto&) { m.bag_membership->pop_back(); }, ErrorKind::Internal,
       "internal bug: bag membership has 1 bags but the partition has 2"},
      {"a design of one row fewer",
       [](auto&, auto& rows) {
         // Dropping the last bin of every column and lowering n_rows makes a 299-row design, while
         // each bag's membership still covers 300 rows.
         for (auto& col : rows.columns) col.pop_back();
         rows.n_rows -= 1;
       },
       ErrorKind::ShapeMismatch,
       "shape mismatch: out-of-bag evidence must be scored on the FIT design: bag 0 membership covers 300 rows but "
       "serve has 299"},
      {"a later bag's membership of another length", [](auto& m, auto&) { (*m.bag_membership)[1].push_back(true); },
       ErrorKind::ShapeMismatch,
       "shape mismatch: out-of-bag evidence must be scored on the FIT design: bag 1 membership covers 301 rows but "
       "serve has 300"},
      {"a categorical axis without training-time bins", [](auto& m, auto&) { m.training_cat_bins.reset(); },
       ErrorKind::InvalidInput,
       "invalid input: scoring the fit rows needs their training-time categorical bins, which only a fresh fit "
       "carries (a loaded model has none)"},
  };
  for (const Case& c : cases) {
    Soup s = base;
    c.edit(s.model, s.rows);
    // Mass is left out and no groups are given, so only the shape and presence checks can fail.
    EXPECT_TRUE(IsNrError(bag_oob_group_sums_with(s.model, s.rows, kProduct, std::nullopt, {}, true), c.kind, c.text))
        << c.name;
  }
}

TEST(BagOob, ScoresTheFitRowsOnTheirTrainingTimeBins) {
  // Under the uniform measure the banks do not depend on the rows, so the
  // evidence on a design whose categorical columns are replaced by the
  // training-time bins must equal the evidence on the design carrying them.
  const explain::RefMeasure uniform = explain::RefMeasure::uniform();
  Soup s = make_soup(3, 6);
  Soup trained = s;
  // Channel bins of other fit rows: a permutation of the rows keeps every
  // combination one the joint axis knows.
  std::vector<engine::TrainingCatBins> bins;
  // Columns 2 and 3 are rotated by 17 rows. A rotation only permutes existing fit rows, so every
  // (column 2, column 3) bin pair stays one the trees saw.
  for (const std::uint32_t axis : {2u, 3u}) {
    std::vector<std::uint8_t> col = s.rows.columns[axis];
    std::rotate(col.begin(), col.begin() + 17, col.end());
    trained.rows.columns[axis] = col;
    bins.push_back({axis, std::move(col)});
  }
  // s keeps the original columns but carries the rotated bins as training-time bins, while trained
  // carries them in its design; the two must score alike.
  s.model.training_cat_bins = bins;
  const Groups groups = {{FeatureSet{FeatureId{2}}}, {FeatureSet{FeatureId{0}}}};
  NR_ASSERT_OK_AND_ASSIGN(const BagOobGroupSums got,
                          bag_oob_group_sums_with(s.model, s.rows, uniform, std::nullopt, groups, true));
  NR_ASSERT_OK_AND_ASSIGN(const BagOobGroupSums want,
                          bag_oob_group_sums_with(trained.model, trained.rows, uniform, std::nullopt, groups, true));
  EXPECT_EQ(got.full_sum, want.full_sum);
  EXPECT_EQ(got.group_sums, want.group_sums);
  // trained's model carries no overriding bins, so scoring s's original columns with it uses the
  // unrotated bins and group 0 must change.
  NR_ASSERT_OK_AND_ASSIGN(const BagOobGroupSums served,
                          bag_oob_group_sums_with(trained.model, s.rows, uniform, std::nullopt, groups, true));
  EXPECT_NE(served.group_sums[0], got.group_sums[0]);

  // Bins that do not cover the rows.
  s.model.training_cat_bins->front().bins.pop_back();
  EXPECT_TRUE(IsNrError(bag_oob_group_sums_with(s.model, s.rows, uniform, std::nullopt, groups, true),
                        ErrorKind::ShapeMismatch,
                        "shape mismatch: the fit rows' training-time bins cover 299 rows but the design has 300: "
                        "score the fit design itself"));
}

// The sums are compared with EXPECT_EQ on doubles, so the reduction must give bit-identical
// results in arenas of 1, 3 and 4 threads.
TEST(BagOob, SameSumsForAnyThreadCount) {
  const Soup s = make_soup(4, 12);
  const Groups groups = main_and_pairs(s);
  std::optional<BagOobGroupSums> first;
  for (const int threads : {1, 3, 4}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      auto sums = evidence(s, groups);
      ASSERT_TRUE(IsOk(sums));
      // The 1-thread run is the reference and every later arena is compared with it.
      if (!first) {
        first = *sums;
        return;
      }
      EXPECT_EQ(sums->full_sum, first->full_sum) << threads;
      EXPECT_EQ(sums->f0_sum, first->f0_sum) << threads;
      EXPECT_EQ(sums->group_sums, first->group_sums) << threads;
      EXPECT_EQ(sums->counts, first->counts) << threads;
    });
  }
}

// ---------------------------------------------------------------------------
// K classes.

// Two classes on one grid and one row draw; the second class's trees are
// the first's, reweighted.
engine::MultiClassModel two_classes(const Soup& a) {
  // Both classes start as copies of one soup, so they share the grid and the row draw and their
  // memberships agree.
  engine::MultiClassModel m;
  m.classes = {a.model, a.model};
  m.class_labels = {"a", "b"};
  // Class 1's trees are scaled by -0.5 and its bag intercepts raised by 1, so its sums differ
  // while its counts stay the same.
  for (engine::WeightedTree& wt : m.classes[1].trees) wt.weight *= -0.5f;
  for (float& f0 : *m.classes[1].bag_f0) f0 += 1.0f;
  return m;
}

TEST(MulticlassBagOob, EveryClassAndOneJury) {
  const Soup a = make_soup(3, 21);
  const engine::MultiClassModel mc = two_classes(a);
  // Group 0 holds features 0 and 1; group 1 is empty, which shows that an empty group contributes
  // zeros.
  const Groups groups = {{FeatureSet{FeatureId{0}}, FeatureSet{FeatureId{1}}}, {}};
  NR_ASSERT_OK_AND_ASSIGN(const MulticlassOobEvidence ev,
                          multiclass_bag_oob_group_sums_with(mc, a.rows, kProduct, view(a.mass), groups, true));
  ASSERT_EQ(ev.per_class.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    NR_ASSERT_OK_AND_ASSIGN(const BagOobGroupSums one,
                            bag_oob_group_sums_with(mc.classes[k], a.rows, kProduct, view(a.mass), groups, true));
    EXPECT_EQ(ev.per_class[k].full_sum, one.full_sum) << k;
    EXPECT_EQ(ev.per_class[k].group_sums, one.group_sums) << k;
    // Each class's counts must equal the shared jury, the per-row number of out-of-bag bags.
    EXPECT_EQ(ev.per_class[k].counts, ev.jury) << k;
  }
  EXPECT_NE(ev.per_class[0].full_sum, ev.per_class[1].full_sum);

  // The arms keep only rows with a non-zero jury, in row order. Each row's sums are divided by its
  // jury, indexed as full[class][j] and groups[group][class][j].
  NR_ASSERT_OK_AND_ASSIGN(const OobArms arms, oob_arms_with(ev));
  ASSERT_EQ(arms.full.size(), 2u);
  ASSERT_EQ(arms.groups.size(), 2u);
  // j walks the kept rows in step with the rows the jury keeps, so a row that is missing or out of
  // order shows up as a mismatch.
  std::size_t j = 0;
  for (std::size_t r = 0; r < ev.jury.size(); ++r) {
    if (ev.jury[r] == 0) continue;
    ASSERT_LT(j, arms.rows.size());
    EXPECT_EQ(arms.rows[j], r);
    const double n = ev.jury[r];
    EXPECT_EQ(arms.counts[j], n);
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(arms.full[k][j], ev.per_class[k].full_sum[r] / n);
      EXPECT_EQ(arms.f0[k][j], ev.per_class[k].f0_sum[r] / n);
      EXPECT_EQ(arms.groups[0][k][j], ev.per_class[k].group_sums[0][r] / n);
      EXPECT_EQ(arms.groups[1][k][j], 0.0);  // an empty group scores nothing
    }
    ++j;
  }
  EXPECT_EQ(j, arms.rows.size());
  // Rows that every bag trained on drop out of the arms.
  EXPECT_LT(arms.rows.size(), ev.jury.size());  // some rows were in every bag
}

TEST(MulticlassBagOob, Refusals) {
  const Soup a = make_soup(2, 21);
  engine::MultiClassModel mc = two_classes(a);
  (*mc.classes[1].bag_membership)[0][3] = !(*mc.classes[1].bag_membership)[0][3];
  // One flipped membership bit in class 1, bag 0, breaks the shared row draw and must be reported
  // as an internal bug.
  EXPECT_TRUE(IsNrError(multiclass_bag_oob_group_sums_with(mc, a.rows, kProduct, std::nullopt, {}, false),
                        ErrorKind::Internal,
                        "internal bug: multiclass out-of-bag jury for class 1 disagrees with class 0: the K classes of "
                        "a bag share one row draw, so their membership must match"));
  // An empty class list is refused as invalid input before any jury is formed.
  mc.classes.clear();
  EXPECT_TRUE(IsNrError(multiclass_bag_oob_group_sums_with(mc, a.rows, kProduct, std::nullopt, {}, false),
                        ErrorKind::InvalidInput,
                        "invalid input: multiclass out-of-bag evidence needs at least one class"));
}

}  // namespace
}  // namespace norva::prune
