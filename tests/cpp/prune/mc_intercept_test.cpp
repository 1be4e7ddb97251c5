/*
 * Tests multiclass_intercept_shifts, which returns one additive shift per class on raw softmax
 * scores so that each class's weighted predicted probability total equals its weighted label
 * count. predicted_totals recomputes those totals directly from the shifted scores. The tests
 * cover small hand-solved cases, refusal messages that carry the caller's context string, and
 * matching totals on 500 random rows, once with class 0 pushed 40 above the rest. The last class's
 * shift stays exactly 0.
 */
#include "core/prune/mc_intercept.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::prune {
namespace {

using Scores = std::vector<std::vector<double>>;

// Per class, the weighted totals of the softmax probabilities after the
// shifts, the plain way.
std::vector<double> predicted_totals(const Scores& raw, const std::vector<double>& s, const std::vector<float>& w) {
  // Scores are indexed [class][row].
  const std::size_t k_classes = raw.size();
  std::vector<double> pred(k_classes, 0.0);
  for (std::size_t i = 0; i < w.size(); ++i) {
    // Subtracting the row maximum before exponentiating keeps exp finite even with the 40 offset.
    double m = -INFINITY;
    for (std::size_t k = 0; k < k_classes; ++k) m = std::max(m, raw[k][i] + s[k]);
    double sum = 0.0;
    for (std::size_t k = 0; k < k_classes; ++k) sum += std::exp(raw[k][i] + s[k] - m);
    for (std::size_t k = 0; k < k_classes; ++k) pred[k] += std::exp(raw[k][i] + s[k] - m) / sum * w[i];
  }
  return pred;
}

TEST(MulticlassInterceptShifts, SmallCases) {
  // Labels [0, 1, 1] on zero scores: class 0 must fall to probability 1/3.
  const auto two = multiclass_intercept_shifts(Scores{{0, 0, 0}, {0, 0, 0}}, std::vector<std::uint32_t>{0, 1, 1},
                                               std::vector<float>{1, 1, 1}, "t");
  ASSERT_TRUE(two.ok()) << two.error().display();
  // Worked case: with class 1 at 0, p0 = e^s0 / (e^s0 + 1) must be 1/3, so e^s0 = 1/2 and s0 = log
  // 0.5.
  EXPECT_NEAR((*two)[0], std::log(0.5), 1e-9);
  EXPECT_EQ((*two)[1], 0.0);

  // One class: nothing to move.
  const auto one = multiclass_intercept_shifts(Scores{{0.3, -2.0}}, std::vector<std::uint32_t>{0, 0},
                                               std::vector<float>{1, 2}, "t");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, std::vector<double>{0.0});

  // A class that never occurs, or no weight at all: all shifts 0.
  const Scores three = {{0.1, 0.2}, {0.3, -0.4}, {1.0, 0.0}};
  // Labels 0 and 2 leave class 1 unobserved in the first weight vector; the second has no weight
  // at all. Both must give three zero shifts.
  for (const std::vector<float>& w : {std::vector<float>{1, 1}, std::vector<float>{0, 0}}) {
    const auto none = multiclass_intercept_shifts(three, std::vector<std::uint32_t>{0, 2}, w, "t");
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, (std::vector<double>{0.0, 0.0, 0.0}));
  }
}

TEST(MulticlassInterceptShifts, Refusals) {
  const Scores raw = {{0, 0, 0}, {0, 0, 0}};
  const std::vector<float> w = {1, 1, 1};
  auto bad_label = multiclass_intercept_shifts(raw, std::vector<std::uint32_t>{0, 2, 1}, w, "keepset reanchor");
  ASSERT_FALSE(bad_label.ok());
  // The context string passed in appears in the message after "invalid input:".
  EXPECT_EQ(bad_label.error().display(), "invalid input: keepset reanchor: label 2 >= n_classes 2");
  auto short_w = multiclass_intercept_shifts(raw, std::vector<std::uint32_t>{0, 1, 1}, std::vector<float>{1, 1}, "c");
  ASSERT_FALSE(short_w.ok());
  EXPECT_EQ(short_w.error().display(), "shape mismatch: c: 2 weights for 3 labels");
  auto short_raw =
      multiclass_intercept_shifts(Scores{{0, 0, 0}, {0, 0}}, std::vector<std::uint32_t>{0, 1, 1}, w, "c");
  ASSERT_FALSE(short_raw.ok());
  EXPECT_EQ(short_raw.error().display(), "shape mismatch: c: class 1 has 2 scores for 3 labels");
}

TEST(MulticlassInterceptShifts, TotalsMatchOnRandomRows) {
  // Scores far off the labels (the first Newton steps are capped) and uneven
  // weights: after the shifts every class's predicted total is its observed
  // total, and the reference shift is exactly 0.
  test_support::TestRng rng(3);
  // The 40 offset puts class 0 far above the others on every row, so the shifts must move a long
  // way.
  for (const double offset : {0.0, 40.0}) {
    const std::size_t n = 500, k_classes = 4;
    Scores raw(k_classes, std::vector<double>(n));
    std::vector<std::uint32_t> labels(n);
    std::vector<float> w(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < k_classes; ++k) raw[k][i] = rng.unit() * 2.0 - 1.0 + (k == 0 ? offset : 0.0);
      labels[i] = static_cast<std::uint32_t>(rng.between(0, k_classes - 1));
      w[i] = static_cast<float>(0.25 + rng.unit());
    }
    const auto s = multiclass_intercept_shifts(raw, labels, w, "t");
    ASSERT_TRUE(s.ok()) << s.error().display();
    EXPECT_EQ((*s)[k_classes - 1], 0.0);
    std::vector<double> obs(k_classes, 0.0);
    double total = 0.0;
    // The comma expression adds each row's weight to its label's total and to the grand total.
    for (std::size_t i = 0; i < n; ++i) obs[labels[i]] += w[i], total += w[i];
    const std::vector<double> pred = predicted_totals(raw, *s, w);
    // The tolerance scales with the total weight, 1e-9 of it.
    for (std::size_t k = 0; k < k_classes; ++k) EXPECT_NEAR(pred[k], obs[k], 1e-9 * total) << offset << " " << k;
  }
}

}  // namespace
}  // namespace norva::prune
