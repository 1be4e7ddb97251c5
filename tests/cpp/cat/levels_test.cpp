/*
 * Tests the level helpers that turn a categorical column into statistics. categorical_row_terms
 * makes one (wy, w) term per row for the chosen target. collapse_rare_levels pools labels whose
 * summed term weight is below min_data into the rare label. intern_levels numbers levels in order
 * of first appearance, and categorical_base_from_terms divides the summed terms into the base
 * value. The pooling tests give every term zero wy, so only weights matter there, and the one-pass
 * pool_and_intern is checked against running pooling and then interning.
 */
#include "core/cat/levels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/cpp/cat/cat_test_util.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::cat {
namespace {

using namespace test;

TEST(CategoricalRowTerms, TermsPerTarget) {
  const Floats y = {2.0f, 3.0f, 2.5f};
  const Floats w = {0.5f, 1.0f, 2.0f};
  const Floats e = {2.0f, 1.0f, 0.5f};
  struct Case {
    const char* name;
    CatTarget target;
    std::vector<CatRowTerm> want;
  };
  // Mean gives (w·y, w·e), so row 0 is (0.5·2, 0.5·2) = (1, 1). Log mean gives (w·log y, w). Class
  // frequency puts w where y equals the class and 0 elsewhere, with weight w·e, so row 2 is (0,
  // 2·0.5) = (0, 1).
  const Case cases[] = {
      {"mean", CatTarget::mean(), {{1.0, 1.0}, {3.0, 1.0}, {5.0, 1.0}}},
      {"log mean ignores exposure",
       CatTarget::log_mean(),
       {{0.5 * std::log(2.0), 0.5}, {std::log(3.0), 1.0}, {2.0 * std::log(2.5), 2.0}}},
      // y = 2.5 is not class 2.
      {"class freq", CatTarget::class_freq(2), {{0.5, 1.0}, {0.0, 1.0}, {0.0, 1.0}}},
  };
  for (const Case& c : cases) {
    auto t = categorical_row_terms(y, Opt(w), Opt(e), c.target);
    ASSERT_TRUE(t.ok()) << c.name;
    ASSERT_EQ(t->size(), 3u) << c.name;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_DOUBLE_EQ((*t)[i].wy, c.want[i].wy) << c.name << " row " << i;
      EXPECT_DOUBLE_EQ((*t)[i].w, c.want[i].w) << c.name << " row " << i;
    }
  }
  // Without weights and exposures every row weighs 1.
  auto plain = categorical_row_terms(y, std::nullopt, std::nullopt, CatTarget::mean());
  ASSERT_TRUE(IsOk(plain));
  EXPECT_DOUBLE_EQ((*plain)[1].wy, 3.0);
  EXPECT_DOUBLE_EQ((*plain)[1].w, 1.0);
}

