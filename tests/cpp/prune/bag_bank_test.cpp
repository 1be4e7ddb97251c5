/*
 * Tests the per-bag explanation banks of an outer-bag soup model. bag_bank explains one bag's tree
 * span, and bag_banks_for_keepset cuts each bag's bank down to a keep set. bag_raw_scores_for_rows
 * scores the listed rows once per bag, and bag_score_variance_for_rows gives each row's sample
 * variance over the bags. soup_bank_scores explains the same soup as a single model and serves as
 * the reference for the per-bag means. The remaining cases cover refusals and results that do not
 * depend on thread count.
 */
#include "core/prune/bag_bank.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "core/explain/driver.hpp"
#include "core/prune/prune_budget.hpp"
#include "core/scoring/score_banks_rows.hpp"
#include "tests/cpp/prune/bag_fixtures.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::prune {
namespace {

using explain::FeatureSet;
using testing::make_soup;
using testing::Soup;

// Lists every row index 0..n_rows-1 of the matrix, in order.
std::vector<std::uint32_t> all_rows(const data::BinnedMatrix& m) {
  std::vector<std::uint32_t> rows(m.n_rows);
  std::iota(rows.begin(), rows.end(), 0u);
  return rows;
}

// Wraps a mass vector as the optional span that the bank functions take.
std::optional<std::span<const float>> view(const std::vector<float>& mass) { return std::span<const float>(mass); }

const explain::RefMeasure kProduct = explain::RefMeasure::product_marginals(1.0f);

// Keeps only the success or error of a result, so calls with different value types fit one
// Status-returning signature.
template <class T>
Status status_of(Result<T> r) {
  if (r.ok()) return {};
  return std::move(r).error();
}

// The soup explained as one model, scored on every row.
std::vector<double> soup_bank_scores(const Soup& s) {
  // Dropping the partition, the bag intercepts and the membership makes the explainer treat the
  // soup as one model.
  engine::Model plain = s.model;
  plain.bag_partition.reset();
  plain.bag_f0.reset();
  plain.bag_membership.reset();
  auto bank = explain::explain_bank_with_mass(plain, s.rows, kProduct, pruning_cell_budget(), false, view(s.mass));
  EXPECT_TRUE(IsOk(bank));
  // Returning an empty vector on failure makes the caller's size check fail as well.
  if (!bank.ok()) return {};
  std::vector<double> out(s.rows.n_rows);
  // The one bank is scored over every row.
  const explain::TableBank* const banks[] = {&*bank};
  const std::vector<std::uint32_t> rows = all_rows(s.rows);
  EXPECT_TRUE(IsOk(scoring::score_banks_rows(banks, plain.schema.cat_encoders.encoders, s.rows, rows, out)));
  return out;
}

TEST(BagBanks, MeanOverBagsIsTheSoupBank) {
  const Soup s = make_soup(4);
  const std::vector<std::uint32_t> rows = all_rows(s.rows);
  NR_ASSERT_OK_AND_ASSIGN(const auto scores,
                          bag_raw_scores_for_rows(s.model, s.rows, kProduct, view(s.mass), std::nullopt, rows));
  ASSERT_EQ(scores.size(), 4u);
  const std::vector<double> want = soup_bank_scores(s);
  ASSERT_EQ(want.size(), rows.size());
  double spread = 0.0;
  // Each row's mean over the four bag scores must match the soup bank's score to a relative 1e-9.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    double mean = 0.0;
    for (const auto& bag : scores) mean += bag[r];
    mean /= 4.0;
    EXPECT_NEAR(mean, want[r], 1e-9 * (1.0 + std::fabs(want[r]))) << "row " << r;
    spread += std::fabs(scores[0][r] - scores[1][r]);
  }
  EXPECT_GT(spread, 0.0);  // the bags differ: the identity is not a trivial one
}

