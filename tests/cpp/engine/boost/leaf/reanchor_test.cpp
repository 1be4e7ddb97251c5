/*
 * Tests reanchoring of raw scores and the row helpers around it. `reanchor_delta` is checked per
 * link with hand-worked shifts. In each case the expected value makes the weighted predicted total
 * equal the observed total, with an optional offset, and degenerate totals are refused with exact
 * messages. `fit_affine_reanchor` is checked to return no map for empty or perfect holdouts, and a
 * bounded, improving slope-and-shift map otherwise that ignores the offset. `gather_rows` and
 * `deviance_for_rows` are checked for order, scratch reuse and out-of-range rows.
 */
#include "core/engine/boost/leaf/reanchor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/engine/boost/sample/rows.hpp"
#include "core/loss/loss.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::engine::boost {
namespace {

using loss::Link;
using loss::Loss;
using Floats = std::vector<float>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Worked example: "identity weighted" has y {0, 4} with weights {1, 3}, so the weighted mean is
// 12/4 = 3. With raw 1 the shift is 3 − 1 = 2. For "log offset", exp(log 2) already matches the
// mean target 2, so the shift is 0.
TEST(ReanchorDelta, ClosedFormsAndBisection) {
  struct Case {
    const char* name;
    Link link;
    Floats y, w, raw;
    std::optional<Floats> offset;
    double expected;
    double tol;
  };
  const std::vector<Case> cases = {
      {"identity", Link::Identity, {1, 3}, {1, 1}, {0, 0}, std::nullopt, 2.0, 0.0},
      // A constant offset d lowers the shift by exactly d.
      {"identity offset", Link::Identity, {1, 3}, {1, 1}, {0, 0}, Floats{0.5f, 0.5f}, 1.5, 0.0},
      {"identity weighted", Link::Identity, {0, 4}, {1, 3}, {1, 1}, std::nullopt, 2.0, 0.0},
      {"log", Link::Log, {1, 3}, {1, 1}, {0, 0}, std::nullopt, std::log(2.0), 1e-15},
      {"log offset", Link::Log, {1, 3}, {1, 1}, {0, 0}, Floats{std::log(2.0f), std::log(2.0f)}, 0.0, 1e-7},
      // Half the weight positive at raw 0: the root is 0.
      {"logit balanced", Link::Logit, {1, 0}, {2, 2}, {0, 0}, std::nullopt, 0.0, 1e-16},
      // One positive in four: sigma(delta) = 1/4.
      {"logit quarter", Link::Logit, {1, 0, 0, 0}, {1, 1, 1, 1}, {0, 0, 0, 0}, std::nullopt, std::log(1.0 / 3.0),
       1e-14},
  };
  for (const Case& c : cases) {
    // The optional vector is turned into an optional span for the call.
    std::optional<std::span<const float>> offset;
    if (c.offset) offset = *c.offset;
    const Result<double> r = reanchor_delta(c.link, c.y, c.w, c.raw, offset);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    EXPECT_NEAR(*r, c.expected, c.tol) << c.name;
  }
}

TEST(ReanchorDelta, RefusesDegenerateTotals) {
  struct Case {
    const char* name;
    Link link;
    Floats y, w, raw;
    std::string message;
  };
  // The Log and Logit cases each break one precondition: a positive observed total, a finite
  // positive predicted total, or positives strictly between none and all of the weight.
  const std::vector<Case> cases = {
      // The weight total is checked before anything else, even a NaN target.
      {"zero weight", Link::Identity, {kNaN, 1}, {0, 0}, {0, 0}, "reanchor requires positive finite total weight"},
      {"nan weight", Link::Log, {1, 1}, {1, kNaN}, {0, 0}, "reanchor requires positive finite total weight"},
      {"nan target", Link::Identity, {kNaN, 1}, {1, 1}, {0, 0}, "reanchor observed total is not finite"},
      {"log all zero", Link::Log, {0, 0}, {1, 1}, {0, 0}, "log-link reanchor requires positive observed total"},
      {"log nan raw", Link::Log, {1, 1}, {1, 1}, {kNaN, 0},
       "log-link reanchor predicted total must be positive and finite"},
      {"logit all ones", Link::Logit, {1, 1}, {1, 1}, {0, 0},
       "logit-link reanchor requires observed positives strictly inside (0, total_weight)"},
      {"logit all zeros", Link::Logit, {0, 0}, {1, 1}, {0, 0},
       "logit-link reanchor requires observed positives strictly inside (0, total_weight)"},
  };
  for (const Case& c : cases) {
    const Result<double> r = reanchor_delta(c.link, c.y, c.w, c.raw, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(ReanchorDelta, ShortOffsetIsRefused) {
  const Floats y = {1, 3}, w = {1, 1}, raw = {0, 0}, offset = {0};
  // A one-entry offset against two rows is a shape error, not an invalid-input error.
  const Result<double> r = reanchor_delta(Link::Identity, y, w, raw, std::span<const float>(offset));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch);
}

// Row list 0..n−1, so every row is in the holdout.
std::vector<std::uint32_t> all_rows(std::size_t n) {
  std::vector<std::uint32_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<std::uint32_t>(i);
  return rows;
}

TEST(FitAffineReanchor, EmptyHoldoutGivesNoneWithoutTouchingTheLoss) {
  // A deviance over no rows is an error, so a clean "none" shows the loss was never asked.
  const Floats none;
  // An empty row list over empty vectors.
  const Result<std::optional<AffineMap>> r =
      fit_affine_reanchor(Loss::squared_error(), none, none, none, std::nullopt, {});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_FALSE(r->has_value());
}

// Scores equal to targets give zero deviance, so no map is returned.
TEST(FitAffineReanchor, PerfectFitGivesNone) {
  const Floats y = {1, 2, 3, 4, 5, 6}, w(6, 1.0f);
  const Result<std::optional<AffineMap>> r =
      fit_affine_reanchor(Loss::squared_error(), y, y, w, std::nullopt, all_rows(y.size()));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_FALSE(r->has_value());
}

// Holdout scores on a scale `slope` too flat plus a shift: the fitted map
// must be bounded, lower the deviance, and reproduce its predictions.
TEST(FitAffineReanchor, MapIsBoundedAndImproves) {
  // Raw takes 40 values from −2.0 to 1.9, and y = slope·raw + 1. Slope 10 exceeds the slope bound,
  // so a is clamped at 4, while slope 0.5 must give a below 1.
  for (const double slope : {0.5, 2.0, 10.0}) {
    const std::size_t n = 400;
    Floats raw(n), y(n), w(n, 1.0f);
    for (std::size_t i = 0; i < n; ++i) {
      raw[i] = static_cast<float>(static_cast<double>(i % 40) / 10.0 - 2.0);
      y[i] = static_cast<float>(slope * raw[i] + 1.0);
    }
    const Loss se = Loss::squared_error();
    const Result<std::optional<AffineMap>> r = fit_affine_reanchor(se, y, raw, w, std::nullopt, all_rows(n));
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_TRUE(r->has_value()) << slope;
    const AffineMap m = **r;
    EXPECT_GE(m.a, 0.25);
    EXPECT_LE(m.a, 4.0);
    EXPECT_LE(std::fabs(m.b), 20.0);
    EXPECT_GT(m.b, 0.0) << slope;  // the shift goes the right way
    if (slope > 4.0) {
      EXPECT_EQ(m.a, 4.0);
    }
    if (slope < 1.0) {
      EXPECT_LT(m.a, 1.0);
    }

    Floats mapped(n);
    // Applies the fitted map the same way a caller would, and must lower squared-error deviance.
    for (std::size_t i = 0; i < n; ++i) mapped[i] = static_cast<float>(m.a * raw[i] + m.b);
    EXPECT_LT(*se.deviance(y, mapped, w), *se.deviance(y, raw, w)) << slope;
  }
}

// For the identity link, adding the same offset to the scores and the
// targets changes nothing: the map acts on the score without the offset.
TEST(FitAffineReanchor, OffsetIsHeldOutOfTheMap) {
  const std::size_t n = 200;
  // Offsets cycle through 0, 0.5 and 1 and are added to both the scores and the targets.
  Floats raw(n), y(n), w(n, 1.0f), offset(n), raw_o(n), y_o(n);
  for (std::size_t i = 0; i < n; ++i) {
    raw[i] = static_cast<float>(i % 20) * 0.25f - 2.0f;
    y[i] = 1.5f * raw[i] + 0.75f;
    offset[i] = static_cast<float>(i % 3) * 0.5f;
    raw_o[i] = raw[i] + offset[i];
    y_o[i] = y[i] + offset[i];
  }
  const Loss se = Loss::squared_error();
  const auto plain = fit_affine_reanchor(se, y, raw, w, std::nullopt, all_rows(n));
  const auto with_offset = fit_affine_reanchor(se, y_o, raw_o, w, std::span<const float>(offset), all_rows(n));
  ASSERT_TRUE(IsOk(plain));
  ASSERT_TRUE(IsOk(with_offset));
  ASSERT_TRUE(plain->has_value() && with_offset->has_value());
  EXPECT_NEAR((*plain)->a, (*with_offset)->a, 1e-5);
  EXPECT_NEAR((*plain)->b, (*with_offset)->b, 1e-5);
}

TEST(FitAffineReanchor, RowOutsideAListIsInternal) {
  // The weight vector has one entry, but the row list reaches row 1, which gives an internal
  // error.
  const Floats y = {1, 2}, raw = {1, 2}, w = {1};
  const std::vector<std::uint32_t> rows = {0, 1};
  const auto r = fit_affine_reanchor(Loss::squared_error(), y, raw, w, std::nullopt, rows);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
}

TEST(GatherRows, CopiesInOrderAndRefusesAnIdPastTheEnd) {
  const Floats src = {10, 11, 12};
  // Row ids may repeat and come in any order, and the output follows them.
  const std::vector<std::uint32_t> rows = {2, 0, 2};
  const auto ok = gather_rows(src, rows);
  ASSERT_TRUE(IsOk(ok));
  EXPECT_EQ(*ok, (Floats{12, 10, 12}));

  const std::vector<std::uint32_t> bad = {0, 3};
  const auto r = gather_rows(src, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(r.error().message(), "leaf refinement subset gather row escaped");
}

TEST(DevianceForRows, ScratchIsReusedWithoutKeepingEarlierRows) {
  const Floats y = {0, 1, 2, 3}, raw = {1, 1, 1, 1}, w = {1, 2, 3, 4};
  const Loss se = Loss::squared_error();
  Floats sy, sraw, sw;
  const std::vector<std::uint32_t> first = {0, 1, 2, 3};
  const std::vector<std::uint32_t> second = {3, 0};
  const auto a = deviance_for_rows_scratch(se, y, raw, w, first, sy, sraw, sw);
  const auto b = deviance_for_rows_scratch(se, y, raw, w, second, sy, sraw, sw);
  const auto b_again = deviance_for_rows_scratch(se, y, raw, w, second, sy, sraw, sw);
  ASSERT_TRUE(IsOk(a));
  ASSERT_TRUE(IsOk(b));
  ASSERT_TRUE(IsOk(b_again));
  // The deviance is half of Σ w·(y − raw)². Over all rows that is 0.5·(1 + 0 + 3 + 16) = 10; rows
  // {3, 0} give 0.5·(16 + 1) = 8.5.
  EXPECT_EQ(*a, 0.5 * (1 * 1 + 0 + 3 * 1 + 4 * 4));
  EXPECT_EQ(*b, 0.5 * (4 * 4 + 1 * 1));
  EXPECT_EQ(*b, *b_again);
  // The scratch holds only the last two gathered rows, not the earlier four.
  EXPECT_EQ(sy.size(), 2u);
  EXPECT_EQ(*deviance_for_rows(se, y, raw, w, second), *b);

  struct Case {
    Floats y, raw, w;
    const char* message;
  };
  // Each case shortens one vector, and the message names which one the row escaped.
  const std::vector<Case> short_lists = {
      {{0, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, "early-stop y eval row escaped"},
      {{0, 1, 2, 3}, {1, 1}, {1, 1, 1, 1}, "early-stop raw eval row escaped"},
      {{0, 1, 2, 3}, {1, 1, 1, 1}, {1, 1}, "early-stop weight eval row escaped"},
  };
  for (const Case& c : short_lists) {
    const auto r = deviance_for_rows(se, c.y, c.raw, c.w, second);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace norva::engine::boost