TEST(CategoricalRowTerms, RefusesBadRowsAtTheFirstOne) {
  struct Case {
    const char* name;
    Floats y;
    Floats w;
    std::optional<Floats> e;
    CatTarget target;
    ErrorKind kind;
    std::string message;  // empty: accepted
  };
  // The message names the failing row with its y and weight. -0.0 compares equal to zero, so it
  // passes as a non-negative weight. The kind column is ignored for accepted cases.
  const Case cases[] = {
      {"negative zero weight", {1.0f}, {-0.0f}, std::nullopt, CatTarget::mean(), ErrorKind::InvalidInput, ""},
      {"nan y", {1.0f, kNaN}, {1.0f, 1.0f}, std::nullopt, CatTarget::mean(), ErrorKind::InvalidInput,
       "invalid categorical row 1: y=NaN, weight=1"},
      {"negative weight", {1.0f, 2.0f}, {1.0f, -0.5f}, std::nullopt, CatTarget::mean(), ErrorKind::InvalidInput,
       "invalid categorical row 1: y=2, weight=-0.5"},
      {"infinite weight", {1.0f}, {kInf}, std::nullopt, CatTarget::mean(), ErrorKind::InvalidInput,
       "invalid categorical row 0: y=1, weight=inf"},
      {"zero exposure", {1.0f, 1.0f}, {1.0f, 1.0f}, Floats{1.0f, 0.0f}, CatTarget::mean(), ErrorKind::InvalidInput,
       "categorical exposure[1] must be finite and > 0, got 0"},
      {"exposure length", {1.0f, 1.0f}, {1.0f, 1.0f}, Floats{1.0f}, CatTarget::mean(), ErrorKind::ShapeMismatch,
       "categorical fit: y=2, exposure=1"},
      // Earlier rows are fine; later rows are never examined.
      {"log mean zero", {1.0f, 0.0f, kNaN}, {1.0f, 1.0f, 1.0f}, std::nullopt, CatTarget::log_mean(),
       ErrorKind::InvalidInput, "cat_target='log_mean' requires y[1] > 0, got 0"},
      {"count is target free", {1.0f}, {1.0f}, std::nullopt, CatTarget::count(), ErrorKind::Internal,
       "categorical_row_terms called with target-free CatTarget::Count"},
  };
  for (const Case& c : cases) {
    // Exposures are wrapped only when the case has them; weights are always passed.
    const Opt e = c.e ? Opt(*c.e) : std::nullopt;
    auto t = categorical_row_terms(c.y, Opt(c.w), e, c.target);
    if (c.message.empty()) {
      EXPECT_TRUE(t.ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error().kind(), c.kind) << c.name;
    EXPECT_EQ(t.error().message(), c.message) << c.name;
  }
}

TEST(CollapseRareLevels, PoolingRules) {
  const std::string rare = kRareLabel;
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    std::vector<double> weights;
    float min_data;
    std::vector<std::string> pooled;
    MemberMap members;
  };
  // min_data 0 turns pooling off. Otherwise a label is pooled when its total is below min_data: in
  // one rare, a and c total exactly 2 and stay, while b totals 1 and is pooled. In weighted, b
  // totals 0.5 + 0.5 = 1 < 1.5. members maps each resulting level to its sorted source labels.
  const Case cases[] = {
      {"off", {"b", "a", "b"}, {1, 1, 1}, 0.0f, {"b", "a", "b"}, {{"a", {"a"}}, {"b", {"b"}}}},
      // The sentinel spelling is an ordinary label while pooling is off.
      {"sentinel is ordinary when off", {rare, "a"}, {1, 1}, 0.0f, {rare, "a"}, {{"a", {"a"}}, {rare, {rare}}}},
      // A single rare label is still pooled; a total equal to the threshold stays.
      {"one rare", {"a", "b", "a", "c", "c"}, {1, 1, 1, 1, 1}, 2.0f, {"a", rare, "a", "c", "c"},
       {{"a", {"a"}}, {"c", {"c"}}, {rare, {"b"}}}},
      // Every label rare: one level holding all labels in ascending bytes.
      {"all rare", {"z", "B", "a"}, {1, 1, 1}, 5.0f, {rare, rare, rare}, {{rare, {"B", "a", "z"}}}},
      // Raw bytes, unsigned: 0x7f and 0xc3 sort above 'z'.
      {"raw byte order", {"\xc3\xa9", "z", "\x7f"}, {1, 1, 1}, 5.0f, {rare, rare, rare},
       {{rare, {"z", "\x7f", "\xc3\xa9"}}}},
      // Totals are term weights, not row counts.
      {"weighted", {"a", "b", "b"}, {3.0, 0.5, 0.5}, 1.5f, {"a", rare, rare}, {{"a", {"a"}}, {rare, {"b"}}}},
  };
  for (const Case& c : cases) {
    std::vector<CatRowTerm> terms;
    // Only weights affect pooling, so wy stays zero.
    for (double w : c.weights) terms.push_back({0.0, w});
    const auto v = views(c.labels);
    auto p = collapse_rare_levels(v, terms, c.min_data);
    ASSERT_TRUE(p.ok()) << c.name;
    // The pooled labels come back as views and are copied into strings for comparison.
    EXPECT_EQ(std::vector<std::string>(p->labels.begin(), p->labels.end()), c.pooled) << c.name;
    EXPECT_EQ(p->members, c.members) << c.name;
  }
}