TEST(BagBanks, VarianceIsTheSampleVarianceOfTheBagScores) {
  const Soup s = make_soup(4, 5);
  const std::vector<std::uint32_t> rows = all_rows(s.rows);
  const std::vector<FeatureSet> keep = {FeatureSet{FeatureId{0}}, FeatureSet{FeatureId{0}, FeatureId{1}}};
  // Checked both on full bags and on bags cut to the keep set.
  for (const bool cut : {false, true}) {
    std::optional<std::span<const FeatureSet>> k;
    if (cut) k = std::span<const FeatureSet>(keep);
    NR_ASSERT_OK_AND_ASSIGN(const auto scores, bag_raw_scores_for_rows(s.model, s.rows, kProduct, view(s.mass), k, rows));
    NR_ASSERT_OK_AND_ASSIGN(const auto variance,
                            bag_score_variance_for_rows(s.model, s.rows, kProduct, view(s.mass), k, rows));
    ASSERT_EQ(variance.size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      double mean = 0.0;
      for (const auto& bag : scores) mean += bag[r];
      mean /= 4.0;
      double ss = 0.0;
      for (const auto& bag : scores) ss += (bag[r] - mean) * (bag[r] - mean);
      EXPECT_GE(variance[r], 0.0);
      // The variance divides by n - 1: with four bags, the summed squared deviations are divided
      // by 3.
      EXPECT_NEAR(variance[r], ss / 3.0, 1e-9 * (1.0 + ss)) << "row " << r << (cut ? " cut" : " full");
    }
  }
}

// Bags without trees: each bag's bank is its intercept alone.
Soup intercept_soup(std::vector<float> intercepts) {
  Soup s = make_soup(2);
  // With no trees and every bag span set to {0, 0}, each bag contributes only its bag_f0 entry.
  s.model.trees.clear();
  s.model.bag_partition = std::vector<engine::BagRange>(intercepts.size(), engine::BagRange{0, 0});
  s.model.bag_f0 = std::move(intercepts);
  return s;
}

TEST(BagBanks, BagNoiseOfInterceptOnlyBags) {
  // Row 5 is listed twice and still gets one entry per listing.
  const std::vector<std::uint32_t> rows = {0, 5, 5};
  struct Case {
    std::vector<float> intercepts;
    double want;
  };
  // Sample variances: {1, 3} has mean 2 and squared deviations 1 + 1 = 2, divided by 1. {2, 2}
  // gives 0. {1, 2, 6} has mean 3 and squared deviations 4 + 1 + 9 = 14, divided by 2, giving 7.
  for (const Case& c : {Case{{1.0f, 3.0f}, 2.0}, Case{{2.0f, 2.0f}, 0.0}, Case{{1.0f, 2.0f, 6.0f}, 7.0}}) {
    const Soup s = intercept_soup(c.intercepts);
    NR_ASSERT_OK_AND_ASSIGN(const auto v,
                            bag_score_variance_for_rows(s.model, s.rows, kProduct, std::nullopt, std::nullopt, rows));
    EXPECT_EQ(v, std::vector<double>(3, c.want)) << c.intercepts.size() << " bags";
    NR_ASSERT_OK_AND_ASSIGN(const auto scores,
                            bag_raw_scores_for_rows(s.model, s.rows, kProduct, std::nullopt, std::nullopt, rows));
    ASSERT_EQ(scores.size(), c.intercepts.size());
    for (std::size_t b = 0; b < scores.size(); ++b) {
      EXPECT_EQ(scores[b], std::vector<double>(3, c.intercepts[b]));
    }
  }
}

