/*
 * Tests the fit of one categorical target-statistic encoder and its parts. shrunken_encoding pulls
 * a level's weighted mean toward the base by strength m. resolve_smooth turns automatic strength
 * into a fixed m from the spread between and within levels. assign_fisher_bins sorts the levels
 * and numbers their bins. fit_cat_encoder ties these together with rare pooling, a direct path for
 * few levels, and class-frequency and count channels. config gives leave-one-out leakage, fixed m
 * 0, no direct path and no pooling, so each test turns on only what it checks.
 */
#include "core/cat/fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/cat/shrink.hpp"
#include "tests/cpp/cat/cat_test_util.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::cat {
namespace {

using namespace test;

TsConfig config(CatTarget target, Smooth smooth = Smooth::fixed(0.0f),
                LeakageScheme leakage = LeakageScheme::leave_one_out()) {
  TsConfig c;
  c.leakage = leakage;
  c.smooth = smooth;
  c.target = target;
  c.target_borders = 1;
  c.one_hot_max_size = 0;
  c.min_data_per_group = 0.0f;
  return c;
}

// Looks a level up by label; on a miss it records a failure and returns the first level so the
// test can go on, which needs at least one level.
const CatLevel& level(const CatEncoder& e, const std::string& label) {
  for (const CatLevel& l : e.levels) {
    if (l.label == label) return l;
  }
  ADD_FAILURE() << "no level " << label;
  return e.levels.front();
}

// Converts the optional vectors into optional spans. The raw id 3 and channel id 1 passed here are
// the ones the first fit test reads back.
Result<CatFit> fit(const std::vector<std::string>& labels, const Floats& y, const TsConfig& c,
                   const std::optional<Floats>& w = std::nullopt, const std::optional<Floats>& e = std::nullopt) {
  const auto v = views(labels);
  return fit_cat_encoder(v, y, c, w ? Opt(*w) : std::nullopt, e ? Opt(*e) : std::nullopt, 11, FeatureId{3},
                         TsEncodingId{1});
}

TEST(ShrunkenEncoding, FormulaAndChecksInOrder) {
  // The expected value follows (sum_wy + base·m) / (sum_w + m).
  auto v = shrunken_encoding(6.0, 2.0, 1.0f, Smooth::fixed(2.0f));
  ASSERT_TRUE(IsOk(v));
  EXPECT_EQ(*v, 2.0f);  // (6 + 1 * 2) / (2 + 2)
  struct Case {
    double sum_wy, sum_w;
    float base;
    Smooth smooth;
    ErrorKind kind;
    const char* message;
  };
  // The cases show the order of checks: input finiteness and sign first (even with Auto), then
  // refusal of Auto, then the m check, then a zero denominator, and last a result beyond float
  // range, as 1e300 gives.
  const Case cases[] = {
      {std::nan(""), 1.0, 0.0f, Smooth::automatic(), ErrorKind::InvalidInput,
       "invalid categorical shrinkage inputs: sum_wy=NaN, sum_w=1, base=0"},
      {1.0, -0.5, kInf, Smooth::fixed(1.0f), ErrorKind::InvalidInput,
       "invalid categorical shrinkage inputs: sum_wy=1, sum_w=-0.5, base=inf"},
      {1.0, 1.0, 0.0f, Smooth::automatic(), ErrorKind::InvalidConfig,
       "Smooth::Auto requires the full encoder-fit variance estimator"},
      {1.0, 1.0, 0.0f, Smooth::fixed(-1.0f), ErrorKind::InvalidConfig,
       "Smooth::Fixed m must be finite and >= 0, got -1"},
      {1.0, 0.0, 0.0f, Smooth::fixed(0.0f), ErrorKind::InvalidInput,
       "categorical shrinkage denominator sum_w + m must be > 0"},
      {1e300, 1.0, 0.0f, Smooth::fixed(0.0f), ErrorKind::InvalidInput, "categorical shrinkage output is not finite"},
  };
  for (const Case& c : cases) {
    auto r = shrunken_encoding(c.sum_wy, c.sum_w, c.base, c.smooth);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ResolveSmooth, AutoRules) {
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    std::vector<CatRowTerm> terms;  // (wy, w)
    float base;
    float m;
  };
  // Each term is a row's (wy, w). When level means equal the base there is no between-level spread
  // and m comes out 1e6. With no spread at all m is 0. In "two levels" m = within / between = 0.25
  // / 1.
  const Case cases[] = {
      // Three levels whose means equal the base, rows varying within levels.
      {"no credible level", {"a", "a", "b", "b", "c", "c"},
       {{1, 1}, {3, 1}, {0, 1}, {4, 1}, {2, 1}, {2, 1}}, 2.0f, 1e6f},
      {"two levels no between", {"a", "a", "b", "b"}, {{1, 1}, {3, 1}, {0, 1}, {4, 1}}, 2.0f, 1e6f},
      {"no spread", {"a", "b", "c"}, {{2, 1}, {2, 1}, {2, 1}}, 2.0f, 0.0f},
      // Two levels of means 1 and 3: between = (2 + 2) / 4 = 1, within = 1 / 4.
      {"two levels", {"a", "a", "b", "b"}, {{0.5, 1}, {1.5, 1}, {2.5, 1}, {3.5, 1}}, 2.0f, 0.25f},
      // Three levels of 100 rows far apart: every level credible.
      {"credible", {}, {}, 0.0f, -1.0f},
  };
  for (const Case& c : cases) {
    std::vector<std::string> labels = c.labels;
    std::vector<CatRowTerm> terms = c.terms;
    float want = c.m;
    float base = c.base;
    // The credible case is built in code and its m is computed with the same float steps as the
    // expected value: within-level variance 300 / 297, z = n·d² / sigma2 for the two outer levels,
    // and m = sigma2 / tau2.
    if (labels.empty()) {
      // Levels at 0, 10, 20 with within spread 1: sigma2 = 300 / 297,
      // z = 100 * 100 / sigma2 for the outer levels, the middle level is at base.
      for (int l = 0; l < 3; ++l) {
        for (int r = 0; r < 100; ++r) {
          labels.push_back(std::string(1, static_cast<char>('a' + l)));
          // Rows alternate ±1 around 10·l, so each level's mean is exactly 10·l and each row's
          // squared deviation is 1.
          terms.push_back({10.0 * l + (r % 2 == 0 ? 1.0 : -1.0), 1.0});
        }
      }
      base = 10.0f;
      const double sigma2 = 300.0 / 297.0;
      const double z = 100.0 * 100.0 / sigma2;
      const double a = 2.0 * (z - 1.0);
      const double tau2 = (a - 0.0266 * 3.0) * sigma2 / 200.0;
      want = static_cast<float>(sigma2 / tau2);
    }
    const auto v = views(labels);
    auto r = resolve_smooth(v, terms, Smooth::automatic(), base);
    ASSERT_TRUE(r.ok()) << c.name;
    ASSERT_EQ(r->tag, Smooth::Tag::Fixed) << c.name;
    EXPECT_FLOAT_EQ(r->m, want) << c.name;
  }
  // Fixed strength passes through even with no rows, while Auto with no rows fails for lack of
  // weight.
  auto fixed = resolve_smooth({}, {}, Smooth::fixed(3.0f), 0.0f);
  ASSERT_TRUE(IsOk(fixed));
  EXPECT_EQ(*fixed, Smooth::fixed(3.0f));
  auto empty = resolve_smooth({}, {}, Smooth::automatic(), 0.0f);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "Smooth::Auto requires positive categorical weight");
}

