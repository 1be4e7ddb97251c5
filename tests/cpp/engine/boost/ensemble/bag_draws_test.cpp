/*
 * Checks the row draws used for bagging against naive versions built from the same seeded streams.
 * bootstrap_rows draws with replacement, hashing each draw independently. subagging_rows_dispatch
 * draws without replacement, optionally per stratum, with counts set by stratified_apportionment.
 * group_subagging_rows draws whole groups by running the same draw over group numbers.
 * ensure_bag_training_mass adds rows to a bag that lacks training weight.
 */
#include "core/engine/boost/ensemble/bag_draws.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/backend/rng.hpp"
#include "core/util/mix.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::engine::boost {
namespace {

using Rows = std::vector<std::uint32_t>;
using Strata = std::optional<std::span<const std::uint32_t>>;

// The plain stream of a bag, written from its definition: seeded from
// splitmix64(seed ^ 0x7eb08eda39c9cb72 ^ bag * 0x9e3779b97f4a7c15), i.e. the
// generator nr_rng builds when the purpose term is folded into the seed.
backend::Pcg128 plain_stream(std::uint64_t seed, std::uint32_t bag) {
  // Purpose and index are zero, so the XOR constant alone selects the stream; the first check of
  // PlainDrawFollowsItsStream confirms this equals nr_rng with kPurposeSubagging.
  return backend::nr_rng(seed ^ 0x7eb08eda39c9cb72ull, bag, 0, 0);
}

// Partial Fisher-Yates written plainly: the first `take` of `items`, sorted.
Rows naive_draw(backend::Pcg128 rng, Rows items, std::uint64_t take) {
  for (std::uint64_t i = 0; i < take; ++i) {
    // Requires take <= items.size(), so size - i is never zero; every caller clamps take with
    // std::min.
    const std::uint64_t j = i + rng.next_u64() % (items.size() - i);
    std::swap(items[i], items[j]);
  }
  items.resize(take);
  // Sorting makes the result depend only on which rows were picked, matching the ascending rows
  // the real draws return.
  std::sort(items.begin(), items.end());
  return items;
}

Rows iota_rows(std::uint32_t n) {
  Rows r(n);
  for (std::uint32_t i = 0; i < n; ++i) r[i] = i;
  return r;
}

// Each of the 50 draws must equal splitmix64 of seed, purpose constant, bag term and draw-index
// term XORed together, reduced mod n; 50 draws from 37 rows is allowed because draws repeat.
TEST(BootstrapRows, HashesEveryDrawFromSeedBagAndIndex) {
  for (const std::uint64_t seed : {0ull, 7ull, 0xdeadbeefcafef00dull}) {
    for (const std::uint32_t bag : {0u, 1u, 65535u}) {
      const std::uint64_t n = 37;
      auto got = bootstrap_rows(seed, bag, n, 50);
      ASSERT_TRUE(IsOk(got));
      ASSERT_EQ(got->size(), 50u);
      for (std::uint64_t i = 0; i < 50; ++i) {
        const std::uint64_t key = util::splitmix64(seed ^ 0x7eb08eda39c9cb72ull ^ (bag * 0x9e3779b97f4a7c15ull) ^
                                                   (i * 0x94d049bb133111ebull));
        EXPECT_EQ((*got)[i], key % n) << seed << " " << bag << " " << i;
      }
    }
  }
}

TEST(BootstrapRows, RepeatsRowsAndDependsOnTheBag) {
  auto bag0 = bootstrap_rows(3, 0, 200, 200);
  auto again = bootstrap_rows(3, 0, 200, 200);
  auto bag1 = bootstrap_rows(3, 1, 200, 200);
  ASSERT_TRUE(IsOk(bag0));
  ASSERT_TRUE(IsOk(again));
  ASSERT_TRUE(IsOk(bag1));
  EXPECT_EQ(*bag0, *again);
  EXPECT_NE(*bag0, *bag1);
  // Fewer than 200 distinct values among 200 draws shows rows repeat, as drawing with replacement
  // should.
  EXPECT_LT(std::set<std::uint32_t>(bag0->begin(), bag0->end()).size(), 200u);

  // Zero rows yields an empty draw rather than an error, even when 10 draws are requested.
  auto none = bootstrap_rows(3, 0, 0, 10);
  ASSERT_TRUE(IsOk(none));
  EXPECT_TRUE(none->empty());

  // Refused before anything is reserved.
  auto huge = bootstrap_rows(3, 0, 10, (std::uint64_t{1} << 32) + 1);
  // 2^32 + 1 draws exceeds what u32 row indices can count.
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().display(), "invalid input: bootstrap supports at most u32::MAX sampled rows");
}