TEST(BagBanks, KeepSetsCutEveryBagByExactSupport) {
  const Soup s = make_soup(2, 7);
  // Bag 0's full bank, built on the soup's merged grids, is the reference for the cut.
  NR_ASSERT_OK_AND_ASSIGN(const auto merged, explain::MergedGrids::from_model(s.model));
  NR_ASSERT_OK_AND_ASSIGN(const auto whole, bag_bank(s.model, s.rows, kProduct, view(s.mass), merged, 0, false));
  const auto pair_table = std::find_if(whole.tables.begin(), whole.tables.end(),
                                       [](const explain::EffectTable& t) { return t.u.order() == 2; });
  ASSERT_NE(pair_table, whole.tables.end());
  const FeatureSet pair = pair_table->u;
  const std::vector<FeatureSet> keep = {pair, FeatureSet{FeatureId{7}}};  // {7} is nowhere: ignored
  NR_ASSERT_OK_AND_ASSIGN(const auto banks, bag_banks_for_keepset(s.model, s.rows, kProduct, view(s.mass), keep));
  ASSERT_EQ(banks.size(), 2u);
  ASSERT_EQ(banks[0].tables.size(), 1u);  // not the main effects of the pair
  // The kept pair's values and the intercept match bag 0's full bank, so the cut removes tables
  // without altering the ones it keeps.
  EXPECT_EQ(banks[0].tables[0].values, pair_table->values);
  EXPECT_EQ(banks[0].f0, whole.f0);
  // Bag 1 keeps no table other than the pair's.
  for (const auto& t : banks[1].tables) EXPECT_EQ(t.u, pair);
  for (const auto& bank : banks) EXPECT_TRUE(bank.factored.empty());

  // Nothing kept: each bank is its intercept, and so is every score.
  NR_ASSERT_OK_AND_ASSIGN(const auto empty, bag_banks_for_keepset(s.model, s.rows, kProduct, view(s.mass), {}));
  const std::vector<FeatureSet> none;
  NR_ASSERT_OK_AND_ASSIGN(const auto scores, bag_raw_scores_for_rows(s.model, s.rows, kProduct, view(s.mass),
                                                                     std::span<const FeatureSet>(none), {{1, 2}}));
  for (std::size_t b = 0; b < 2; ++b) {
    EXPECT_TRUE(empty[b].tables.empty());
    EXPECT_EQ(empty[b].f0, banks[b].f0);
    // Each bag's score is then its own intercept.
    EXPECT_EQ(scores[b], std::vector<double>(2, banks[b].f0));
  }
}

TEST(BagBanks, Refusals) {
  const Soup base = make_soup(2);
  const Soup corrected = make_soup(2, 3, true);
  const std::vector<std::uint32_t> rows = {0, 1};
  using Op = std::function<Status(const engine::Model&, const data::BinnedMatrix&)>;
  // The three per-bag operations wrapped as Status-returning calls, so that one case table can run
  // each of them against several models.
  const Op banks = [](const engine::Model& m, const data::BinnedMatrix& x) -> Status {
    return status_of(bag_banks_for_keepset(m, x, kProduct, std::nullopt, {}));
  };
  const Op raw = [&](const engine::Model& m, const data::BinnedMatrix& x) -> Status {
    return status_of(bag_raw_scores_for_rows(m, x, kProduct, std::nullopt, std::nullopt, rows));
  };
  const Op noise = [&](const engine::Model& m, const data::BinnedMatrix& x) -> Status {
    return status_of(bag_score_variance_for_rows(m, x, kProduct, std::nullopt, std::nullopt, rows));
  };
  // A model with no bag partition at all.
  engine::Model single = base.model;
  single.bag_partition.reset();
  engine::Model one_bag = base.model;
  // A partition cut down to a single bag.
  one_bag.bag_partition->resize(1);
  const std::string banks_partition =
      "invalid input: per-bag banks need the outer-bag soup's runtime bag partition (single fit or deserialized "
      "model?)";
  const std::string raw_partition =
      "invalid input: per-bag raw scores need the outer-bag soup's runtime bag partition (single fit or "
      "deserialized model?)";
  struct Case {
    const char* name;
    const Op& op;
    const engine::Model& model;
    ErrorKind kind;
    std::string text;  // empty: succeeds
  };
  // Noise accepts a corrected model, while banks and raw scores refuse it. With one bag, raw
  // scores pass, but noise, which needs at least two bags, is refused.
  const Case cases[] = {
      {"banks, no partition", banks, single, ErrorKind::InvalidInput, banks_partition},
      {"raw, no partition", raw, single, ErrorKind::InvalidInput, raw_partition},
      {"noise, no partition", noise, single, ErrorKind::InvalidInput,
       "invalid input: bag noise needs the outer-bag soup's runtime bag partition"},
      {"banks, correction", banks, corrected.model, ErrorKind::InvalidInput,
       "invalid input: per-bag banks cannot attribute a §G1 cell correction to a bag"},
      {"raw, correction", raw, corrected.model, ErrorKind::InvalidInput,
       "invalid input: per-bag raw scores cannot attribute a §G1 cell correction to a bag"},
      {"noise, correction", noise, corrected.model, ErrorKind::InvalidInput, ""},
      {"noise, one bag", noise, one_bag, ErrorKind::InvalidInput, "invalid input: bag noise needs at least two bags"},
      {"raw, one bag", raw, one_bag, ErrorKind::InvalidInput, ""},
  };
  for (const Case& c : cases) {
    const Status st = c.op(c.model, base.rows);
    if (c.text.empty()) {
      EXPECT_TRUE(IsOk(st)) << c.name;
    } else {
      EXPECT_TRUE(IsNrError(st, c.kind, c.text)) << c.name;
    }
  }

  // A listed row past the design, on the first bag.
  const std::vector<std::uint32_t> past = {0, base.rows.n_rows};
  // Row 300 equals the base design's row count, one past its last row.
  EXPECT_TRUE(IsNrError(bag_raw_scores_for_rows(base.model, base.rows, kProduct, std::nullopt, std::nullopt, past),
                        ErrorKind::InvalidInput, "invalid input: score_banks_rows row 300 escapes 300 rows"));

  // Spans that leave the soup's trees.
  NR_ASSERT_OK_AND_ASSIGN(const auto merged, explain::MergedGrids::from_model(base.model));
  // Bag index 2 is refused because the base has only two bag spans.
  EXPECT_TRUE(IsNrError(bag_bank(base.model, base.rows, kProduct, std::nullopt, merged, 2, false),
                        ErrorKind::Internal, "internal bug: bag 2 escapes 2 bag spans"));
  engine::Model bad_span = base.model;
  (*bad_span.bag_partition)[1] = {6, 9};
  // The span 6..9 reaches past the base's 8 trees.
  EXPECT_TRUE(IsNrError(bag_bank(bad_span, base.rows, kProduct, std::nullopt, merged, 1, false), ErrorKind::Internal,
                        "internal bug: bag span 6..9 escapes 8 trees"));
  (*bad_span.bag_partition)[1] = {5, 4};
  // The reversed span 5..4 is refused with the same message form.
  EXPECT_TRUE(IsNrError(bag_bank(bad_span, base.rows, kProduct, std::nullopt, merged, 1, false), ErrorKind::Internal,
                        "internal bug: bag span 5..4 escapes 8 trees"));
}

