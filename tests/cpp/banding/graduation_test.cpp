/*
 * Tests graduation's row-level guards. graduation_adopts accepts a new deviance only if it is no
 * worse than the old one times a ratio. The row checks name the first bad y, weight or exposure
 * among the rows read, in read order. The target checks keep y inside the loss's domain and check
 * a Tweedie power first. multinomial_deviance computes −2·Σ w·log softmax per row, with logits
 * stored class by class.
 */
#include "core/banding/graduation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/banding/mc_graduation.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::banding {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(GraduationGuard, AdoptsOnlyWithoutHarm) {
  struct Case {
    double old_dev, new_dev, ratio;
    bool adopted;
  };
  // Acceptance means new ≤ old × ratio. Equality passes, and the next double above fails. 100.5
  // fits the 1.01 limit of 101 but not the 1.001 limit of 100.1. A NaN on either side fails. An
  // infinite old value lets any finite new one through.
  const std::vector<Case> cases = {
      {100.0, 100.0, 1.01, true},
      {100.0, 100.0 * 1.01, 1.01, true},                             // exactly the ratio
      {100.0, std::nextafter(100.0 * 1.01, kInf), 1.01, false},      // just above it
      {100.0, 100.0 * 1.001, 1.001, true},
      {100.0, 100.5, 1.001, false},                                  // fine at 1.01, not at 1.001
      {100.0, 50.0, 1.01, true},
      {100.0, kNaN, 1.01, false},
      {100.0, kInf, 1.01, false},
      {kNaN, 1.0, 1.01, false},   // a NaN old deviance lets nothing pass
      {kNaN, kNaN, 1.01, false},
      {kInf, 1e300, 1.01, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(graduation_adopts(c.old_dev, c.new_dev, c.ratio), c.adopted) << c.old_dev << " " << c.new_dev;
  }
}

TEST(GraduationRows, FirstBadRowReadIsNamed) {
  constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInff = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<float> y, weight;
    std::optional<std::vector<float>> exposure;
    std::optional<std::vector<std::uint32_t>> rows;
    std::string want;  // empty: accepted
  };
  const std::vector<float> ones(4, 1.0f);
  // Within a row, y is checked before weight, then exposure. Weights must be ≥ 0 and exposures >
  // 0. With a row list, rows are read in list order and repeats are allowed. Rows not listed are
  // not read. −0 passes because it compares equal to 0.
  const std::vector<Case> cases = {
      {"y", {1, 2, kNaNf, 4}, ones, ones, std::nullopt, "invalid input: graduation y[2] must be finite, got NaN"},
      {"weight", {1, 2, 3, 4}, {1, -1, 1, 1}, std::nullopt, std::nullopt,
       "invalid input: graduation weight[1] must be finite and >= 0, got -1"},
      {"exposure", {1, 2, 3, 4}, ones, std::vector<float>{1, 1, 1, 0}, std::nullopt,
       "invalid input: exposure[3] must be finite and > 0, got 0"},
      {"y before weight on a row", {1, kInff, 3, 4}, {1, kNaNf, 1, 1}, ones, std::nullopt,
       "invalid input: graduation y[1] must be finite, got inf"},
      {"listed rows in list order", {1, 2, 3, 4}, {1, kNaNf, 1, 1}, std::vector<float>{1, 1, 1, -2},
       std::vector<std::uint32_t>{3, 1}, "invalid input: exposure[3] must be finite and > 0, got -2"},
      {"unlisted rows are not read", {kNaNf, 2, 3, 4}, {1, kNaNf, 1, 1}, ones, std::vector<std::uint32_t>{2, 3, 2}, ""},
      {"-0 weight passes", {1, 2, 3, 4}, {-0.0f, 0, 1, 1}, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The optional vectors are turned into optional spans, so an absent exposure or row list
    // reaches the check as nullopt.
    std::optional<std::span<const float>> exposure;
    if (c.exposure) exposure = std::span<const float>(*c.exposure);
    std::optional<std::span<const std::uint32_t>> rows;
    if (c.rows) rows = std::span<const std::uint32_t>(*c.rows);
    const Status st = check_graduation_rows(c.y, c.weight, exposure, rows);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().display();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().display(), c.want);
    }
  }
  // Only weights are checked. The first bad one is the infinity at index 1, which is reported
  // before the NaN after it.
  EXPECT_TRUE(check_graduation_weights(std::vector<float>{1.0f, -0.0f}).ok());
  EXPECT_TRUE(IsNrError(check_graduation_weights(std::vector<float>{1.0f, kInff, kNaNf}), ErrorKind::InvalidInput,
                        "invalid input: graduation weight[1] must be finite and >= 0, got inf"));
}

