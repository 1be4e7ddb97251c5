/*
 * Checks the multiclass softmax path, where raw scores are held as one column per class.
 * multiclass_labels turns float labels into class ids, and multiclass_init gives weighted log
 * priors. multiclass_softmax writes each row's probabilities into a row-major n × K buffer, from
 * which fill_grad_hess_from_probs derives one class's gradient and hessian. The deviance functions
 * average the weighted negative log probability of each row's true class. Results are compared
 * exactly against naive_softmax and must not change between one and four threads.
 */
#include "core/engine/boost/loop/softmax.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/cpp/engine/boost/round_fixtures.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::engine::boost {
namespace {

using testing::random_scores;
using Columns = std::vector<std::vector<float>>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Both 0.0 and -0.0 become id 0.
TEST(MulticlassLabels, IntegersBelowTheClassCount) {
  const auto ids = multiclass_labels(std::vector<float>{0.0f, -0.0f, 2.0f, 1.0f}, 3);
  ASSERT_TRUE(IsOk(ids));
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{0, 0, 2, 1}));

  struct Case {
    float value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {1.5f, "multiclass label[1] must be a non-negative integer, got 1.5"},
      {-1.0f, "multiclass label[1] must be a non-negative integer, got -1"},
      {kNaN, "multiclass label[1] must be a non-negative integer, got NaN"},
      {kInf, "multiclass label[1] must be a non-negative integer, got inf"},
      {3.0f, "multiclass label[1] = 3 >= n_classes 3"},
      // Beyond the u32 range the id saturates before the class check.
      {1e10f, "multiclass label[1] = 4294967295 >= n_classes 3"},
  };
  for (const Case& c : cases) {
    // The bad value sits at index 1 with a NaN at index 2, so each message naming index 1 shows
    // the first bad label is the one reported.
    const auto r = multiclass_labels(std::vector<float>{1.0f, c.value, kNaN}, 3);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(MulticlassInit, WeightedLogPriorsWithAFloor) {
  const std::vector<std::uint32_t> ids = {0, 1, 1, 0, 1};
  const std::vector<float> w = {1.0f, 1.0f, 2.0f, 0.0f, 0.0f};
  const auto f0 = multiclass_init(ids, w, 3);
  ASSERT_TRUE(IsOk(f0));
  ASSERT_EQ(f0->size(), 3u);
  EXPECT_EQ((*f0)[0], std::log(0.25));
  EXPECT_EQ((*f0)[1], std::log(0.75));
  EXPECT_EQ((*f0)[2], std::log(1e-12));  // the absent class, about -27.63

  // All-zero weights and no rows at all both leave a total of zero.
  for (const auto& weights : {std::vector<float>{0.0f, 0.0f}, std::vector<float>{}}) {
    const std::vector<std::uint32_t> some(weights.size(), 0);
    const auto r = multiclass_init(some, weights, 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "invalid input: multiclass init: non-positive total weight");
  }
  // Label 2 with two classes, then a weight list shorter than the labels.
  const auto escaped = multiclass_init(std::vector<std::uint32_t>{0, 2}, std::vector<float>{1.0f, 1.0f}, 2);
  ASSERT_FALSE(escaped.ok());
  EXPECT_EQ(escaped.error().display(), "internal bug: multiclass init label escaped");
  const auto short_w = multiclass_init(std::vector<std::uint32_t>{0, 1}, std::vector<float>{1.0f}, 2);
  ASSERT_FALSE(short_w.ok());
  EXPECT_EQ(short_w.error().display(), "internal bug: multiclass init weight row escaped");
}

// One row's probabilities by the definition, in f32.
std::vector<float> naive_softmax(const std::vector<float>& scores) {
  float m = -kInf;
  for (const float s : scores) m = std::fmax(m, s);
  if (!std::isfinite(m)) m = 0.0f;
  std::vector<float> e;
  float sum = 0.0f;
  for (const float s : scores) {
    const float d = s - m;
    e.push_back(std::exp(std::isnan(d) ? d : std::fmin(std::fmax(d, -30.0f), 30.0f)));
    sum += e.back();
  }
  for (float& x : e) x = std::isfinite(sum) && sum > 0.0f ? x / sum : 1.0f / static_cast<float>(scores.size());
  return e;
}

TEST(MulticlassSoftmax, EdgeRows) {
  const float tiny = std::exp(-30.0f);
  const float big = std::exp(30.0f);
  struct Case {
    const char* name;
    std::vector<float> scores;
    std::vector<float> expected;
  };
  // Traced through naive_softmax: the gap of -100 clamps to -30; the NaN makes the sum NaN, giving
  // 1/3 each; all -inf gives equal exp(-30) terms and so 0.5 each.
  const std::vector<Case> cases = {
      {"clamped gap", {0.0f, 100.0f}, {tiny / (1.0f + tiny), 1.0f / (1.0f + tiny)}},
      {"nan", {kNaN, 1.0f, 2.0f}, {1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f}},
      // +inf makes the shift 0: that class weighs exp(30), -inf weighs exp(-30).
      {"infinities",
       {kInf, 0.0f, -kInf},
       {big / (big + 1.0f + tiny), 1.0f / (big + 1.0f + tiny), tiny / (big + 1.0f + tiny)}},
      {"all -inf", {-kInf, -kInf}, {0.5f, 0.5f}},
      {"equal", {3.0f, 3.0f, 3.0f, 3.0f}, {0.25f, 0.25f, 0.25f, 0.25f}},
  };
  for (const Case& c : cases) {
    Columns raw;
    for (const float s : c.scores) raw.push_back({s});
    std::vector<float> probs(50, 9.0f);  // a longer old buffer is cut to n x K
    // Each score is its own one-row class column, so K is the score count and n is 1.
    const Status s = multiclass_softmax(raw, raw.size(), 1, probs);
    ASSERT_TRUE(s.ok()) << c.name;
    EXPECT_EQ(probs, c.expected) << c.name;
  }
}

// Scores in [-40, 40) reach the clamp often; every seventh row is checked bit for bit at position
// i * K + k.
TEST(MulticlassSoftmax, RowMajorOverManyRows) {
  constexpr std::size_t kRows = 40000;
  constexpr std::size_t kK = 3;
  Columns raw;
  for (std::size_t k = 0; k < kK; ++k) raw.push_back(random_scores(kRows, 10 + k, -40.0f, 40.0f));
  std::vector<float> probs;
  ASSERT_TRUE(IsOk(multiclass_softmax(raw, kK, kRows, probs)));
  ASSERT_EQ(probs.size(), kRows * kK);
  for (std::size_t i = 0; i < kRows; i += 7) {
    const std::vector<float> p = naive_softmax({raw[0][i], raw[1][i], raw[2][i]});
    for (std::size_t k = 0; k < kK; ++k) ASSERT_EQ(probs[i * kK + k], p[k]) << i << " " << k;
  }
}

TEST(MulticlassSoftmax, ShapeFaults) {
  std::vector<float> probs;
  // Two columns for three classes, then a second column one row short.
  const auto few = multiclass_softmax(Columns{{1.0f}, {1.0f}}, 3, 1, probs);
  ASSERT_FALSE(few.ok());
  EXPECT_EQ(few.error().display(), "shape mismatch: multiclass softmax has 2 raw columns, expected 3");
  const auto short_col = multiclass_softmax(Columns{{1.0f, 2.0f}, {1.0f}}, 2, 2, probs);
  ASSERT_FALSE(short_col.ok());
  EXPECT_EQ(short_col.error().display(), "shape mismatch: multiclass softmax raw class 1 has 1 rows, expected 2");
}

// The cases fit g = w(p - y) and h = w·p·(1 - p), where y is 1 when the row's id is the class. For
// example, row 0 gives 2 × 0.25 = 0.5 and 2 × 0.25 × 0.75 = 0.375. A hessian of zero or NaN is
// raised to 1e-16.
TEST(MulticlassGradHess, PerRowValuesAndTheHessianFloor) {
  // K = 2, class k = 1: probabilities of class 1 are the odd entries.
  struct Row {
    float p1;
    std::uint32_t id;
    float w;
    float g, h;
  };
  const std::vector<Row> rows = {
      {0.25f, 0, 2.0f, 0.5f, 0.375f},
      {0.25f, 1, 2.0f, -1.5f, 0.375f},
      {0.0f, 1, 1.0f, -1.0f, 1e-16f},
      {1.0f, 1, 1.0f, 0.0f, 1e-16f},
      {0.5f, 0, 0.0f, 0.0f, 1e-16f},  // a zero weight: no gradient, floored hessian
      {kNaN, 0, 1.0f, kNaN, 1e-16f},
  };
  std::vector<float> probs;
  std::vector<std::uint32_t> ids;
  std::vector<float> w;
  for (const Row& r : rows) {
    probs.push_back(1.0f - r.p1);
    probs.push_back(r.p1);
    ids.push_back(r.id);
    w.push_back(r.w);
  }
  // Old buffers of 20 and 1 entries must come back resized to one entry per row.
  loss::GradHess gh{std::vector<float>(20, 5.0f), std::vector<float>(1, 5.0f)};
  // Class 1 of K = 2 classes.
  ASSERT_TRUE(IsOk(fill_grad_hess_from_probs(probs, ids, w, 1, 2, gh)));
  ASSERT_EQ(gh.g.size(), rows.size());
  ASSERT_EQ(gh.h.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (std::isnan(rows[i].g)) {
      EXPECT_TRUE(std::isnan(gh.g[i])) << i;
    } else {
      EXPECT_EQ(gh.g[i], rows[i].g) << i;
    }
    EXPECT_EQ(gh.h[i], rows[i].h) << i;
  }
}

// Each case breaks one rule: a weight list shorter than the labels, class 2 of 2, a K so large
// that n × K overflows, and four probabilities where 2 × 3 are needed.
TEST(MulticlassGradHess, Faults) {
  loss::GradHess gh;
  const std::vector<float> p4(4, 0.5f);
  const std::vector<std::uint32_t> ids = {0, 1};
  const std::vector<float> w = {1.0f, 1.0f};
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"lengths", [&] { return fill_grad_hess_from_probs(p4, ids, std::vector<float>{1.0f}, 0, 2, gh); },
       "shape mismatch: multiclass gradient weight len 1 != label len 2"},
      {"class", [&] { return fill_grad_hess_from_probs(p4, ids, w, 2, 2, gh); },
       "internal bug: multiclass gradient class 2 >= n_classes 2"},
      {"overflow",
       [&] { return fill_grad_hess_from_probs(p4, ids, w, 0, std::numeric_limits<std::size_t>::max(), gh); },
       "internal bug: multiclass gradient size overflows usize"},
      {"probs", [&] { return fill_grad_hess_from_probs(p4, ids, w, 0, 3, gh); },
       "shape mismatch: multiclass gradient probability len 4 != n*K 6"},
  };
  for (const Case& c : cases) {
    const Status s = c.call();
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().display(), c.display) << c.name;
  }
}