TEST(Subagging, PlainDrawFollowsItsStream) {
  // The stream is the one nr_rng derives for purpose 2, index 0.
  backend::Pcg128 a = plain_stream(99, 4);
  backend::Pcg128 b = backend::nr_rng(99, 4, backend::kPurposeSubagging, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a.next_u64(), b.next_u64());

  for (const std::uint32_t n : {1u, 2u, 10u, 1000u}) {
    // m = n + 5 checks that requests above the row count are clamped to n.
    for (const std::uint64_t m : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{n / 2}, std::uint64_t{n},
                                  std::uint64_t{n} + 5}) {
      for (const std::uint32_t bag : {0u, 3u}) {
        auto got = subagging_rows_dispatch(99, bag, n, std::nullopt, m);
        ASSERT_TRUE(IsOk(got));
        EXPECT_EQ(*got, naive_draw(plain_stream(99, bag), iota_rows(n), std::min<std::uint64_t>(m, n)))
            << n << " rows, m " << m << ", bag " << bag;
      }
    }
  }
  // m >= n keeps every row whatever the stream; m = 0 keeps none.
  EXPECT_EQ(*subagging_rows_dispatch(5, 0, 6, std::nullopt, 6), iota_rows(6));
  EXPECT_TRUE(subagging_rows_dispatch(5, 0, 6, std::nullopt, 0)->empty());
  EXPECT_TRUE(subagging_rows_dispatch(5, 0, 0, std::nullopt, 3)->empty());
  // Different bags must give different draws of 50 from 100 rows.
  EXPECT_NE(*subagging_rows_dispatch(5, 0, 100, std::nullopt, 50), *subagging_rows_dispatch(5, 1, 100, std::nullopt, 50));
}

TEST(Subagging, ApportionmentByLargestRemainder) {
  struct Case {
    std::vector<std::uint64_t> sizes;
    std::uint64_t m;
    std::vector<std::uint64_t> want;
  };
  const Case cases[] = {
      {{7, 3}, 5, {4, 1}},           // shares 3.5 and 1.5: the tie goes to the earlier stratum
      {{3, 7}, 5, {2, 3}},           // the same tie in the other order
      {{1, 1, 8}, 9, {1, 1, 7}},     // shares 0.9, 0.9, 7.2
      {{2, 3}, 3, {1, 2}},           // shares 1.2, 1.8: the larger remainder wins
      {{4, 6}, 0, {0, 0}},
      {{4, 6}, 25, {4, 6}},          // m is capped at the total
      {{5}, 3, {3}},
      {{}, 4, {}},
      {{0, 5}, 2, {0, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stratified_apportionment(c.sizes, c.m), c.want) << "m " << c.m;
  }

  // Randomised property check over sizes 0..19 and up to six strata.
  std::mt19937_64 gen(5);
  for (int t = 0; t < 200; ++t) {
    std::vector<std::uint64_t> sizes(1 + gen() % 6);
    std::uint64_t total = 0;
    for (auto& s : sizes) total += (s = gen() % 20);
    // m runs up to total + 4, so the cap at the total is exercised.
    const std::uint64_t m = gen() % (total + 5);
    const auto counts = stratified_apportionment(sizes, m);
    std::uint64_t sum = 0;
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      // The exact share is size × min(m, total) / total; a zero total makes every share 0 and
      // avoids dividing by zero.
      const double share = total ? static_cast<double>(sizes[s]) * static_cast<double>(std::min(m, total)) /
                                       static_cast<double>(total)
                                 : 0.0;
      EXPECT_LE(counts[s], sizes[s]);
      // Largest-remainder rounding keeps each count within one unit of its exact share.
      EXPECT_LT(std::abs(static_cast<double>(counts[s]) - share), 1.0);
      sum += counts[s];
    }
    EXPECT_EQ(sum, std::min(m, total));
  }
}