TEST(BagBanks, CorrectionStaysOutOfTheNoise) {
  // The correction is shared by every bag: the spread is that of the trees.
  const Soup with = make_soup(2, 3, true);
  ASSERT_TRUE(with.model.correction.has_value());
  Soup without = with;
  without.model.correction.reset();
  const std::vector<std::uint32_t> rows = all_rows(with.rows);
  // The variances with and without the correction must match exactly.
  NR_ASSERT_OK_AND_ASSIGN(const auto a,
                          bag_score_variance_for_rows(with.model, with.rows, kProduct, std::nullopt, std::nullopt, rows));
  NR_ASSERT_OK_AND_ASSIGN(const auto b, bag_score_variance_for_rows(without.model, without.rows, kProduct,
                                                                    std::nullopt, std::nullopt, rows));
  EXPECT_EQ(a, b);
}

TEST(BagBanks, SameResultsForAnyThreadCount) {
  const Soup s = make_soup(4, 11);
  const std::vector<std::uint32_t> rows = all_rows(s.rows);
  std::vector<std::vector<double>> first_scores;
  std::vector<double> first_noise;
  // The one-thread results are stored, and the two- and four-thread runs must equal them exactly,
  // not just within a tolerance.
  for (const int threads : {1, 2, 4}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      auto scores = bag_raw_scores_for_rows(s.model, s.rows, kProduct, view(s.mass), std::nullopt, rows);
      auto noise = bag_score_variance_for_rows(s.model, s.rows, kProduct, view(s.mass), std::nullopt, rows);
      ASSERT_TRUE(IsOk(scores));
      ASSERT_TRUE(IsOk(noise));
      if (threads == 1) {
        first_scores = *scores;
        first_noise = *noise;
      } else {
        EXPECT_EQ(*scores, first_scores) << threads << " threads";
        EXPECT_EQ(*noise, first_noise) << threads << " threads";
      }
    });
  }
}

}  // namespace
}  // namespace norva::prune