// The deviance is the weight-averaged -log of the true class's probability over the listed rows,
// with a repeated row counted each time: for rows 0, 1, 0 the weights sum to 2 + 1 + 2 = 5. Row
// 1's gap of 100 is clamped to 30, which gives p1.
TEST(MulticlassDeviance, WeightedMeanOverListedRows) {
  const double ln2 = std::log(2.0);
  const double floor_term = 30.0 * std::log(10.0);  // -ln(1e-30)
  // Row 0: equal scores; row 1: class 1 far ahead; rows 2 and 3 hold a NaN.
  const Columns raw = {{0.0f, 0.0f, kNaN, 1.0f}, {0.0f, 100.0f, 0.0f, kNaN}};
  const std::vector<std::uint32_t> ids = {0, 1, 0, 0};
  const std::vector<float> w = {2.0f, 1.0f, 1.0f, 3.0f};
  const double p1 = 1.0 / (static_cast<double>(std::exp(-30.0f)) + 1.0);
  struct Case {
    const char* name;
    std::vector<std::uint32_t> rows;
    double expected;
  };
  const std::vector<Case> cases = {
      {"equal scores", {0}, ln2},
      {"repeats", {0, 1, 0}, (2.0 * ln2 - std::log(p1) + 2.0 * ln2) / 5.0},
      // A NaN score, in the true class or another, costs the floored term.
      {"nan true class", {2}, floor_term},
      {"nan other class", {3}, floor_term},
  };
  // Scratch starts at 100 entries and must be resized to the row count; the result must equal the
  // form that allocates its own buffer.
  std::vector<double> scratch(100, 1.0);
  for (const Case& c : cases) {
    const auto d = multiclass_deviance_for_rows_with_scratch(raw, ids, w, c.rows, scratch);
    ASSERT_TRUE(d.ok()) << c.name;
    EXPECT_NEAR(*d, c.expected, 1e-12) << c.name;
    EXPECT_EQ(scratch.size(), c.rows.size()) << c.name;
    const auto fresh = multiclass_deviance_for_rows(raw, ids, w, c.rows);
    ASSERT_TRUE(IsOk(fresh));
    EXPECT_EQ(*fresh, *d) << c.name;
  }
}