TEST(Subagging, StratifiedDrawTakesEachStratumsShareFromItsOwnStream) {
  std::mt19937 gen(17);
  for (const std::uint32_t n : {10u, 57u, 400u}) {
    std::vector<std::uint32_t> strata(n);
    // Stratum values are sparse and unordered, so the draw has to group rows by value, not by
    // position.
    for (auto& s : strata) s = std::vector<std::uint32_t>{9, 2, 40000, 7}[gen() % 4];
    for (const std::uint64_t m : {std::uint64_t{1}, std::uint64_t{n / 3}, std::uint64_t{n}}) {
      const std::uint64_t seed = 1234;
      const std::uint32_t bag = 6;
      auto got = subagging_rows_dispatch(seed, bag, n, Strata(strata), m);
      ASSERT_TRUE(IsOk(got));

      // Naive: strata ascending, rows ascending inside, counts apportioned,
      // each stratum shuffled by the stream (bag, purpose 4, stratum).
      std::map<std::uint32_t, Rows> by_stratum;
      // std::map keeps strata in ascending value order, the order the apportionment counts follow.
      for (std::uint32_t r = 0; r < n; ++r) by_stratum[strata[r]].push_back(r);
      std::vector<std::uint64_t> sizes;
      for (const auto& [s, rows] : by_stratum) sizes.push_back(rows.size());
      const auto counts = stratified_apportionment(sizes, m);
      Rows want;
      std::size_t k = 0;
      for (const auto& [s, rows] : by_stratum) {
        // Each stratum has its own stream: purpose 4, with the stratum value itself as the index.
        const Rows part = naive_draw(backend::nr_rng(seed, bag, 4, s), rows, counts[k++]);
        want.insert(want.end(), part.begin(), part.end());
      }
      std::sort(want.begin(), want.end());
      EXPECT_EQ(*got, want) << n << " rows, m " << m;
    }
  }

  // Ten rows, stratum 2 holding three and stratum 9 seven: shares 1.5 and
  // 3.5, the leftover unit to the smaller stratum value.
  const std::vector<std::uint32_t> strata = {9, 2, 9, 9, 2, 9, 9, 2, 9, 9};
  // Sizes are 3 for stratum 2 and 7 for stratum 9; with m = 5 the shares are 1.5 and 3.5, the
  // floors 1 and 3, and the tied leftover unit takes stratum 2 to 2.
  auto got = subagging_rows_dispatch(8, 0, 10, Strata(strata), 5);
  ASSERT_TRUE(IsOk(got));
  std::size_t in_two = 0;
  for (const std::uint32_t r : *got) in_two += strata[r] == 2;
  EXPECT_EQ(got->size(), 5u);
  EXPECT_EQ(in_two, 2u);

  // Ten strata against eleven rows must be refused.
  auto short_strata = subagging_rows_dispatch(8, 0, 11, Strata(strata), 5);
  ASSERT_FALSE(short_strata.ok());
  EXPECT_EQ(short_strata.error().display(), "shape mismatch: stratified subagging strata len 10 != n_rows 11");
}

// Rows of the groups listed, ascending.
Rows rows_of_groups(const std::vector<std::uint32_t>& ids, const std::set<std::uint32_t>& chosen) {
  Rows out;
  // Scans every row in order, so the output is ascending and holds every row of each chosen group.
  for (std::uint32_t r = 0; r < ids.size(); ++r) {
    if (chosen.count(ids[r])) out.push_back(r);
  }
  return out;
}

