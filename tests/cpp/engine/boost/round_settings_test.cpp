/*
 * Tests two round helpers. round_lambda, when its flag is set, multiplies the base lambda by the
 * mean hessian over the training rows. reweighted_gh and its in-place form multiply the sampled
 * rows' gradient and hessian by per-row weights in double precision, leaving other rows as they
 * were. Rows outside the arrays, or a weight count that differs from the row count, give internal
 * errors.
 */
#include "core/engine/boost/round_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norva::engine::boost {
namespace {

TEST(RoundLambda, ScaledByTheMeanTrainingHessian) {
  struct Case {
    const char* name;
    bool scale_invariant;
    std::vector<float> h;
    std::vector<std::uint32_t> rows;
    double expected;
  };
  // With base 1.5: equal hessians of 2 give 1.5 * 2 = 3, while the flag off or an empty row list
  // return the base unchanged.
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
  // Row 1 lies past a one-entry hessian and is reported as an internal bug.
  const auto escaped = round_lambda(true, std::vector<float>{1.0f}, std::vector<std::uint32_t>{0, 1}, 1.0);
  ASSERT_FALSE(escaped.ok());
  EXPECT_EQ(escaped.error().display(), "internal bug: round_lambda: row escaped gh.h");
}

TEST(ReweightedGh, SampledRowsScaledInF64) {
  const loss::GradHess gh{{0.1f, -0.7f, 1.3f, 2.0f}, {1.0f, 0.3f, 0.9f, 4.0f}};
  const std::vector<std::uint32_t> rows = {1, 2};
  const std::vector<double> w = {1.0 / 3.0, 7.5};
  // Each expected value is the float widened to double, multiplied, and rounded back to float
  // once.
  auto scaled = [](float v, double weight) { return static_cast<float>(static_cast<double>(v) * weight); };
  const loss::GradHess expected{{0.1f, scaled(-0.7f, w[0]), scaled(1.3f, w[1]), 2.0f},
                                {1.0f, scaled(0.3f, w[0]), scaled(0.9f, w[1]), 4.0f}};
  const auto out = reweighted_gh(gh, rows, w);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->g, expected.g);
  EXPECT_EQ(out->h, expected.h);
  EXPECT_EQ(gh.g[1], -0.7f);  // the input is untouched

  // A reused buffer of another size, and the input itself, give the same values.
  loss::GradHess reused{std::vector<float>(9, 5.0f), {}};
  // The nine-entry buffer holding 5.0 comes out equal to the four-row result, so none of its old
  // contents remain.
  ASSERT_TRUE(reweighted_gh_into(gh, rows, w, reused).ok());
  EXPECT_EQ(reused.g, expected.g);
  EXPECT_EQ(reused.h, expected.h);
  loss::GradHess in_place = gh;
  // Passing the same object as input and output gives the same values as a separate buffer.
  ASSERT_TRUE(reweighted_gh_into(in_place, rows, w, in_place).ok());
  EXPECT_EQ(in_place.g, expected.g);
  EXPECT_EQ(in_place.h, expected.h);
}

TEST(ReweightedGh, Faults) {
  struct Case {
    const char* name;
    loss::GradHess gh;
    std::vector<std::uint32_t> rows;
    std::vector<double> w;
    std::string message;
  };
  // The weight count is checked against the row list, and a sampled row past the gradient or past
  // the hessian is named separately.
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