TEST(CollapseRareLevels, SentinelReservedOnlyWhilePooling) {
  const std::vector<std::string> labels = {"a", kRareLabel};
  const std::vector<CatRowTerm> terms = {{0.0, 5.0}, {0.0, 5.0}};
  // A label equal to kRareLabel is refused once min_data is above zero, even though its weight of
  // 5 would not be pooled.
  auto p = collapse_rare_levels(views(labels), terms, 1.0f);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(p.error().message(), "categorical label `__norva_rare__` is reserved for rare buckets");
}

TEST(InternLevels, FirstAppearanceOrder) {
  const std::vector<std::string> labels = {"c", "a", "c", "b", "a"};
  auto r = intern_levels(views(labels));
  ASSERT_TRUE(IsOk(r));
  // c gets 0, a gets 1 and b gets 2; each repeat reuses its first id.
  EXPECT_EQ(r->ids, (std::vector<std::uint32_t>{0, 1, 0, 2, 1}));
  EXPECT_EQ(std::vector<std::string>(r->labels.begin(), r->labels.end()), (std::vector<std::string>{"c", "a", "b"}));
}

// Pooling and interning in one pass give what the two steps give apart.
TEST(PoolAndIntern, MatchesTheTwoSteps) {
  // With unit weights, q, x and a total 2 each and y, z and b total 1 each. So min_data 2 pools
  // three labels and min_data 3 pools all six.
  const std::vector<std::string> labels = {"q", "x", "a", "q", "y", "a", "z", "x", "b"};
  std::vector<CatRowTerm> terms;
  for (std::size_t i = 0; i < labels.size(); ++i) terms.push_back({0.0, 1.0});
  const auto v = views(labels);
  for (float min_data : {0.0f, 2.0f, 3.0f}) {
    auto one = detail::pool_and_intern(v, terms, min_data);
    auto pooled = collapse_rare_levels(v, terms, min_data);
    ASSERT_TRUE(IsOk(one));
    ASSERT_TRUE(IsOk(pooled));
    // Interning the pooled labels gives the two-step result that the one-pass output must equal.
    auto two = intern_levels(pooled->labels);
    ASSERT_TRUE(IsOk(two));
    EXPECT_EQ(one->levels.ids, two->ids) << min_data;
    EXPECT_EQ(one->levels.labels, two->labels) << min_data;
    EXPECT_EQ(one->members, pooled->members) << min_data;
  }
}

TEST(CategoricalBase, PriorAndDenominatorMessages) {
  // For the mean target, (3 + 1) / (2 + 2) = 1.
  auto base = categorical_base_from_terms(std::vector<CatRowTerm>{{3.0, 2.0}, {1.0, 2.0}}, CatTarget::mean());
  ASSERT_TRUE(IsOk(base));
  EXPECT_EQ(*base, 1.0f);

  struct Case {
    CatTarget target;
    const char* message;
  };
  const Case cases[] = {
      {CatTarget::mean(), "categorical base rate denominator Σw·e must be > 0"},
      {CatTarget::log_mean(), "categorical log-mean denominator Σw must be > 0"},
      {CatTarget::count(), "categorical count channel denominator Σw must be > 0"},
      {CatTarget::class_freq(1), "categorical class-frequency denominator Σw·e must be > 0"},
  };
  for (const Case& c : cases) {
    // An empty list and a single zero-weight term both leave a zero denominator, and each target
    // rejects both with its own message.
    for (const std::vector<CatRowTerm>& terms : {std::vector<CatRowTerm>{}, std::vector<CatRowTerm>{{0.0, 0.0}}}) {
      auto r = categorical_base_from_terms(terms, c.target);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // 1e300 is beyond the f32 range, and the message prints the double in full decimal form.
  auto huge = categorical_base_from_terms(std::vector<CatRowTerm>{{1e300, 1.0}}, CatTarget::mean());
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(),
            "categorical base target statistic is not representable as f32: 1" + std::string(300, '0'));
}

}  // namespace
}  // namespace norva::cat