// Each case breaks one rule: no class columns, a short weight list, a short class column, no rows
// or only zero-weight rows, a row past the scores, and a label at or past the class count.
TEST(MulticlassDeviance, Faults) {
  const Columns raw = {{0.0f, 0.0f}, {0.0f, 0.0f}};
  const std::vector<std::uint32_t> ids = {0, 1};
  const std::vector<float> w = {1.0f, 0.0f};
  const std::vector<std::uint32_t> row0 = {0};
  struct Case {
    const char* name;
    std::function<Result<double>()> call;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"no class", [&] { return multiclass_deviance_for_rows(Columns{}, ids, w, row0); },
       "invalid input: multiclass deviance requires at least one raw class"},
      {"lengths", [&] { return multiclass_deviance_for_rows(raw, ids, std::vector<float>{1.0f}, row0); },
       "shape mismatch: multiclass deviance weight len 1 != label len 2"},
      {"column", [&] { return multiclass_deviance_for_rows(Columns{{0.0f, 0.0f}, {0.0f}}, ids, w, row0); },
       "shape mismatch: multiclass deviance raw class 1 has 1 rows, expected 2"},
      {"no rows", [&] { return multiclass_deviance_for_rows(raw, ids, w, {}); },
       "invalid input: multiclass deviance: non-positive total weight over eval rows"},
      {"zero weight", [&] { return multiclass_deviance_for_rows(raw, ids, w, std::vector<std::uint32_t>{1}); },
       "invalid input: multiclass deviance: non-positive total weight over eval rows"},
      {"row", [&] { return multiclass_deviance_for_rows(raw, ids, w, std::vector<std::uint32_t>{0, 2}); },
       "internal bug: multiclass deviance raw row escaped"},
      {"label",
       [&] {
         return multiclass_deviance_for_rows(raw, std::vector<std::uint32_t>{0, 2}, w, std::vector<std::uint32_t>{1});
       },
       "internal bug: multiclass deviance label class escaped"},
  };
  for (const Case& c : cases) {
    const auto r = c.call();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
}

