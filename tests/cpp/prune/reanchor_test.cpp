/*
 * Tests the intercept shift that makes a bank's weighted predicted total match the observed total.
 * It covers both the bare shift computed from raw scores and the log- and logit-link routines that
 * rewrite a bank's f0 in place. Small hand-built cases pin down the length checks, degenerate
 * totals and the arithmetic. Random fixtures then rescore the bank to confirm that the balance
 * holds over every row and that nothing but f0 changes.
 */
#include "core/prune/reanchor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/scoring/score_bank.hpp"
#include "tests/cpp/table_model/table_fixture.hpp"

namespace norva::prune {
namespace {

using table_model::testing::FixtureOptions;
using table_model::testing::random_fixture;

TEST(ReanchorShift, RowChecksAndDegenerateTotals) {
  const loss::Loss poisson = loss::Loss::poisson();
  // With no rows at all, the shift is 0.
  EXPECT_EQ(*reanchor_shift({}, {}, {}, std::nullopt, poisson), 0.0);
  const std::vector<double> raw(10, 0.0);
  const std::vector<float> ten(10, 1.0f);
  const std::vector<float> nine(9, 1.0f);
  // Nine weights against ten raw scores are refused with the weight named, ahead of the equally
  // short y.
  EXPECT_EQ(reanchor_shift(raw, nine, nine, std::nullopt, poisson).error().display(),
            "invalid input: reanchor w out of range");
  EXPECT_EQ(reanchor_shift(raw, nine, ten, std::nullopt, poisson).error().display(),
            "invalid input: reanchor y out of range");
  const std::vector<float> zeros(10, 0.0f);
  // All-zero targets make the observed total zero; instead of log(0), the shift comes back as 0.
  EXPECT_EQ(*reanchor_shift(raw, zeros, ten, std::nullopt, poisson), 0.0);  // no -inf
}

TEST(ReanchorShift, PredictionsTwiceTheObservedTotal) {
  const loss::Loss poisson = loss::Loss::poisson();
  const std::vector<double> raw = {std::log(2.0), std::log(4.0), std::log(6.0)};
  const std::vector<float> y = {1.0f, 2.0f, 3.0f};
  const std::vector<float> w = {1.0f, 1.0f, 1.0f};
  // Predictions total 2 + 4 + 6 = 12 against an observed 1 + 2 + 3 = 6, so the shift is log(6 /
  // 12) = -log 2.
  EXPECT_NEAR(*reanchor_shift(raw, y, w, std::nullopt, poisson), -std::log(2.0), 1e-6);
  // An offset shorter than the rows counts as 0 past its end.
  const std::vector<float> offset = {std::log(0.5f)};
  // Only the first row gets the log 0.5 offset, which halves its prediction from 2 to 1.
  const std::vector<double> raw2 = {std::log(2.0), std::log(2.0), std::log(3.0)};
  // predictions 1, 2, 3 against 1, 2, 3: no shift.
  EXPECT_NEAR(*reanchor_shift(raw2, y, w, std::span<const float>(offset), poisson), 0.0, 1e-6);
}

struct Rows {
  std::vector<float> y, w;
};

// Binary targets are 1 exactly when i is a multiple of 3, because 7i and i agree mod 3, so both
// classes occur. Count targets cycle over 0 to 4, and weights cycle through 0.5, 1.5, 2.5 and 3.5.
Rows rows_for(std::size_t n, bool binary) {
  Rows r;
  for (std::size_t i = 0; i < n; ++i) {
    r.y.push_back(binary ? static_cast<float>((i * 7) % 3 == 0) : static_cast<float>((i * 13) % 5));
    r.w.push_back(0.5f + static_cast<float>(i % 4));
  }
  return r;
}

TEST(ReanchorBank, LogLinkBalancesWeightedTotals) {
  const auto fx = random_fixture(FixtureOptions{});
  const auto& enc = fx.model.schema.cat_encoders.encoders;
  const Rows r = rows_for(fx.matrix.n_rows, false);
  std::vector<float> offset(fx.matrix.n_rows);
  for (std::size_t i = 0; i < offset.size(); ++i) offset[i] = std::log(0.5f + static_cast<float>(i % 3));
  explain::TableBank bank = fx.model.bank;
  const loss::Loss poisson = loss::Loss::poisson();
  ASSERT_TRUE(reanchor_log_link(bank, enc, fx.matrix, r.y, r.w, std::span<const float>(offset), poisson).ok());
  // The fixture bank is expected to start out of balance, so the shift must be non-zero.
  EXPECT_NE(bank.f0, fx.model.bank.f0);
  std::vector<double> s(fx.matrix.n_rows);
  ASSERT_TRUE(scoring::score_bank_binned(s, bank, enc, fx.matrix).ok());
  double sy = 0.0, smu = 0.0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    sy += double(r.y[i]) * r.w[i];
    // The score is rounded to float before the offset is added, matching the float argument the
    // loss takes.
    smu += double(poisson.pred_from_raw(static_cast<float>(s[i]) + offset[i])) * r.w[i];
  }
  EXPECT_NEAR(smu / sy, 1.0, 1e-5);
  // Everything but f0 is untouched.
  bank.f0 = fx.model.bank.f0;
  EXPECT_EQ(bank.tables, fx.model.bank.tables);
}

TEST(ReanchorBank, LogitLinkBalancesAndRefusesDegenerateTargets) {
  const auto fx = random_fixture(FixtureOptions{});
  const auto& enc = fx.model.schema.cat_encoders.encoders;
  const Rows r = rows_for(fx.matrix.n_rows, true);
  explain::TableBank bank = fx.model.bank;
  ASSERT_TRUE(reanchor_logit_link(bank, enc, fx.matrix, r.y, r.w, std::nullopt).ok());
  std::vector<double> s(fx.matrix.n_rows);
  ASSERT_TRUE(scoring::score_bank_binned(s, bank, enc, fx.matrix).ok());
  double sy = 0.0, sp = 0.0, sw = 0.0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    sy += double(r.y[i]) * r.w[i];
    // Sigmoid of the float-rounded score; the logit re-anchor is judged by the weighted residual
    // sum of w(p - y) being zero.
    sp += 1.0 / (1.0 + std::exp(-static_cast<double>(static_cast<float>(s[i])))) * r.w[i];
    sw += r.w[i];
  }
  EXPECT_NEAR((sp - sy) / sw, 0.0, 1e-6);

  // Targets that are all 0 or all 1 leave no positives strictly inside the total weight, so the
  // call is refused and the bank must come back untouched.
  for (float target : {0.0f, 1.0f}) {
    explain::TableBank b = fx.model.bank;
    const std::vector<float> y(fx.matrix.n_rows, target);
    const Status st = reanchor_logit_link(b, enc, fx.matrix, y, r.w, std::nullopt);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "logit-link reanchor requires observed positives strictly inside (0, total_weight)");
    EXPECT_EQ(b.f0, fx.model.bank.f0);  // unchanged on failure
  }
  explain::TableBank b = fx.model.bank;
  const std::vector<float> short_offset(3, 0.0f);
  // Unlike the bare shift, which reads a short offset as 0 past its end, the logit routine refuses
  // a 3-long offset.
  EXPECT_FALSE(reanchor_logit_link(b, enc, fx.matrix, r.y, r.w, std::span<const float>(short_offset)).ok());
}

}  // namespace
}  // namespace norva::prune