TEST(GraduationRows, TargetsReadStayInsideTheObjectiveDomain) {
  using loss::Link;
  using loss::LossId;
  const std::vector<float> ones(4, 1.0f);
  struct Case {
    loss::ObjectiveTag tag;
    std::vector<float> y;
    std::string want;  // empty: accepted
    std::optional<std::vector<std::uint32_t>> rows = std::nullopt;
  };
  // Poisson and Tweedie need y ≥ 0, and −0 passes. Gamma needs y > 0. Squared error accepts any
  // finite y. A Tweedie rho outside (1, 2) is reported as a config error before any y is read.
  const std::vector<Case> cases = {
      {{Link::Log, LossId::Poisson, std::nullopt}, {1, 0, 2, -500}, "invalid input: poisson: y[3] must be >= 0, got -500"},
      {{Link::Log, LossId::Poisson, std::nullopt}, {1, 0, -0.0f, 7}, ""},
      // Only the listed rows are read, in list order.
      {{Link::Log, LossId::Poisson, std::nullopt}, {1, -2, 2, -500}, "", std::vector<std::uint32_t>{2, 0}},
      {{Link::Log, LossId::Poisson, std::nullopt}, {1, -2, 2, -500},
       "invalid input: poisson: y[3] must be >= 0, got -500", std::vector<std::uint32_t>{0, 3, 1}},
      {{Link::Identity, LossId::SquaredError, std::nullopt}, {1, -2, 2, -500}, ""},
      {{Link::Log, LossId::Gamma, std::nullopt}, {1, 0, 2, 3}, "invalid input: gamma: y[1] must be > 0, got 0"},
      {{Link::Log, LossId::Tweedie, 1.2f}, {1, -1, 2, 3}, "invalid input: tweedie: y[1] must be >= 0, got -1"},
      // A stored Tweedie power out of range is the configuration error, before any row.
      {{Link::Log, LossId::Tweedie, 2.5f}, {-1, 1, 1, 1}, "invalid config: Tweedie rho must be in (1, 2) exclusive, got 2.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::optional<std::span<const std::uint32_t>> rows;
    if (c.rows) rows = *c.rows;
    // Unit weights throughout, so only y and the row list decide the result.
    const Status st = check_graduation_targets(c.tag, c.y, ones, rows);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().display();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().display(), c.want);
    }
  }
}

TEST(MultinomialDeviance, LogSumExpPerRow) {
  // Indexed as logits[class][row]. Row 0 has logits (0, 0, ln 2) over three classes, and row 1 has
  // (1000, 1000, 0).
  const std::vector<std::vector<double>> logits = {{0.0, 1000.0}, {0.0, 1000.0}, {std::log(2.0), 0.0}};
  const std::vector<std::uint32_t> y = {2, 1};
  const std::vector<float> w = {1.0f, 0.5f};
  // Row 0: softmax of (0, 0, ln 2) is (1/4, 1/4, 1/2): -ln(1/2). Row 1: large
  // logits stay finite: the two top classes share the mass, -ln(1/2).
  NR_ASSERT_OK_AND_ASSIGN(const double d, multinomial_deviance(logits, y, w));
  // 2·1·ln 2 for row 0 plus 2·0.5·ln 2 for row 1.
  EXPECT_NEAR(d, 2.0 * std::log(2.0) + 2.0 * 0.5 * std::log(2.0), 1e-12);

  // Rows past the shorter of y and w are not read.
  EXPECT_EQ(multinomial_deviance(logits, y, std::vector<float>{}).value(), 0.0);
  // Three classes exist, so label 3 has no logit row.
  EXPECT_TRUE(IsNrError(multinomial_deviance(logits, std::vector<std::uint32_t>{3}, std::vector<float>{1.0f}),
                        ErrorKind::InvalidInput, "invalid input: multinomial deviance: label 3 has no class"));
  // With no classes, even label 0 is out of range.
  EXPECT_TRUE(IsNrError(multinomial_deviance({}, std::vector<std::uint32_t>{0}, std::vector<float>{1.0f}),
                        ErrorKind::InvalidInput, "invalid input: multinomial deviance: label 0 has no class"));
  // Class 1 has a logit for row 0 only, so row 1 cannot be scored.
  const std::vector<std::vector<double>> short_class = {{0.0, 0.0}, {0.0}};
  EXPECT_TRUE(IsNrError(multinomial_deviance(short_class, std::vector<std::uint32_t>{1, 1}, w), ErrorKind::ShapeMismatch,
                        "shape mismatch: multinomial deviance: a class has no logit for row 1"));
  // A NaN logit makes the deviance NaN, which the guard refuses.
  const std::vector<std::vector<double>> nan_logit = {{kNaN}, {0.0}};
  // A NaN logit yields a NaN value rather than an error.
  EXPECT_TRUE(std::isnan(multinomial_deviance(nan_logit, std::vector<std::uint32_t>{1}, std::vector<float>{1.0f}).value()));
}

}  // namespace
}  // namespace norva::banding
