/*
 * Checks the two input checks used before a monotone repair. check_repair_rows compares the
 * lengths of h, y, weight and the optional exposure against n_rows before it looks at any value,
 * and then requires every h to be finite and >= 0. check_reanchor_rows scans the rows for a finite
 * y and a finite weight >= 0, stopping at the first bad row. Only when all rows pass that scan
 * does it apply the loss's own domain rule to the targets.
 */
#include "core/monotone/repair_rows.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::monotone {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(RepairRows, EveryListHasOneEntryPerRowAndHIsAWeight) {
  const std::vector<float> four(4, 1.0f);
  // -0.0 passes the >= 0 test just as 0.0 does, so a signed zero is an allowed weight.
  const std::vector<double> h = {0.5, -0.0, 0.0, 2.0};
  EXPECT_TRUE(IsOk(check_repair_rows(4, h, four, four, four)));
  EXPECT_TRUE(IsOk(check_repair_rows(4, h, four, four, std::nullopt)));
  // Zero rows with empty lists are accepted.
  EXPECT_TRUE(IsOk(check_repair_rows(0, {}, {}, {}, std::nullopt)));

  const std::vector<float> three(3, 1.0f);
  const std::vector<double> h3(3, 1.0);
  struct Case {
    std::vector<double> h;
    std::vector<float> y, weight;
    std::optional<std::vector<float>> offsets;
    ErrorKind kind;
    std::string display;
  };
  const std::vector<Case> cases = {
      {h3, four, four, four, ErrorKind::ShapeMismatch, "shape mismatch: h len 3 != n_rows 4"},
      {{}, four, four, four, ErrorKind::ShapeMismatch, "shape mismatch: h len 0 != n_rows 4"},
      {h, three, four, four, ErrorKind::ShapeMismatch, "shape mismatch: y len 3 != n_rows 4"},
      {h, four, three, four, ErrorKind::ShapeMismatch, "shape mismatch: weight len 3 != n_rows 4"},
      {h, four, four, three, ErrorKind::ShapeMismatch, "shape mismatch: exposure len 3 != n_rows 4"},
      // Lengths come first, whatever the values.
      {{kNan, 1, 1}, four, four, four, ErrorKind::ShapeMismatch, "shape mismatch: h len 3 != n_rows 4"},
      {{1, 1, kNan, -1}, four, four, four, ErrorKind::InvalidInput,
       "invalid input: h[2] must be finite and >= 0, got NaN"},
      {{1, -0.25, 1, 1}, four, four, std::nullopt, ErrorKind::InvalidInput,
       "invalid input: h[1] must be finite and >= 0, got -0.25"},
      {{1, 1, 1, kInf}, four, four, std::nullopt, ErrorKind::InvalidInput,
       "invalid input: h[3] must be finite and >= 0, got inf"},
  };
  for (const Case& c : cases) {
    // The optional vector is turned into an optional span, and its mismatch is reported under the
    // name "exposure".
    std::optional<std::span<const float>> offsets;
    if (c.offsets) offsets = std::span<const float>(*c.offsets);
    EXPECT_TRUE(IsNrError(check_repair_rows(4, c.h, c.y, c.weight, offsets), c.kind, c.display)) << c.display;
  }
}

TEST(RepairRows, ReanchoredRowsNeedAFiniteTargetAndWeight) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Zero targets and a weight of -0 are accepted under Poisson.
  EXPECT_TRUE(IsOk(check_reanchor_rows(std::vector<float>{0, 2.5f}, std::vector<float>{-0.0f, 1}, loss::Loss::poisson())));
  struct Case {
    std::vector<float> y, weight;
    std::string display;
  };
  const std::vector<Case> cases = {
      {{1, nan, 1}, {1, 1, 1}, "invalid input: reanchor y[1] must be finite, got NaN"},
      {{1, 1, -inf}, {1, 1, 1}, "invalid input: reanchor y[2] must be finite, got -inf"},
      {{1, 1, 1}, {1, -1, 1}, "invalid input: reanchor weight[1] must be finite and >= 0, got -1"},
      {{1, 1, 1}, {1, 1, nan}, "invalid input: reanchor weight[2] must be finite and >= 0, got NaN"},
      // The first bad row wins; on one row the target is named first.
      {{1, nan, nan}, {-1, -1, 1}, "invalid input: reanchor weight[0] must be finite and >= 0, got -1"},
      {{1, nan, 1}, {1, -1, 1}, "invalid input: reanchor y[1] must be finite, got NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(IsNrError(check_reanchor_rows(c.y, c.weight, loss::Loss::poisson()), ErrorKind::InvalidInput,
                          c.display))
        << c.display;
  }
}

// Domain rules by loss: Poisson and Tweedie need y >= 0, so -0 passes. Gamma needs y > 0, so -0 is
// refused and prints as "-0". Logistic needs y in [0, 1], and squared error accepts any finite
// value.
TEST(RepairRows, ReanchoredTargetsStayInsideTheLossDomain) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const loss::Loss tweedie = loss::Loss::tweedie(1.5f).value();
  const std::vector<float> ones(4, 1.0f);
  struct Case {
    loss::Loss loss;
    std::vector<float> y, weight;
    std::string display;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {loss::Loss::poisson(), {1, 0, 3, -500}, ones, "invalid input: poisson: y[3] must be >= 0, got -500"},
      {loss::Loss::poisson(), {1, -0.0f, 0, 2}, ones, ""},
      {loss::Loss::gamma(), {1, 0.5f, 0, 2}, ones, "invalid input: gamma: y[2] must be > 0, got 0"},
      {loss::Loss::gamma(), {-0.0f, 1, 1, 1}, ones, "invalid input: gamma: y[0] must be > 0, got -0"},
      {tweedie, {0, 1, -0.25f, 1}, ones, "invalid input: tweedie: y[2] must be >= 0, got -0.25"},
      {loss::Loss::logistic(), {0, 1, 1.5f, 0}, ones, "invalid input: logistic: y[2] must be in [0, 1], got 1.5"},
      {loss::Loss::logistic(), {0, -1, 1, 0}, ones, "invalid input: logistic: y[1] must be in [0, 1], got -1"},
      // A zero weight does not excuse the row: the loss refuses it as keep-sets do.
      {loss::Loss::poisson(), {1, -2, 1, 1}, {1, 0, 1, 1}, "invalid input: poisson: y[1] must be >= 0, got -2"},
      // Any finite target of squared error is in its domain.
      {loss::Loss::squared_error(), {-500, 1e30f, 0, 1}, ones, ""},
      // The finite texts come first, whatever row is outside the domain.
      {loss::Loss::poisson(), {-500, 1, nan, 1}, ones, "invalid input: reanchor y[2] must be finite, got NaN"},
      {loss::Loss::gamma(), {0, 1, 1, 1}, {1, 1, 1, -1}, "invalid input: reanchor weight[3] must be finite and >= 0, got -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    const Status st = check_reanchor_rows(c.y, c.weight, c.loss);
    // An empty display marks a case that must be accepted.
    if (c.display.empty()) {
      EXPECT_TRUE(IsOk(st));
    } else {
      EXPECT_TRUE(IsNrError(st, ErrorKind::InvalidInput, c.display));
    }
  }
}

}  // namespace
}  // namespace norva::monotone
