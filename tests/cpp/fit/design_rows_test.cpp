/*
 * Tests check_design_rows, which checks targets, optional sample weights and optional exposures
 * before fitting and returns the first failure as an InvalidInput error that names the loss and
 * the row. Each case starts from five valid rows, changes one or two values, and records the exact
 * message expected, where an empty string means the rows are accepted. The cases also fix the
 * order of checks: weights first, then exposures, then the loss's own target check over all rows,
 * then the log-mean requirement.
 */
#include "core/fit/design_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::fit {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds a Tweedie loss with power 1.5; a failed build is flagged in the calling test.
loss::Loss tweedie() {
  auto l = loss::Loss::tweedie(1.5f);
  EXPECT_TRUE(IsOk(l));
  return *l;
}

// Five rows of valid inputs with one value changed; the last row is the one
// most likely to fall outside a draw, so most cases spoil it.
struct Case {
  const char* what;
  loss::Loss loss;
  std::vector<float> y;
  std::optional<std::vector<float>> weight;
  std::optional<std::vector<float>> exposure;
  bool log_mean;
  std::string want;  // empty: accepted
};

TEST(DesignRows, EveryRowIsCheckedAndNamedByItsPlace) {
  const std::vector<float> counts{1, 0, 2, 0, 3};
  const std::vector<float> ones(5, 1.0f);
  const std::vector<float> labels{0, 1, 1, 0, 1};
  // Returns a copy of v with entry i replaced by x, leaving the base vector intact for the other
  // cases.
  const auto with = [](std::vector<float> v, std::size_t i, float x) {
    v[i] = x;
    return v;
  };
  // In the squared-error log-mean case, the NaN at row 3 is reported rather than the -2 at row 1,
  // because the loss's finiteness scan covers every row before the log-mean check.
  const Case cases[] = {
      {"valid counts", loss::Loss::poisson(), counts, ones, ones, false, ""},
      {"squared error takes any finite y", loss::Loss::squared_error(), with(counts, 4, -7), std::nullopt,
       std::nullopt, false, ""},
      {"NaN target", loss::Loss::poisson(), with(counts, 4, kNaN), std::nullopt, std::nullopt, false,
       "invalid input: poisson y[4] must be finite, got NaN"},
      {"infinite target, squared error", loss::Loss::squared_error(), with(counts, 0, -kInf), std::nullopt,
       std::nullopt, false, "invalid input: squared-error y[0] must be finite, got -inf"},
      {"negative count", loss::Loss::poisson(), with(counts, 4, -50), std::nullopt, std::nullopt, false,
       "invalid input: poisson: y[4] must be >= 0, got -50"},
      {"negative Tweedie amount", tweedie(), with(counts, 2, -1), std::nullopt, std::nullopt, false,
       "invalid input: tweedie: y[2] must be >= 0, got -1"},
      {"Gamma zero", loss::Loss::gamma(), with(ones, 4, 0), std::nullopt, std::nullopt, false,
       "invalid input: gamma: y[4] must be > 0, got 0"},
      {"logistic two", loss::Loss::logistic(), with(labels, 4, 2), std::nullopt, std::nullopt, false,
       "invalid input: logistic: y[4] must be in [0, 1], got 2"},
      {"rows in order: the first bad one", loss::Loss::poisson(), with(with(counts, 1, -1), 3, kNaN), std::nullopt,
       std::nullopt, false, "invalid input: poisson: y[1] must be >= 0, got -1"},
      {"negative weight", loss::Loss::poisson(), counts, with(ones, 4, -1), std::nullopt, false,
       "invalid input: sample weights must be finite, nonnegative, and have positive total mass"},
      {"no positive weight", loss::Loss::poisson(), counts, std::vector<float>(5, 0.0f), std::nullopt, false,
       "invalid input: sample weights must be finite, nonnegative, and have positive total mass"},
      {"zero exposure", loss::Loss::poisson(), counts, std::nullopt, with(ones, 4, 0), false,
       "invalid input: exposure entries must be finite and > 0"},
      {"NaN exposure", loss::Loss::logistic(), labels, std::nullopt, with(ones, 4, kNaN), false,
       "invalid input: exposure entries must be finite and > 0"},
      {"weights, then exposures, then targets", loss::Loss::poisson(), with(counts, 0, -1), with(ones, 4, kNaN),
       with(ones, 0, 0), false,
       "invalid input: sample weights must be finite, nonnegative, and have positive total mass"},
      {"exposures before targets", loss::Loss::poisson(), with(counts, 0, -1), ones, with(ones, 4, -1), false,
       "invalid input: exposure entries must be finite and > 0"},
      {"log-mean encoding needs y above zero", loss::Loss::poisson(), counts, std::nullopt, std::nullopt, true,
       "invalid input: cat_target='log_mean' requires y[1] > 0, got 0"},
      {"the loss's own check first", loss::Loss::squared_error(), with(with(ones, 1, -2), 3, kNaN), std::nullopt,
       std::nullopt, true, "invalid input: squared-error y[3] must be finite, got NaN"},
      {"a weight list of another length is left to the shape checks", loss::Loss::poisson(), with(counts, 4, -1),
       std::vector<float>(4, 1.0f), std::nullopt, false, ""},
      {"an exposure list of another length too", loss::Loss::poisson(), with(counts, 4, -1), std::nullopt,
       std::vector<float>(6, 1.0f), false, ""},
  };
  for (const Case& c : cases) {
    // Optional vectors become optional spans into the case's own storage, which outlives the call.
    std::optional<std::span<const float>> weight, exposure;
    if (c.weight) weight = *c.weight;
    if (c.exposure) exposure = *c.exposure;
    // When a weight or exposure list's length differs from y, the call returns ok without checking
    // rows, as the last two cases show even with a negative count at y[4].
    const Status st = check_design_rows(c.loss, c.y, weight, exposure, c.log_mean);
    if (c.want.empty()) {
      EXPECT_TRUE(IsOk(st)) << c.what;
    } else {
      // A failure must carry both the InvalidInput kind and the exact text, and the case's
      // description labels any mismatch.
      EXPECT_TRUE(IsNrError(st, ErrorKind::InvalidInput, c.want)) << c.what;
    }
  }
}

}  // namespace
}  // namespace norva::fit