TEST(AssignFisherBins, SpreadAndTies) {
  // 300 distinct encodings (given in reverse) plus one duplicate of each end.
  std::vector<CatLevel> levels;
  // Fields are label, members, encoding, bin and weight. Levels sort by encoding with ties broken
  // by label bytes. Bins start at 1, never exceed 254 with 302 levels, rise by at most 1 per step,
  // and are equal for equal encodings.
  for (int i = 299; i >= 0; --i) levels.push_back({"l" + std::to_string(i), {}, static_cast<float>(i), 0, 1.0f});
  levels.push_back({"dup0", {}, 0.0f, 0, 1.0f});
  levels.push_back({"dup299", {}, 299.0f, 0, 1.0f});
  ASSERT_TRUE(IsOk(assign_fisher_bins(levels)));
  EXPECT_EQ(levels.front().label, "dup0");  // ties by label bytes: "dup0" < "l0"
  EXPECT_EQ(levels.front().bin, 1);
  EXPECT_EQ(levels[1].bin, 1);
  EXPECT_EQ(levels.back().bin, 254);
  EXPECT_EQ(levels[levels.size() - 2].bin, 254);
  for (std::size_t i = 1; i < levels.size(); ++i) {
    EXPECT_GE(levels[i].bin, levels[i - 1].bin);
    EXPECT_LE(levels[i].bin, levels[i - 1].bin + 1);
    if (levels[i].encoding == levels[i - 1].encoding) {
      EXPECT_EQ(levels[i].bin, levels[i - 1].bin);
    }
  }

  // -0.0 sorts first but shares the bin of 0.0; a shorter prefix label first.
  std::vector<CatLevel> zeros = {{"ab", {}, 0.0f, 0, 1.0f}, {"a", {}, 0.0f, 0, 1.0f}, {"z", {}, -0.0f, 0, 1.0f},
                                 {"m", {}, -1.0f, 0, 1.0f}};
  ASSERT_TRUE(IsOk(assign_fisher_bins(zeros)));
  std::vector<std::string> order;
  std::vector<int> bins;
  for (const CatLevel& l : zeros) {
    order.push_back(l.label);
    bins.push_back(l.bin);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"m", "z", "a", "ab"}));
  EXPECT_EQ(bins, (std::vector<int>{1, 2, 2, 2}));

  // Equal encodings tie by raw bytes, unsigned: "z" before "\xc3\xa9".
  std::vector<CatLevel> high = {{"\xc3\xa9", {}, 2.0f, 0, 1.0f}, {"z", {}, 2.0f, 0, 1.0f}};
  ASSERT_TRUE(IsOk(assign_fisher_bins(high)));
  EXPECT_EQ(high.front().label, "z");

  // A label is data in a message, never part of its format.
  for (const std::string label : {"x\"y", "{}{0}"}) {
    std::vector<CatLevel> bad = {{"ok", {}, 1.0f, 0, 1.0f}, {label, {}, kNaN, 0, 1.0f}};
    Status st = assign_fisher_bins(bad);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "categorical level `" + label + "` has non-finite encoding");
  }
}