// Softmax, the gradient for class 2 and the deviance run in task arenas of one and four threads.
// The probabilities, gradients, hessians and deviance must be identical, so no result may depend
// on how rows are split between threads.
TEST(MulticlassRound, SameResultsOnOneAndFourThreads) {
  constexpr std::size_t kRows = 70000;
  constexpr std::size_t kK = 4;
  Columns raw;
  for (std::size_t k = 0; k < kK; ++k) raw.push_back(random_scores(kRows, 40 + k, -6.0f, 6.0f));
  std::vector<std::uint32_t> ids(kRows);
  std::vector<std::uint32_t> rows;
  for (std::uint32_t i = 0; i < kRows; ++i) {
    // Labels cycle through the four classes, and every fifth row is left out of the deviance rows.
    ids[i] = i % kK;
    if (i % 5 != 0) rows.push_back(i);
  }
  const std::vector<float> w = random_scores(kRows, 7, 0.0f, 2.0f);
  auto run = [&](int threads) {
    std::vector<float> probs;
    loss::GradHess gh;
    double d = 0.0;
    tbb::task_arena arena(threads);
    arena.execute([&] {
      EXPECT_TRUE(IsOk(multiclass_softmax(raw, kK, kRows, probs)));
      EXPECT_TRUE(IsOk(fill_grad_hess_from_probs(probs, ids, w, 2, kK, gh)));
      d = *multiclass_deviance_for_rows(raw, ids, w, rows);
    });
    return std::make_tuple(probs, gh.g, gh.h, d);
  };
  EXPECT_EQ(run(1), run(4));
}

}  // namespace
}  // namespace norva::engine::boost