TEST(GroupSubagging, DrawsWholeGroups) {
  // 100 rows in 10 interleaved groups with scattered ids.
  std::vector<std::uint32_t> ids(100);
  // Since 7 is coprime to 10, (r * 7) % 10 hits each residue once per ten rows, giving ten groups
  // of ten interleaved rows, e.g. row 1 → 7003, row 10 → 3.
  for (std::uint32_t r = 0; r < 100; ++r) ids[r] = ((r * 7) % 10) * 1000 + 3;
  // Each pair is a requested row count and the expected group count, round(m × 10 / 100) capped at
  // 10 and never below 1: 34 → 3.4 → 3, 35 → 3.5 → 4, 0 and 1 → 1, 1000 → 10.
  for (const auto& [m, want_groups] : std::vector<std::pair<std::uint64_t, std::size_t>>{
           {50, 5}, {1, 1}, {0, 1}, {100, 10}, {1000, 10}, {34, 3}, {35, 4}}) {
    auto got = group_subagging_rows(21, 2, ids, std::nullopt, m);
    ASSERT_TRUE(IsOk(got));
    const std::set<std::uint32_t> chosen = [&] {
      std::set<std::uint32_t> s;
      for (const std::uint32_t r : *got) s.insert(ids[r]);
      return s;
    }();
    EXPECT_EQ(chosen.size(), want_groups) << "m " << m;
    // The result must be every row of the chosen groups, not a subset of them.
    EXPECT_EQ(*got, rows_of_groups(ids, chosen)) << "m " << m;
  }
  // No rows means no groups and an empty result.
  EXPECT_TRUE(group_subagging_rows(21, 2, {}, std::nullopt, 5)->empty());
}

TEST(GroupSubagging, NumbersGroupsByFirstAppearanceAndStratifiesByMajority) {
  // Groups in first-appearance order: id 50 (number 0), 7 (1), 12 (2), 3 (3), 9 (4), 60 (5).
  const std::vector<std::uint32_t> ids = {50, 7, 50, 12, 7, 3, 12, 3, 9, 9, 60, 60, 3, 50};
  // Majorities: 50 -> stratum 1 (2 of 3), 7 -> tie 4/1 goes to 1, 12 -> 0,
  // 3 -> 4 (2 of 3), 9 -> tie 0/4 goes to 0, 60 -> 4.
  const std::vector<std::uint32_t> strata = {1, 4, 1, 0, 1, 4, 0, 4, 0, 4, 4, 4, 1, 0};
  const std::vector<std::uint32_t> group_ids = {50, 7, 12, 3, 9, 60};
  // Each group's majority stratum in numbering order; both ties (group 7 with strata 4/1, group 9
  // with 0/4) go to the smaller value.
  const std::vector<std::uint32_t> group_strata = {1, 1, 0, 4, 0, 4};
  for (const std::uint32_t bag : {0u, 1u, 2u, 3u}) {
    for (const std::uint64_t m : {std::uint64_t{5}, std::uint64_t{9}}) {
      // 5 × 6 / 14 ≈ 2.14 → 2 and 9 × 6 / 14 ≈ 3.86 → 4.
      const std::uint64_t g = m == 5 ? 2 : 4;  // round(m * 6 / 14)
      auto got = group_subagging_rows(77, bag, ids, Strata(strata), m);
      // Oracle: drawing g of the six group numbers, using the group strata, must choose the same
      // groups as the row-level grouped draw with the same seed and bag.
      auto numbers = subagging_rows_dispatch(77, bag, 6, Strata(group_strata), g);
      ASSERT_TRUE(IsOk(got));
      ASSERT_TRUE(IsOk(numbers));
      std::set<std::uint32_t> chosen;
      for (const std::uint32_t k : *numbers) chosen.insert(group_ids[k]);
      EXPECT_EQ(*got, rows_of_groups(ids, chosen)) << "bag " << bag << " m " << m;

      // The same match must hold without strata, against the plain draw over group numbers.
      auto plain = group_subagging_rows(77, bag, ids, std::nullopt, m);
      auto plain_numbers = subagging_rows_dispatch(77, bag, 6, std::nullopt, g);
      std::set<std::uint32_t> plain_chosen;
      for (const std::uint32_t k : *plain_numbers) plain_chosen.insert(group_ids[k]);
      EXPECT_EQ(*plain, rows_of_groups(ids, plain_chosen));
    }
  }

  const std::vector<std::uint32_t> three = {0, 1, 0};
  // Strata are checked against the row-level ids (14 entries), not the six groups.
  auto bad = group_subagging_rows(1, 0, ids, Strata(three), 4);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "shape mismatch: bag strata len 3 != groups len 14");
}

// One scenario: weighted sets spec.weights, rows and holdout are the bag's entries and their
// flags, fixed is the dataset-level fixed holdout, grouped sets spec.bag_groups, want_* give the
// expected state afterwards, and an empty error means success is expected.
struct MassCase {
  std::string name;
  bool weighted = true;
  Rows rows;
  std::optional<std::vector<bool>> holdout;
  std::optional<std::vector<bool>> fixed;
  bool grouped = false;
  Rows want_rows;
  std::optional<std::vector<bool>> want_holdout;
  std::string error;
};