TEST(FitCatEncoder, FullDataEncoderWithRarePooling) {
  // Mean channel with exposures and m = 1. Pooling reads the w*e totals:
  // a (2) and b (2) stay, c (1) falls below 1.5 and is pooled.
  TsConfig c = config(CatTarget::mean(), Smooth::fixed(1.0f));
  c.min_data_per_group = 1.5f;
  const std::vector<std::string> labels = {"a", "b", "a", "c"};
  const Floats y = {2.0f, 9.0f, 4.0f, 1.0f};
  const Floats e = {1.0f, 2.0f, 1.0f, 1.0f};
  // y is the level total and exposure the denominator: a has sum 6 over 2, b has 9 over exposure
  // 2, and with m 1 each adds the base once, as (6 + base) / 3. The pooled c gives (1 + base) / 2,
  // about 2.1, so the rare level sorts first.
  auto r = fit(labels, y, c, std::nullopt, e);
  ASSERT_TRUE(r.ok()) << r.error().display();
  const CatEncoder& enc = r->encoder;
  // base = (2 + 9 + 4 + 1) / (1 + 2 + 1 + 1) = 3.2
  EXPECT_EQ(enc.base, 3.2f);
  EXPECT_EQ(enc.raw, FeatureId{3});
  EXPECT_EQ(enc.id, TsEncodingId{1});
  EXPECT_EQ(enc.config, c);
  ASSERT_EQ(enc.levels.size(), 3u);
  // The expected values use the float base widened to double, so they round the same way the fit
  // does.
  const double base = static_cast<double>(3.2f);
  EXPECT_EQ(level(enc, "a").encoding, static_cast<float>((6.0 + base) / 3.0));
  EXPECT_EQ(level(enc, "b").encoding, static_cast<float>((9.0 + base) / 3.0));
  EXPECT_EQ(level(enc, kRareLabel).encoding, static_cast<float>((1.0 + base) / 2.0));
  EXPECT_EQ(level(enc, kRareLabel).members, std::vector<std::string>{"c"});
  EXPECT_EQ(level(enc, "a").members, std::vector<std::string>{"a"});
  EXPECT_EQ(level(enc, "b").weight, 2.0f);
  // Levels ascend by encoding with bins 1, 2, 3.
  EXPECT_EQ(enc.levels[0].label, kRareLabel);
  EXPECT_EQ(enc.levels[1].label, "a");
  EXPECT_EQ(enc.levels[2].label, "b");
  EXPECT_EQ(enc.levels[0].bin, 1);
  EXPECT_EQ(enc.levels[2].bin, 3);
  EXPECT_EQ(r->train.size(), 4u);
}

