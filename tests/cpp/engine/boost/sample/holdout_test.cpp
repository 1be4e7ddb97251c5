/*
 * Tests the validation holdout. holdout_mask marks rows within each stratum of at least two rows:
 * it takes ceil(fraction × size) rows with the lowest splitmix64 keys of seed and row index, kept
 * between one and size minus one. es_strata_for_loss supplies strata for logistic, Poisson and
 * Tweedie losses. split_rows_by_mask and carve_validation_rows_stratified turn a mask or a
 * fraction into a RowSplit. ensure_validation_mass then drops, returns or refuses a side without
 * positive weight. bootstrap_holdout_mask ranks the distinct rows of a drawn bag the same way, and
 * gather_strata looks up strata for a row list.
 */
#include "core/engine/boost/sample/holdout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/util/mix.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::engine::boost {
namespace {

// Used as a target to test strata and as a weight to test the mass guard.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using Strata = std::optional<std::span<const std::uint32_t>>;

// Copies the mask's flags into a vector<bool> so whole masks compare with EXPECT_EQ.
std::vector<bool> flags(const HoldoutMask& m) { return {m.flags().begin(), m.flags().end()}; }

// Number of held-out rows.
std::size_t count(const HoldoutMask& m) { return static_cast<std::size_t>(std::ranges::count(m.flags(), true)); }

// The holdout written out plainly: per group, every (key, index) pair sorted,
// the first k marked.
std::vector<bool> naive_holdout(std::size_t n, float fraction, std::uint64_t seed,
                                const std::vector<std::uint32_t>* strata) {
  // Every row key derives from this one base, so a row's key does not depend on which stratum it
  // lands in.
  const std::uint64_t base = seed ^ 0xba1a82d6040c1381ull;
  std::map<std::uint32_t, std::vector<std::uint32_t>> groups;
  // Without strata every row falls in group 0.
  for (std::uint32_t i = 0; i < n; ++i) groups[strata ? (*strata)[i] : 0].push_back(i);
  std::vector<bool> out(n, false);
  for (const auto& [stratum, rows] : groups) {
    const std::size_t h = rows.size();
    // A stratum of one row holds nothing out.
    if (h < 2) continue;
    auto k = static_cast<std::size_t>(std::ceil(static_cast<double>(h) * static_cast<double>(fraction)));
    // At least one row is held out and at least one is left to train: 2 rows at 0.99 give
    // ceil(1.98) = 2, capped to 1.
    k = k == 0 ? 1 : std::min(k, h - 1);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
    // Keys use the row index itself, and sorting the pairs ranks by key with ties broken by index.
    for (const std::uint32_t r : rows) keyed.emplace_back(util::splitmix64(base ^ (r * 0x94d049bb133111ebull)), r);
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < k; ++i) out[keyed[i].second] = true;
  }
  return out;
}

TEST(HoldoutMask, ValidationCounts) {
  struct Case {
    std::uint32_t n;
    float fraction;
    std::size_t want;
  };
  // f32 fractions widen slightly above their decimal value, and the product rounds up.
  const Case cases[] = {{10, 0.2f, 3}, {10, 0.5f, 5}, {10, 0.1f, 2}, {10, 0.99f, 9},
                        {2, 0.01f, 1}, {2, 0.99f, 1}, {3, 0.0001f, 1}, {1000, 0.25f, 250}};
  // For example, 0.2f widens to just over 0.2, so 10 rows give ceil(2.00000003) = 3, and 10 rows
  // at 0.99 give 10, capped to 9.
  for (const Case& c : cases) {
    auto m = holdout_mask(c.n, c.fraction, 7, std::nullopt);
    ASSERT_TRUE(m.ok()) << m.error().display();
    ASSERT_TRUE(m->has_value());
    EXPECT_EQ((*m)->size(), c.n);
    EXPECT_EQ(count(**m), c.want) << c.n << " rows at " << c.fraction;
  }
}

