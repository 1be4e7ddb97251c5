/*
 * Checks the out-of-bag cell correction in two parts: guard_lambda's choice of step, and
 * attach_oob_cell_correction against a replay of its contract written out by hand. make_bagged
 * fits a three-bag Poisson soup and builds one out-of-bag score vector per bag, moved by a planted
 * effect on axis 1. correction_by_hand averages those scores per row, adds the exposure offset and
 * turns the loss gradients into Newton residuals. It then fits the bank on the rows outside the
 * guard and scales it by the guard's step. The tests compare the attached bank with this replay,
 * check that a soup with no supports is returned unchanged, and match the profile lines printed
 * while NORVA_PROFILE is set.
 */
#include "core/engine/boost/ensemble/oob_correction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "core/cell_refit/correction.hpp"
#include "core/data/bin.hpp"
#include "core/engine/boost/ensemble/fit.hpp"
#include "core/engine/boost/ensemble/outer_bag.hpp"
#include "tests/cpp/engine/boost/ensemble/ensemble_fixtures.hpp"
#include "tests/cpp/engine/boost/fit_fixtures.hpp"

namespace norva::engine::boost {
namespace {

using testing::bagged_config;
using testing::expect_same_model;
using testing::Family;
using testing::make_planted;
using testing::PlantedData;
using testing::value_or_fail;
using CellRefit = boosters::EnsembleSpec::CellRefit;

// ---------------------------------------------------------------------------
// The guard's step.

TEST(GuardLambda, PicksTheStrictlyBestStepOfFive) {
  // Squared error with zero out-of-bag scores, so a step s applied to delta = k·y lands exactly on
  // y when s = 1/k.
  const loss::Loss se = loss::Loss::squared_error();
  const std::vector<float> y = {1.0f, -2.0f, 0.5f, 3.0f};
  const std::vector<float> oob = {0.0f, 0.0f, 0.0f, 0.0f};
  const std::vector<float> ones(4, 1.0f);
  // Builds k times the gap between y and the out-of-bag score, so the best step is the reciprocal
  // of k whenever that value is one of the candidate steps.
  auto scaled = [&](float k) {
    std::vector<float> d(4);
    for (std::size_t i = 0; i < 4; ++i) d[i] = k * (y[i] - oob[i]);
    return d;
  };
  struct Case {
    const char* what;
    std::vector<float> delta;
    std::vector<float> weights;
    float want;
  };
  // The wanted steps come from 0, 0.25, 0.5, 0.75 and 1. With k = 2 the step 0.5 reaches y. With k
  // = -1 every positive step moves away from y, so 0 wins. When all deviances are equal, the
  // smallest step is kept. When every guard row weighs zero, the bank is kept whole, as it is with
  // no guard rows at all.
  const Case cases[] = {
      {"delta reaches y", scaled(1.0f), ones, 1.0f},
      {"delta overshoots twice", scaled(2.0f), ones, 0.5f},
      {"delta overshoots four times", scaled(4.0f), ones, 0.25f},
      {"delta points away", scaled(-1.0f), ones, 0.0f},
      {"delta zero: equal deviances keep the smallest step", std::vector<float>(4, 0.0f), ones, 0.0f},
      {"weightless guard rows measure nothing", scaled(-1.0f), std::vector<float>(4, 0.0f), 1.0f},
      {"one weighted row decides", {0.0f, 0.0f, 0.0f, -6.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, 0.0f},
  };
  for (const Case& c : cases) {
    // Every case must succeed; the case label is printed with the error so a failure names its row
    // of the table.
    auto got = guard_lambda(se, y, oob, c.delta, c.weights);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().display();
    EXPECT_EQ(*got, c.want) << c.what;
  }
  // No guard rows: the bank is kept.
  auto none = guard_lambda(se, {}, {}, {}, {});
  // Empty guard inputs must still succeed and return a step of 1.
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 1.0f);
}

// ---------------------------------------------------------------------------
// Attaching the correction.

struct Bagged {
  // The planted rows and matrix: the Poisson data with weights and exposure that the soup, spec
  // and out-of-bag scores are all built from.
  PlantedData data;
  // The Poisson spec built from the planted data, with seed 3.
  FitSpec spec;
  // The three-bag soup, fitted on the planted data with seed 3.
  Model soup;
  // One record per bag, holding that bag's membership and a score for each row; rows inside the
  // bag keep a score of 0.
  std::vector<BagOob> oobs;
};

// A three-bag soup over planted Poisson data, with out-of-bag records whose
// scores are the soup's own raw scores moved by a planted cell effect the
// correction can find.
Bagged make_bagged(std::vector<float>* weights_override = nullptr) {
  // 2000 rows over 4 axes with 10 bins each, with weights and exposure. This is enough rows that
  // every bag leaves rows out and the guard gets rows.
  Bagged b{make_planted({.n_rows = 2000, .n_axes = 4, .n_bins = 10, .seed = 12, .family = Family::Poisson,
                         .weights = true, .exposure = true}),
           FitSpec(loss::Loss::poisson()), {}, {}};
  // The override must replace the weights before the spec is built on the next line, so that the
  // spec and the replay both see the overridden weights.
  if (weights_override) b.data.weights = *weights_override;
  b.spec = b.data.spec(loss::Loss::poisson());
  b.spec.seed = 3;
  Config config = bagged_config(3, 1.0f);
  b.soup = value_or_fail(fit(config, b.data.matrix, b.data.y, b.spec, {}), "soup");
  const std::size_t n = b.data.y.size();
  std::vector<float> raw(n, 0.0f);
  std::vector<std::uint32_t> all(n);
  for (std::uint32_t r = 0; r < n; ++r) all[r] = r;
  // Scores every row with the soup's trees, giving the raw scores that the planted bump is added
  // to.
  EXPECT_TRUE(b.soup.score_trees_rows(b.data.matrix, all, raw).ok());
  for (std::size_t k = 0; k < b.soup.bag_membership->size(); ++k) {
    BagOob oob{(*b.soup.bag_membership)[k], std::vector<float>(n, 0.0f)};
    for (std::size_t r = 0; r < n; ++r) {
      if (oob.in_bag[r]) continue;
      // Rows whose axis-1 bin is above 5 are pushed up by 0.3 and the rest down by 0.2. The extra
      // 0.01·k makes each bag's scores differ, so the average over bags matters.
      const float bump = b.data.matrix.columns[1][r] > 5 ? 0.3f : -0.2f;
      oob.scores[r] = raw[r] + bump + 0.01f * static_cast<float>(k);
    }
    b.oobs.push_back(std::move(oob));
  }
  return b;
}

// The correction written out from its contract, step by step.
std::optional<CorrectionBank> correction_by_hand(const Bagged& b, const CellRefit& settings, float* lambda_out,
                                                 std::size_t* guard_rows_out) {
  // Returns nullopt when there are no supports or when the guard picks a step of 0. The chosen
  // step and the number of guard rows are written through the out-pointers, so callers can check
  // them even when no bank is returned.
  const std::size_t n = b.data.y.size();
  std::vector<float> oob(n);
  std::vector<std::uint32_t> count(n, 0);
  for (std::size_t r = 0; r < n; ++r) {
    double sum = 0.0;
    for (const BagOob& bag : b.oobs) {
      if (bag.in_bag[r]) continue;
      sum += bag.scores[r];
      ++count[r];
    }
    // A row that every bag contains has no out-of-bag score and falls back to f0. Its count stays
    // 0, so the residual loop below skips it.
    oob[r] = count[r] > 0 ? static_cast<float>(sum / count[r]) : b.soup.f0;
  }
  // Adds the exposure offset so the averaged scores sit on the same scale the Poisson loss is
  // evaluated on.
  const std::vector<float> offset = *data::exposure::compute_offset(*b.data.exposure, n);
  for (std::size_t r = 0; r < n; ++r) oob[r] += offset[r];
  const std::vector<float>& w = *b.data.weights;
  loss::GradHess gh;
  gh.g.assign(n, 0.0f);
  gh.h.assign(n, 0.0f);
  // The gradients and hessians are taken at the averaged out-of-bag scores, not at the soup's
  // in-bag predictions.
  EXPECT_TRUE(b.spec.loss.grad_hess(b.data.y, oob, w, gh).ok());
  std::vector<double> residual(n, 0.0), weight(n, 0.0);
  std::vector<std::uint32_t> guard;
  for (std::uint32_t r = 0; r < n; ++r) {
    if (count[r] == 0) continue;
    // A multiply-shift hash of the row index keeps the rows whose top seven bits fall below 19,
    // about 19 in 128 rows. These rows only measure the step and get no residual, so the bank is
    // not fitted on them.
    if (((std::uint64_t{r} * 0x9E3779B97F4A7C15ull) >> 57) < 19) {
      guard.push_back(r);
      continue;
    }
    // Floors the hessian at 1e-12 so the Newton residual −g/h stays finite. The hessian also
    // serves as that row's weight.
    const double h = std::max(static_cast<double>(gh.h[r]), 1e-12);
    residual[r] = -static_cast<double>(gh.g[r]) / h;
    weight[r] = h;
  }
  *guard_rows_out = guard.size();
  const auto supports = cell_refit::correctable_supports(b.soup);
  if (supports.empty()) return std::nullopt;
  Model with = b.soup;
  // The bank is fitted with the outer-bag refit spec, built from the settings' base and gamma.
  with.correction = value_or_fail(
      cell_refit::fit_cell_correction(b.soup, b.data.matrix, residual, weight, supports,
                                      cell_refit::CellRefitSpec::outer_bag(settings.base, settings.gamma)),
      "bank");
  std::vector<float> gy, go, gd, gw;
  std::vector<std::uint8_t> bins(b.data.matrix.columns.size());
  for (const std::uint32_t r : guard) {
    for (std::size_t a = 0; a < bins.size(); ++a) bins[a] = b.data.matrix.columns[a][r];
    // Each guard row's delta comes from the bank before scaling, so the guard measures how much of
    // the full bank to adopt.
    gd.push_back(static_cast<float>(*with.correction_delta(bins)));
    gy.push_back(b.data.y[r]);
    go.push_back(oob[r]);
    gw.push_back(w[r]);
  }
  const float lambda = value_or_fail(guard_lambda(b.spec.loss, gy, go, gd, gw), "lambda");
  *lambda_out = lambda;
  // A step of 0 means the guard rejects the bank, and no correction is attached.
  if (lambda == 0.0f) return std::nullopt;
  // Scaling every table value by λ gives the bank that the attach step is expected to store.
  for (CorrectionTable& t : with.correction->tables) {
    for (double& v : t.values) v *= static_cast<double>(lambda);
  }
  return with.correction;
}

// The attached bank must equal the replay's bank exactly, and nothing outside the correction may
// change.
TEST(OobCellCorrection, FollowsTheContractStepByStep) {
  const Bagged b = make_bagged();
  const CellRefit settings{2.0, 2.0};
  float lambda = -1.0f;
  std::size_t guard_rows = 0;
  const std::optional<CorrectionBank> want = correction_by_hand(b, settings, &lambda, &guard_rows);
  // The guard must have rows, and the step must be positive; otherwise the comparison below would
  // only check two empty banks.
  EXPECT_GT(guard_rows, 0u);
  // The planted bump on axis 1 is worth adopting.
  EXPECT_GT(lambda, 0.0f);
  const Model got =
      value_or_fail(attach_oob_cell_correction(b.soup, b.data.matrix, b.data.y, b.spec, b.oobs, settings, {}), "attach");
  EXPECT_EQ(got.correction, want);
  // Copies the soup's correction back in so that expect_same_model compares every other field.
  Model rest = got;
  rest.correction = b.soup.correction;
  expect_same_model(rest, b.soup, "everything but the correction");
}

// Weights of zero on exactly the guard rows leave the guard nothing to measure, so the step must
// be 1 and the full fitted bank must be attached.
TEST(OobCellCorrection, WeightlessGuardRowsKeepTheFittedBank) {
  // Every guard row of the fit has weight 0, every other row weight 1.
  std::vector<float> w(2000, 1.0f);
  for (std::uint32_t r = 0; r < w.size(); ++r) {
    // The replay must pick the same rows as is_guard_key; the step of 1 asserted below depends on
    // that.
    if (cell_refit::is_guard_key(r)) w[r] = 0.0f;
  }
  const Bagged b = make_bagged(&w);
  const CellRefit settings{2.0, 2.0};
  float lambda = -1.0f;
  std::size_t guard_rows = 0;
  const std::optional<CorrectionBank> want = correction_by_hand(b, settings, &lambda, &guard_rows);
  ASSERT_GT(guard_rows, 0u);
  EXPECT_EQ(lambda, 1.0f);
  ASSERT_TRUE(want.has_value());
  const Model got =
      value_or_fail(attach_oob_cell_correction(b.soup, b.data.matrix, b.data.y, b.spec, b.oobs, settings, {}), "attach");
  EXPECT_EQ(got.correction, want);

  // The whole bagged fit goes through as well.
  Config config = bagged_config(3, 1.0f, settings);
  const Model fitted = value_or_fail(fit(config, b.data.matrix, b.data.y, b.spec, {}), "bagged fit");
  EXPECT_TRUE(fitted.correction.has_value());
}

TEST(OobCellCorrection, NoSupportsLeaveTheSoupAlone) {
  Bagged b = make_bagged();
  // With no trees there is nothing for correctable_supports to return, so the attach must hand
  // back the soup unchanged.
  b.soup.trees.clear();
  b.soup.bag_partition.reset();
  b.soup.bag_f0.reset();
  const Model got = value_or_fail(
      attach_oob_cell_correction(b.soup, b.data.matrix, b.data.y, b.spec, b.oobs, CellRefit{1.0, 2.0}, {}), "attach");
  expect_same_model(got, b.soup, "no supports");
  EXPECT_FALSE(got.correction.has_value());
}

TEST(OobCellCorrection, ProfileLinesNameEveryStage) {
  const Bagged b = make_bagged();
  // The variable is set before stderr is captured and unset right after, so the profile output
  // stays inside this test.
  ASSERT_EQ(setenv("NORVA_PROFILE", "1", 1), 0);
  ::testing::internal::CaptureStderr();
  // These timings are printed back with two decimals, so 1.5 must appear as "1.50s" in the
  // outer-bag line.
  OuterBagTimes times;
  times.bag_loop = 1.5;
  times.oob_predict = 0.25;
  times.soup = 0.5;
  auto got = attach_oob_cell_correction(b.soup, b.data.matrix, b.data.y, b.spec, b.oobs, CellRefit{2.0, 2.0}, times);
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("NORVA_PROFILE");
  ASSERT_TRUE(got.ok()) << got.error().display();
  const std::size_t n_supports = cell_refit::correctable_supports(b.soup).size();
  // The memory line must give the same number of supports that correctable_supports reports for
  // this soup.
  EXPECT_TRUE(std::regex_search(
      err, std::regex("\\[mem\\] cell_refit design: active ~[0-9]+ MB \\(" + std::to_string(n_supports) +
                      " supports x [0-9]+ fit rows, u16\\)\n")))
      << err;
  // The guard's step must be printed as one of the five candidate steps.
  EXPECT_TRUE(std::regex_search(err, std::regex("\\[cell_refit\\] solve\\(design\\+CG\\) [0-9]+\\.[0-9]{2}s \\| "
                                                "guard\\(held-out λ=(0|0\\.25|0\\.5|0\\.75|1)\\) [0-9]+\\.[0-9]{2}s \\| " +
                                                std::to_string(n_supports) + " supports\n")))
      << err;
  EXPECT_TRUE(std::regex_search(err, std::regex("\\[outer-bag\\] bag_loop 1\\.50s \\(OOB-predict cpu-sum 0\\.25s, "
                                                "overlaps fit\\) \\| soup 0\\.50s \\| cell_refit attach "
                                                "[0-9]+\\.[0-9]{2}s\n")))
      << err;
}

}  // namespace
}  // namespace norva::engine::boost
