/*
 * Checks three per-round settings. resolve_monotone turns the spec's map from feature names to
 * signs into one byte per model axis. round_lambda scales a base lambda by the mean hessian of the
 * training rows when its flag is set. reweighted_gh multiplies the gradient and hessian of sampled
 * rows by per-row weights. Faults must come back as errors with exact kinds and messages.
 */
#include "core/engine/boost/loop/round_settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/loss/loss.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::engine::boost {
namespace {

using constraints::MonoSign;

// A squared-error spec whose only setting is the monotone map.
FitSpec spec_with(std::map<std::string, MonoSign> monotone) {
  FitSpec spec(loss::Loss::squared_error());
  spec.monotone = std::move(monotone);
  return spec;
}

TEST(ResolveMonotone, KeysNameAxesInKeyOrder) {
  // Key order is "f+0" < "f0" < "f007": axis 0 ends with the sign of "f0".
  const auto signs = resolve_monotone(
      spec_with({{"f0", MonoSign::NonDecreasing}, {"f+0", MonoSign::NonIncreasing}, {"f007", MonoSign::NonIncreasing}}),
      8);
  ASSERT_TRUE(IsOk(signs));
  EXPECT_EQ(*signs, (std::vector<std::uint8_t>{0, 255, 255, 255, 255, 255, 255, 1}));
  // With no keys every axis gets 255, so 255 marks an unconstrained axis; the first case shows
  // NonDecreasing as 0 and NonIncreasing as 1.
  const auto none = resolve_monotone(spec_with({}), 3);
  ASSERT_TRUE(IsOk(none));
  EXPECT_EQ(*none, (std::vector<std::uint8_t>{255, 255, 255}));
}

// Accepted keys seen here are f followed by decimal digits, with one optional leading plus and
// leading zeros; other shapes are unknown, and a parsed axis at or past the count is out of range.
// With several keys, the first bad one in std::map order is reported.
TEST(ResolveMonotone, FirstBadKeyInKeyOrder) {
  struct Case {
    std::map<std::string, MonoSign> monotone;
    std::string message;
  };
  const auto unknown = [](const std::string& key) {
    return "unknown monotone feature `" + key + "`; expected default name f{axis}";
  };
  // Twenty nines must be reported as an unknown name, not as an axis outside the model.
  const std::string twenty_nines(20, '9');
  const std::vector<Case> cases = {
      {{{"f-1", MonoSign::NonDecreasing}}, unknown("f-1")},
      {{{"x0", MonoSign::NonDecreasing}}, unknown("x0")},
      {{{"f", MonoSign::NonDecreasing}}, unknown("f")},
      {{{"f+", MonoSign::NonDecreasing}}, unknown("f+")},
      {{{"f++1", MonoSign::NonDecreasing}}, unknown("f++1")},
      {{{"f1 ", MonoSign::NonDecreasing}}, unknown("f1 ")},
      {{{"f" + twenty_nines, MonoSign::NonDecreasing}}, unknown("f" + twenty_nines)},
      {{{"f8", MonoSign::NonDecreasing}}, "monotone feature `f8` is outside 8 model axes"},
      // "f9" sorts before "x0", so its fault is the one reported.
      {{{"x0", MonoSign::NonDecreasing}, {"f9", MonoSign::NonDecreasing}},
       "monotone feature `f9` is outside 8 model axes"},
  };
  for (const Case& c : cases) {
    const auto r = resolve_monotone(spec_with(c.monotone), 8);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidConfig);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// With the flag off the base 1.5 comes back unchanged. With it on, the base is multiplied by the
// mean hessian of the listed rows, so equal hessians of 2 give 3.0. With no training rows the base
// is returned as is.
TEST(RoundLambda, ScaledByTheMeanTrainingHessian) {
  struct Case {
    const char* name;
    bool scale_invariant;
    std::vector<float> h;
    std::vector<std::uint32_t> rows;
    double expected;
  };
  const std::vector<Case> cases = {
      {"flag off", false, {2.0f, 2.0f}, {0, 1}, 1.5},
      {"equal hessians", true, {2.0f, 2.0f, 2.0f}, {0, 2}, 3.0},
      // Only the training rows count: (1 + 3) / 2 = 2.
      {"subset", true, {1.0f, 100.0f, 3.0f}, {0, 2}, 3.0},
      {"no training rows", true, {2.0f}, {}, 1.5},
  };
  for (const Case& c : cases) {
    const auto r = round_lambda(c.scale_invariant, c.h, c.rows, 1.5);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
  // Row 1 is past the single hessian, which is an internal error.
  const auto escaped = round_lambda(true, std::vector<float>{1.0f}, std::vector<std::uint32_t>{0, 1}, 1.0);
  ASSERT_FALSE(escaped.ok());
  EXPECT_EQ(escaped.error().display(), "internal bug: round_lambda: row escaped gh.h");
}

// Weights pair with positions in the row list: row 1 takes w[0] and row 2 takes w[1]. Each product
// is taken in f64 and rounded once to f32, and rows not sampled are copied unchanged.
TEST(ReweightedGh, SampledRowsScaledInF64) {
  const loss::GradHess gh{{0.1f, -0.7f, 1.3f, 2.0f}, {1.0f, 0.3f, 0.9f, 4.0f}};
  const std::vector<std::uint32_t> rows = {1, 2};
  const std::vector<double> w = {1.0 / 3.0, 7.5};
  auto scaled = [](float v, double weight) { return static_cast<float>(static_cast<double>(v) * weight); };
  const loss::GradHess expected{{0.1f, scaled(-0.7f, w[0]), scaled(1.3f, w[1]), 2.0f},
                                {1.0f, scaled(0.3f, w[0]), scaled(0.9f, w[1]), 4.0f}};
  const auto out = reweighted_gh(gh, rows, w);
  ASSERT_TRUE(IsOk(out));
  EXPECT_EQ(out->g, expected.g);
  EXPECT_EQ(out->h, expected.h);
  EXPECT_EQ(gh.g[1], -0.7f);  // the input is untouched

  // A reused buffer of another size, and the input itself, give the same values.
  loss::GradHess reused{std::vector<float>(9, 5.0f), {}};
  ASSERT_TRUE(IsOk(reweighted_gh_into(gh, rows, w, reused)));
  EXPECT_EQ(reused.g, expected.g);
  EXPECT_EQ(reused.h, expected.h);
  loss::GradHess in_place = gh;
  // The same object as input and output must still give the expected values.
  ASSERT_TRUE(IsOk(reweighted_gh_into(in_place, rows, w, in_place)));
  EXPECT_EQ(in_place.g, expected.g);
  EXPECT_EQ(in_place.h, expected.h);
}

// Each case breaks one rule: a weight count unequal to the row list, a row past the gradient, or a
// row past the hessian.
TEST(ReweightedGh, Faults) {
  struct Case {
    const char* name;
    loss::GradHess gh;
    std::vector<std::uint32_t> rows;
    std::vector<double> w;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"lengths", {{1.0f}, {1.0f}}, {0}, {}, "MVS reweight length does not match sampled rows"},
      {"gradient", {{1.0f}, {1.0f, 1.0f}}, {1}, {2.0}, "MVS reweight row escaped gradient"},
      {"hessian", {{1.0f, 1.0f}, {1.0f}}, {1}, {2.0}, "MVS reweight row escaped hessian"},
  };
  for (const Case& c : cases) {
    const auto r = reweighted_gh(c.gh, c.rows, c.w);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Internal) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace norva::engine::boost