TEST(HoldoutMask, MatchesPlainRanking) {
  std::mt19937 gen(11);
  // Sizes run from the two-row minimum up to 5000.
  for (const std::uint32_t n : {2u, 3u, 17u, 200u, 5000u}) {
    for (const float fraction : {0.1f, 0.3f, 0.75f}) {
      for (const std::uint64_t seed : {0ull, 42ull, 0xffffffffffffffffull}) {
        auto plain = holdout_mask(n, fraction, seed, std::nullopt);
        ASSERT_TRUE(IsOk(plain));
        EXPECT_EQ(flags(**plain), naive_holdout(n, fraction, seed, nullptr)) << n << " " << fraction << " " << seed;

        // Three strata plus one singleton stratum.
        std::vector<std::uint32_t> strata(n);
        for (auto& s : strata) s = gen() % 3;
        // The last row, alone in stratum 99, must stay in training; with n = 2 both rows are
        // singletons and nothing is held out.
        strata[n - 1] = 99;
        auto stratified = holdout_mask(n, fraction, seed, Strata(strata));
        ASSERT_TRUE(IsOk(stratified));
        EXPECT_EQ(flags(**stratified), naive_holdout(n, fraction, seed, &strata));
        EXPECT_FALSE((**stratified)[n - 1]);
      }
    }
  }
}

TEST(HoldoutMask, SingleStratumIsTheUnstratifiedMask) {
  // A logistic fit whose targets are all 0 has one stratum.
  const std::vector<float> y(40, 0.0f);
  auto strata = es_strata_for_loss(loss::LossId::Logistic, y);
  ASSERT_TRUE(IsOk(strata));
  ASSERT_TRUE(strata->has_value());
  auto with = holdout_mask(40, 0.2f, 5, Strata(**strata));
  auto without = holdout_mask(40, 0.2f, 5, std::nullopt);
  ASSERT_TRUE(IsOk(with));
  ASSERT_TRUE(IsOk(without));
  // Because keys depend only on seed and row index, one stratum covering all rows ranks exactly as
  // no strata.
  EXPECT_EQ(**with, **without);
}

// Five strata of one row each leave every group below two rows.
TEST(HoldoutMask, SingletonStrataHoldNothingOut) {
  const std::vector<std::uint32_t> strata = {0, 1, 2, 3, 4};
  auto m = holdout_mask(5, 0.5f, 1, Strata(strata));
  ASSERT_TRUE(IsOk(m));
  ASSERT_TRUE(m->has_value());
  EXPECT_FALSE((*m)->any());
}

TEST(HoldoutMask, Failures) {
  const std::vector<std::uint32_t> short_strata = {0, 1};
  // Unset fraction: nothing else is looked at.
  auto unset = holdout_mask(0, std::nullopt, 1, Strata(short_strata));
  ASSERT_TRUE(IsOk(unset));
  EXPECT_FALSE(unset->has_value());

  // With a fraction set, a single row is refused as a config error.
  auto one_row = holdout_mask(1, 0.5f, 1, std::nullopt);
  ASSERT_FALSE(one_row.ok());
  EXPECT_EQ(one_row.error().display(), "invalid config: validation_fraction requires at least two rows");

  // Strata must have one entry per row; here 2 entries meet 3 rows.
  auto bad_len = holdout_mask(3, 0.5f, 1, Strata(short_strata));
  ASSERT_FALSE(bad_len.ok());
  EXPECT_EQ(bad_len.error().display(), "shape mismatch: holdout strata len 2 != n_rows 3");
}