TEST(BagTrainingMass, RescuesTheFirstEligibleRowWithItsGroup) {
  // Positive weight on rows 2, 4 and 5; groups {0,1}, {2,3,4}, {5,6,7}.
  const std::vector<float> weights = {0, 0, 1, 0, 1, 1, 0, 0};
  const std::vector<std::uint32_t> groups = {0, 0, 1, 1, 1, 2, 2, 2};
  using Flags = std::vector<bool>;
  // The cases show the expected rules: nothing changes without weights or when a non-held-out
  // entry carries weight; otherwise the first positive-weight row not under fixed holdout joins as
  // training, with its whole group when grouped (2 then 4); members already present turn to
  // training; fixed-holdout rows never join; holdout flags are resized to the new row count, with
  // added entries false.
  const MassCase cases[] = {
      {"no caller weights", false, {0, 1}, Flags{true, true}, {}, false, {0, 1}, Flags{true, true}, ""},
      {"training mass present", true, {0, 5}, Flags{false, false}, {}, false, {0, 5}, Flags{false, false}, ""},
      {"validation entries carry no training mass", true, {5}, Flags{true}, {}, false, {5, 2}, Flags{true, false}, ""},
      {"rescue row joins alone", true, {0, 1}, {}, {}, false, {0, 1, 2}, {}, ""},
      {"whole group joins, held-out member turns to training", true, {0, 1, 3}, Flags{false, true, true}, {}, true,
       {0, 1, 3, 2, 4}, Flags{false, true, false, false, false}, ""},
      {"fixed holdout rows never join", true, {0, 1, 3}, Flags{false, false, true}, Flags{0, 0, 1, 0, 0, 0, 0, 0},
       true, {0, 1, 3, 4}, Flags{false, false, false, false}, ""},
      {"no eligible row", true, {0, 1}, Flags{false, false}, Flags{0, 0, 1, 0, 1, 1, 0, 0}, true, {0, 1},
       Flags{false, false}, "invalid input: bag has no eligible positive training mass"},
      {"joining row reads training past a long holdout", true, {0}, Flags{false, true}, {}, false, {0, 2},
       Flags{false, false}, ""},
      {"joining row reads training past a short holdout", true, {0, 1, 6}, Flags{true}, {}, false, {0, 1, 6, 2},
       Flags{true, false, false, false}, ""},
  };
  for (const MassCase& c : cases) {
    FitSpec spec(loss::Loss::squared_error());
    if (c.weighted) spec.weights = std::span<const float>(weights);
    // The fixed flags are copied into a plain bool array because std::vector<bool> offers no
    // contiguous bools a span can view.
    std::unique_ptr<bool[]> fixed;
    if (c.fixed) {
      fixed.reset(new bool[c.fixed->size()]);
      std::copy(c.fixed->begin(), c.fixed->end(), fixed.get());
      spec.fixed_holdout = std::span<const bool>(fixed.get(), c.fixed->size());
    }
    if (c.grouped) spec.bag_groups = std::span<const std::uint32_t>(groups);
    Rows rows = c.rows;
    std::optional<HoldoutMask> holdout;
    if (c.holdout) {
      // Starts from an all-false mask of the case's own length, which may differ from the row
      // count, then sets the listed flags.
      holdout = *HoldoutMask::all_false(c.holdout->size(), "test");
      for (std::size_t i = 0; i < c.holdout->size(); ++i) {
        if ((*c.holdout)[i]) holdout->set(i);
      }
    }
    const Status st = ensure_bag_training_mass(rows, holdout, spec);
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().display();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().display(), c.error);
    }
    // Rows are checked in the error case too, where they must be left unchanged.
    EXPECT_EQ(rows, c.want_rows) << c.name;
    ASSERT_EQ(holdout.has_value(), c.want_holdout.has_value()) << c.name;
    if (holdout) {
      EXPECT_EQ(Flags(holdout->flags().begin(), holdout->flags().end()), *c.want_holdout) << c.name;
    }
  }
}

}  // namespace
}  // namespace norva::engine::boost