// All three labels fall below 10 and pool into one level with bin 1, whose members are sorted
// although the input order was b, a, c.
TEST(FitCatEncoder, AllLabelsRareGiveOneLevel) {
  TsConfig c = config(CatTarget::mean());
  c.min_data_per_group = 10.0f;
  auto r = fit({"b", "a", "c"}, {1.0f, 2.0f, 3.0f}, c);
  ASSERT_TRUE(IsOk(r));
  ASSERT_EQ(r->encoder.levels.size(), 1u);
  const CatLevel& l = r->encoder.levels[0];
  EXPECT_EQ(l.label, kRareLabel);
  EXPECT_EQ(l.bin, 1);
  EXPECT_EQ(l.members, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(FitCatEncoder, DirectPathForFewLevels) {
  const std::vector<std::string> three = {"a", "b", "c", "a", "b", "c"};
  const Floats y3 = {1.0f, 2.0f, 3.0f, 3.0f, 4.0f, 5.0f};
  TsConfig c = config(CatTarget::mean(), Smooth::fixed(4.0f));
  c.one_hot_max_size = 16;
  // Three levels within one_hot_max_size take the direct path: the strength is stored as fixed 0
  // and each training row gets its plain level mean, as (1 + 3) / 2 = 2 for a, without the
  // leave-one-out hold-out.
  auto r = fit(three, y3, c);
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(r->encoder.config.smooth, Smooth::fixed(0.0f));
  EXPECT_EQ(r->train, (Floats{2.0f, 3.0f, 4.0f, 2.0f, 3.0f, 4.0f}));
  EXPECT_EQ(level(r->encoder, "b").encoding, 3.0f);

  // Two levels take the normal path: the configured strength is kept.
  auto two = fit({"a", "b", "a", "b"}, {1.0f, 2.0f, 3.0f, 4.0f}, c);
  ASSERT_TRUE(IsOk(two));
  EXPECT_EQ(two->encoder.config.smooth, Smooth::fixed(4.0f));
  // With one_hot_max_size 2 three levels take the normal path too.
  c.one_hot_max_size = 2;
  auto off = fit(three, y3, c);
  ASSERT_TRUE(IsOk(off));
  EXPECT_EQ(off->encoder.config.smooth, Smooth::fixed(4.0f));
}

// With Auto the resolved m is stored as fixed; a gives (2 + 2·0.25) / (2 + 0.25).
TEST(FitCatEncoder, AutoStrengthIsStoredAsFixed) {
  TsConfig c = config(CatTarget::mean(), Smooth::automatic());
  // Two levels, between 1 and within 0.25 (as in ResolveSmooth): m = 0.25.
  auto r = fit({"a", "a", "b", "b"}, {0.5f, 1.5f, 2.5f, 3.5f}, c);
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(r->encoder.config.smooth, Smooth::fixed(0.25f));
  EXPECT_EQ(level(r->encoder, "a").encoding, static_cast<float>((2.0 + 2.0 * 0.25) / 2.25));
}

TEST(FitCatEncoder, ClassFrequencyChannel) {
  TsConfig c = config(CatTarget::class_freq(2));
  // Only rows with y exactly 2 count as the class, and 2.5 does not. Class weight 2 over total
  // weight 6 is the base. a has 1 of its weight 4 (0.25) and b 1 of 2 (0.5), unshrunk since m is
  // 0.
  auto r = fit({"a", "a", "b", "b"}, {2.0f, 1.0f, 2.0f, 2.5f}, c, Floats{1.0f, 3.0f, 1.0f, 1.0f});
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(r->encoder.base, 2.0f / 6.0f);
  EXPECT_EQ(level(r->encoder, "a").encoding, 0.25f);
  EXPECT_EQ(level(r->encoder, "b").encoding, 0.5f);
}

TEST(FitCatEncoder, CountChannel) {
  TsConfig c = config(CatTarget::count(), Smooth::automatic());
  // Row weights 1, 1, 2, 0 with exposures that the shares ignore.
  auto r = fit({"a", "b", "a", "c"}, {kNaN, kNaN, kNaN, kNaN}, c, Floats{1.0f, 1.0f, 2.0f, 0.0f},
               Floats{2.0f, 1.0f, 1.0f, 1.0f});
  ASSERT_TRUE(r.ok()) << r.error().display();
  const CatEncoder& enc = r->encoder;
  EXPECT_EQ(enc.base, 0.0f);
  EXPECT_EQ(enc.config, c);  // kept exactly as given
  const float ea = static_cast<float>(std::log(1.0 + (3.0 / 4.0) * 4.0));
  const float eb = static_cast<float>(std::log(1.0 + (1.0 / 4.0) * 4.0));
  EXPECT_EQ(level(enc, "a").encoding, ea);
  EXPECT_EQ(level(enc, "b").encoding, eb);
  EXPECT_EQ(level(enc, "c").encoding, 0.0f);
  EXPECT_EQ(level(enc, "a").weight, 3.0f);
  EXPECT_EQ(r->train, (Floats{ea, eb, ea, 0.0f}));
  EXPECT_EQ(enc.levels.front().label, "c");

  // A zero total weight leaves no shares and is refused.
  auto weightless = fit({"a"}, {1.0f}, c, Floats{0.0f});
  ASSERT_FALSE(weightless.ok());
  EXPECT_EQ(weightless.error().message(), "categorical count channel requires positive total weight");
}

TEST(FitCatEncoder, ErrorsReachTheCaller) {
  TsConfig bad_cfg = config(CatTarget::mean());
  bad_cfg.target_borders = 0;
  TsConfig pooling = config(CatTarget::mean());
  pooling.min_data_per_group = 1.0f;
  TsConfig count = config(CatTarget::count());
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    Floats y;
    TsConfig cfg;
    std::optional<Floats> w;
    std::optional<Floats> e;
    ErrorKind kind;
    std::string message;
  };
  // Config errors come before shape checks. No rows, or weights of +0 and -0, leave the base
  // denominator at zero. The reserved rare label is refused only when pooling is on. Count fits
  // check exposure length, weights and exposures of their own. Ordered leakage needs at least one
  // permutation.
  const Case cases[] = {
      {"config", {"a"}, {1.0f}, bad_cfg, std::nullopt, std::nullopt, ErrorKind::InvalidConfig,
       "target_borders must be > 0"},
      {"label count", {"a", "b"}, {1.0f}, config(CatTarget::mean()), std::nullopt, std::nullopt,
       ErrorKind::ShapeMismatch, "categorical fit: levels=2, y=1"},
      {"weight count", {"a"}, {1.0f}, count, Floats{1.0f, 1.0f}, std::nullopt, ErrorKind::ShapeMismatch,
       "categorical fit: y=1, weight=2"},
      {"no rows", {}, {}, config(CatTarget::mean()), std::nullopt, std::nullopt, ErrorKind::InvalidInput,
       "categorical base rate denominator Σw·e must be > 0"},
      {"all weights zero", {"a", "b"}, {1.0f, 2.0f}, config(CatTarget::mean()), Floats{0.0f, -0.0f}, std::nullopt,
       ErrorKind::InvalidInput, "categorical base rate denominator Σw·e must be > 0"},
      {"reserved label", {"a", kRareLabel}, {1.0f, 2.0f}, pooling, std::nullopt, std::nullopt,
       ErrorKind::InvalidInput, "categorical label `__norva_rare__` is reserved for rare buckets"},
      {"count exposure length", {"a"}, {1.0f}, count, std::nullopt, Floats{}, ErrorKind::ShapeMismatch,
       "categorical count fit: levels=1, exposure=0"},
      {"count weight", {"a", "b"}, {1.0f, 1.0f}, count, Floats{1.0f, kNaN}, std::nullopt, ErrorKind::InvalidInput,
       "invalid categorical count row 1: weight=NaN"},
      {"count exposure", {"a"}, {1.0f}, count, std::nullopt, Floats{-0.0f}, ErrorKind::InvalidInput,
       "categorical count exposure[0] must be finite and > 0, got -0"},
      {"ordered perms", {"a"}, {1.0f}, config(CatTarget::mean(), Smooth::fixed(0.0f), LeakageScheme::ordered(0)),
       std::nullopt, std::nullopt, ErrorKind::InvalidConfig, "Ordered target statistics require n_perms > 0"},
  };
  for (const Case& c : cases) {
    auto r = fit(c.labels, c.y, c.cfg, c.w, c.e);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // With pooling off the sentinel spelling is an ordinary level.
  auto ok = fit({"a", kRareLabel}, {1.0f, 2.0f}, config(CatTarget::mean()));
  ASSERT_TRUE(IsOk(ok));
  EXPECT_EQ(level(ok->encoder, kRareLabel).members, std::vector<std::string>{kRareLabel});
}

}  // namespace
}  // namespace norva::cat