TEST(EsStrata, ByLoss) {
  const std::vector<float> y = {0.0f, 0.25f, 0.5f, 1.0f, 3.0f, -1.0f, kNaN, -0.0f};
  struct Case {
    loss::LossId loss;
    std::optional<std::vector<std::uint32_t>> want;
  };
  // In these cases logistic puts 0.5 and above in stratum 1 but not 0.25, Poisson and Tweedie put
  // every positive target there, and -1, NaN and -0 land in stratum 0; the other losses get no
  // strata.
  const Case cases[] = {
      {loss::LossId::SquaredError, std::nullopt},
      {loss::LossId::Gamma, std::nullopt},
      {loss::LossId::Softmax, std::nullopt},
      {loss::LossId::Logistic, std::vector<std::uint32_t>{0, 0, 1, 1, 1, 0, 0, 0}},
      {loss::LossId::Poisson, std::vector<std::uint32_t>{0, 1, 1, 1, 1, 0, 0, 0}},
      {loss::LossId::Tweedie, std::vector<std::uint32_t>{0, 1, 1, 1, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto got = es_strata_for_loss(c.loss, y);
    ASSERT_TRUE(IsOk(got));
    EXPECT_EQ(*got, c.want) << static_cast<int>(c.loss);
  }
}

TEST(RowSplit, ByFixedMask) {
  const bool mask[] = {false, true, false, true, false};
  // True flags become validation rows, and both lists keep row order.
  auto split = split_rows_by_mask(5, mask);
  ASSERT_TRUE(IsOk(split));
  EXPECT_EQ(split->train, (std::vector<std::uint32_t>{0, 2, 4}));
  EXPECT_EQ(split->validation, (std::vector<std::uint32_t>{1, 3}));

  // All false: no validation set, even though a fraction may be configured.
  const bool none[] = {false, false, false};
  auto no_val = split_rows_by_mask(3, none);
  ASSERT_TRUE(IsOk(no_val));
  EXPECT_EQ(no_val->train, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_FALSE(no_val->validation.has_value());

  // A mask length that differs from n_rows is a shape error.
  auto bad = split_rows_by_mask(4, none);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "shape mismatch: fixed_holdout len 3 != n_rows 4");
}

TEST(RowSplit, CarvedShare) {
  auto unset = carve_validation_rows_stratified(4, std::nullopt, 3, std::nullopt);
  ASSERT_TRUE(IsOk(unset));
  EXPECT_EQ(unset->train, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_FALSE(unset->validation.has_value());

  // Carving follows holdout_mask: 10 rows at 0.2f hold out 3, each flagged in the matching mask.
  auto carved = carve_validation_rows_stratified(10, 0.2f, 3, std::nullopt);
  auto mask = holdout_mask(10, 0.2f, 3, std::nullopt);
  ASSERT_TRUE(IsOk(carved));
  ASSERT_TRUE(IsOk(mask));
  ASSERT_TRUE(carved->validation.has_value());
  EXPECT_EQ(carved->validation->size(), 3u);
  EXPECT_EQ(carved->train.size(), 7u);
  for (const std::uint32_t r : *carved->validation) EXPECT_TRUE((**mask)[r]);
  EXPECT_TRUE(std::ranges::is_sorted(carved->train));
  EXPECT_TRUE(std::ranges::is_sorted(*carved->validation));

  // Every stratum a singleton: an empty validation list, which the mass
  // guard then drops.
  const std::vector<std::uint32_t> strata = {5, 6, 7};
  auto empty = carve_validation_rows_stratified(3, 0.5f, 3, Strata(strata));
  ASSERT_TRUE(IsOk(empty));
  ASSERT_TRUE(empty->validation.has_value());
  EXPECT_TRUE(empty->validation->empty());
  const std::vector<float> w(3, 1.0f);
  // An empty validation list has no positive weight, so it is removed and all three rows stay in
  // training.
  ASSERT_TRUE(IsOk(ensure_validation_mass(*empty, w, false)));
  EXPECT_FALSE(empty->validation.has_value());
  EXPECT_EQ(empty->train.size(), 3u);
}

// A validation side with no positive weight is dropped. A training side without positive weight
// takes the validation rows back in row order, unless the split came from a fixed mask, which is
// an error. NaN weights and rows past the weight list count as no weight.
TEST(RowSplit, ValidationMassGuard) {
  using Rows = std::vector<std::uint32_t>;
  struct Case {
    const char* what;
    std::vector<float> weights;
    bool fixed;
    Rows want_train;
    std::optional<Rows> want_validation;
    std::string want_error;
  };
  // Starting split: train {0, 2, 4}, validation {1, 3}.
  const Case cases[] = {
      {"both sides weighted", {1, 1, 1, 1, 1}, false, {0, 2, 4}, Rows{1, 3}, ""},
      {"validation without weight is dropped", {1, 0, 1, 0, 1}, true, {0, 2, 4}, std::nullopt, ""},
      {"NaN is not positive weight", {1, kNaN, 1, 0, 1}, false, {0, 2, 4}, std::nullopt, ""},
      {"carved share returns to training", {0, 1, 0, 1, 0}, false, {0, 1, 2, 3, 4}, std::nullopt, ""},
      {"fixed mask refuses", {0, 1, 0, 1, 0}, true, {}, std::nullopt,
       "invalid input: training partition has no positive sample weight"},
      {"rows past the weights have none", {0, 1, 0, 1}, false, {0, 1, 2, 3, 4}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // A fresh split each case, since ensure_validation_mass edits it in place.
    RowSplit split{{0, 2, 4}, Rows{1, 3}};
    const Status st = ensure_validation_mass(split, c.weights, c.fixed);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_EQ(st.error().display(), c.want_error);
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.what << ": " << st.error().display();
    EXPECT_EQ(split.train, c.want_train) << c.what;
    EXPECT_EQ(split.validation, c.want_validation) << c.what;
  }
}

// Bootstrap rows are drawn with repeats. The expected mask is the plain ranking over the sorted
// distinct rows, indexed by position in that list under a per-bag seed. Each distinct row takes
// its stratum from the full strata array.
TEST(BootstrapHoldout, MatchesRankingOfTheDistinctRows) {
  std::mt19937 gen(3);
  const std::uint32_t n_fit = 300;
  std::vector<std::uint32_t> strata(n_fit);
  for (auto& s : strata) s = gen() % 2;
  for (const std::uint32_t bag : {0u, 1u, 9u}) {
    std::vector<std::uint32_t> rows(n_fit);
    for (auto& r : rows) r = gen() % n_fit;
    std::vector<std::uint32_t> distinct = rows;
    std::ranges::sort(distinct);
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<std::uint32_t> distinct_strata;
    for (const std::uint32_t r : distinct) distinct_strata.push_back(strata[r]);
    const std::uint64_t seed = 1234;
    // The per-bag seed mixes the seed with the bag number through splitmix64, so the expected mask
    // changes with the bag.
    const std::uint64_t bag_seed = util::splitmix64(seed ^ 0x7eb08eda39c9cb72ull ^ (bag * 0x9e3779b97f4a7c15ull));

    for (const bool stratified : {false, true}) {
      const std::vector<bool> by_pos =
          naive_holdout(distinct.size(), 0.3f, bag_seed, stratified ? &distinct_strata : nullptr);
      auto got = bootstrap_holdout_mask(rows, 0.3f, seed, bag, stratified ? Strata(strata) : std::nullopt);
      ASSERT_TRUE(got.ok()) << got.error().display();
      ASSERT_TRUE(got->has_value());
      ASSERT_EQ((*got)->size(), rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        // Position of this entry's row in the sorted distinct list.
        const auto pos = std::ranges::lower_bound(distinct, rows[i]) - distinct.begin();
        // Every copy of a drawn row falls on the side of its position.
        EXPECT_EQ((**got)[i], by_pos[static_cast<std::size_t>(pos)]) << "bag " << bag << " entry " << i;
      }
    }
  }
}

TEST(BootstrapHoldout, EdgeCases) {
  const std::vector<std::uint32_t> one_row = {4, 4, 4};
  // Three copies of one row give one distinct row, too few to split, so there is no mask and no
  // error.
  auto single = bootstrap_holdout_mask(one_row, 0.5f, 1, 0, std::nullopt);
  ASSERT_TRUE(IsOk(single));
  EXPECT_FALSE(single->has_value());

  const std::vector<std::uint32_t> rows = {2, 0, 2, 1};
  // An unset fraction gives no mask.
  auto unset = bootstrap_holdout_mask(rows, std::nullopt, 1, 0, std::nullopt);
  ASSERT_TRUE(IsOk(unset));
  EXPECT_FALSE(unset->has_value());

  const std::vector<std::uint32_t> short_strata = {0, 1};
  // Row 2 lies past a two-entry strata array.
  auto escaped = bootstrap_holdout_mask(rows, 0.5f, 1, 0, Strata(short_strata));
  ASSERT_FALSE(escaped.ok());
  EXPECT_EQ(escaped.error().display(), "internal bug: train_idx row escaped strata");
}

TEST(GatherStrata, InListOrder) {
  const std::vector<std::uint32_t> strata = {10, 11, 12};
  // Output follows the list order, repeats included.
  auto got = gather_strata(strata, std::vector<std::uint32_t>{2, 0, 2});
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(*got, (std::vector<std::uint32_t>{12, 10, 12}));
  auto bad = gather_strata(strata, std::vector<std::uint32_t>{0, 3});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "internal bug: train_idx row escaped strata");
}

}  // namespace
}  // namespace norva::engine::boost
