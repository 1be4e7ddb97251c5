/*
 * Exercises dealing held-out rows into prune folds and the pinned table-pruning entry point on
 * shallow random models. Each test builds a model, derives targets suited to the link from the
 * model's own raw scores, and usually holds out every third row as the selection. The checks cover
 * how rows are dealt into folds, the order in which bad inputs are refused, and that without
 * re-anchoring the pruned model is exactly the explained bank cut to the kept supports. They also
 * check that log-link re-anchoring balances weighted totals over all rows, and which rows each
 * input check reads.
 */
#include "core/prune/prune_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string>

#include "core/explain/driver.hpp"
#include "core/prune/prune_budget.hpp"
#include "core/prune/retain.hpp"
#include "core/scoring/score_bank.hpp"
#include "tests/cpp/prune/shallow_model.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::prune {
namespace {

using test_support::RandomModelCase;

// Shallow random models: every tree support has order one or two.
RandomModelCase shallow(loss::Link link, std::uint64_t seed = 4, std::size_t rows = 600) {
  return testing::shallow_model(link, seed, rows, 25);
}

struct Targets {
  std::vector<float> y, w;
};

// Targets depend on the link. Identity adds a fixed ripple of -0.75 to +0.75 to the raw score, log
// builds a nonnegative count, and logit marks two of every five residues as positives. Weights
// cycle through 1, 1.25, 1.5 and 1.75.
Targets targets(const RandomModelCase& c, loss::Link link) {
  Targets t;
  for (std::size_t i = 0; i < c.matrix.n_rows; ++i) {
    const float raw = test_support::naive_raw_score(c.model, c.matrix, i);
    float y = raw + 0.25f * static_cast<float>((i * 37) % 7) - 0.75f;
    // Raw is capped at 3 before exponentiating, so counts stay small: a raw score of 3.5 at i = 2
    // gives floor(e^3 + 2) = 22.
    if (link == loss::Link::Log) y = std::floor(std::exp(std::min(raw, 3.0f)) + static_cast<float>(i % 3));
    if (link == loss::Link::Logit) y = (i * 7919) % 5 < 2 ? 1.0f : 0.0f;
    t.y.push_back(y);
    t.w.push_back(1.0f + static_cast<float>(i % 4) * 0.25f);
  }
  return t;
}

// For n = 10 this yields rows 0, 3, 6 and 9.
std::vector<std::size_t> every_third(std::size_t n) {
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < n; i += 3) rows.push_back(i);
  return rows;
}

TEST(DealFolds, RowsByPositionAndRefusalsInOrder) {
  const RandomModelCase c = shallow(loss::Link::Identity, 2, 12);
  const Targets t = targets(c, loss::Link::Identity);
  const std::vector<std::size_t> sel = {7, 2, 9, 4};
  // Selection position p goes to fold p mod 2, so fold 0 gets rows 7 and 9 and fold 1 gets rows 2
  // and 4, in selection order rather than row order.
  const auto folds = deal_folds(c.matrix, t.y, t.w, std::nullopt, sel, 2);
  ASSERT_TRUE(folds.ok());
  ASSERT_EQ(folds->size(), 2u);
  EXPECT_EQ((*folds)[0].y, (std::vector<float>{t.y[7], t.y[9]}));
  EXPECT_EQ((*folds)[1].y, (std::vector<float>{t.y[2], t.y[4]}));
  EXPECT_EQ((*folds)[1].rows.columns[0], (std::vector<std::uint8_t>{c.matrix.columns[0][2], c.matrix.columns[0][4]}));
  EXPECT_FALSE((*folds)[0].offset.has_value());
  // The fold count is capped at the number of selected rows, and a request for zero folds still
  // yields one fold.
  EXPECT_EQ(deal_folds(c.matrix, t.y, t.w, std::nullopt, std::vector<std::size_t>{1, 2, 3}, 5)->size(), 3u);
  EXPECT_EQ(deal_folds(c.matrix, t.y, t.w, std::nullopt, std::vector<std::size_t>{1, 2, 3}, 0)->size(), 1u);

  const std::vector<float> short_y(t.y.begin(), t.y.begin() + 5);
  const std::vector<float> offset(4, 0.0f);
  const std::vector<std::size_t> bad = {1, 6};
  // Both y and the offset are too short for row 6, yet y is the one named, so y is checked before
  // the offset.
  EXPECT_EQ(deal_folds(c.matrix, short_y, t.w, std::span<const float>(offset), bad, 1).error().display(),
            "invalid input: selection row 6 out of y range");
  EXPECT_EQ(deal_folds(c.matrix, t.y, t.w, std::span<const float>(offset), bad, 1).error().display(),
            "invalid input: selection row 6 out of offset range");
  // Row 12 lies past the 12-row matrix and past the 5-long y alike; the column-range refusal is
  // the one reported, so columns are checked first.
  EXPECT_EQ(deal_folds(c.matrix, short_y, t.w, std::nullopt, std::vector<std::size_t>{12}, 1).error().display(),
            "invalid input: prune selection row 12 out of column range");
}

TEST(PruneModel, WithoutReanchorTheModelIsTheExplainedBankCut) {
  for (const loss::Link link : {loss::Link::Identity, loss::Link::Log}) {
    const RandomModelCase c = shallow(link);
    const Targets t = targets(c, link);
    const loss::Loss loss = link == loss::Link::Log ? loss::Loss::poisson() : loss::Loss::squared_error();
    const auto measure = explain::RefMeasure::product_marginals(1.0f);
    PruneConfig cfg;
    // No re-anchoring, every third row held out, and three folds.
    auto r = prune_model_to_tables_pinned(c.model, c.matrix, t.y, t.w, std::nullopt, loss, measure, false,
                                          every_third(c.matrix.n_rows), 3, cfg, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // The full bank is rebuilt with the same measure and the pruning cell budget, so cutting it to
    // the kept supports must reproduce the result exactly, f0 included.
    const auto full =
        explain::explain_bank_with_mass(c.model, c.matrix, measure, pruning_cell_budget(), false, std::nullopt);
    ASSERT_TRUE(full.ok());
    const explain::TableBank want = retain_tables(*full, r->second.kept);
    EXPECT_EQ(r->first.bank.f0, want.f0);
    EXPECT_EQ(r->first.bank.tables, want.tables);
    // Its score is f0 + the kept contributions, added in bank order.
    std::vector<double> s(c.matrix.n_rows);
    ASSERT_TRUE(scoring::score_bank_binned(s, r->first.bank, c.model.schema.cat_encoders.encoders, c.matrix).ok());
    const auto cells = r->first.row_cells(c.matrix);
    ASSERT_TRUE(cells.ok());
    for (std::size_t i = 0; i < s.size(); ++i) {
      double acc = want.f0;
      for (const auto& tb : want.tables) acc += *tb.eval((*cells)[i]);
      // Compared exactly rather than within a tolerance, so any change in the summation order
      // could break this.
      ASSERT_EQ(s[i], acc);
    }
    EXPECT_FALSE(r->second.path.empty());
    // The path starts from the full bank: its first step counts every table and every factored
    // effect.
    EXPECT_EQ(r->second.path[0].n_tables, full->tables.size() + full->factored.size());
  }
}

TEST(PruneModel, LogLinkReanchorBalancesEveryDesignRow) {
  const RandomModelCase c = shallow(loss::Link::Log, 6);
  const Targets t = targets(c, loss::Link::Log);
  std::vector<float> offset(c.matrix.n_rows);
  // Exposures cycle through 0.5, 0.75, 1, 1.25 and 1.5 and enter the model as log offsets.
  for (std::size_t i = 0; i < offset.size(); ++i) offset[i] = std::log(0.5f + 0.25f * static_cast<float>(i % 5));
  const loss::Loss loss = loss::Loss::poisson();
  PruneConfig cfg;
  cfg.se_rule = 3.0;  // prune hard, so that the balance has to move
  auto r = prune_model_to_tables_pinned(c.model, c.matrix, t.y, t.w, std::span<const float>(offset), loss,
                                        explain::RefMeasure::product_marginals(1.0f), true,
                                        every_third(c.matrix.n_rows), 2, cfg, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().display();
  std::vector<double> s(c.matrix.n_rows);
  ASSERT_TRUE(scoring::score_bank_binned(s, r->first.bank, c.model.schema.cat_encoders.encoders, c.matrix).ok());
  // Balance is checked over every row of the matrix, not just the held-out selection, with the
  // offset added before the inverse link.
  double sy = 0.0, smu = 0.0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    sy += double(t.y[i]) * t.w[i];
    smu += double(loss.pred_from_raw(static_cast<float>(s[i]) + offset[i])) * t.w[i];
  }
  EXPECT_NEAR(smu / sy, 1.0, 1e-5);
}

TEST(PruneModel, Refusals) {
  const RandomModelCase c = shallow(loss::Link::Identity, 3, 30);
  const Targets t = targets(c, loss::Link::Identity);
  PruneConfig cfg;
  const loss::Loss loss = loss::Loss::squared_error();
  const auto m = explain::RefMeasure::product_marginals(1.0f);
  EXPECT_EQ(prune_model_to_tables_pinned(c.model, c.matrix, t.y, t.w, std::nullopt, loss, m, true, {}, 5, cfg, nullptr)
                .error()
                .display(),
            "invalid input: prune_model_to_tables requires a non-empty held-out selection set");
  // Row 30 is one past the last of 30 rows; the valid row 3 before it does not prevent the
  // refusal.
  const std::vector<std::size_t> at_end = {3, 30};
  EXPECT_EQ(prune_model_to_tables_pinned(c.model, c.matrix, t.y, t.w, std::nullopt, loss, m, true, at_end, 5, cfg,
                                         nullptr)
                .error()
                .display(),
            "invalid input: prune selection row 30 out of column range");
}

TEST(PruneModel, RowInputsAreCheckedOnTheRowsTheCallReads) {
  const RandomModelCase c = shallow(loss::Link::Log, 3, 30);
  const Targets t = targets(c, loss::Link::Log);
  const std::vector<float> offset(c.matrix.n_rows, 0.0f);
  const std::vector<std::size_t> sel = {0, 3, 6, 9, 12, 15};  // row 4 lies outside, row 9 inside
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Inputs {
    std::vector<float> y, w, offset;
  };
  struct Case {
    std::function<void(Inputs&)> spoil;
    bool reanchor;
    const char* want;
  };
  // Each case spoils its own copy of the inputs and names the exact message it expects, or "ok"
  // when the call must succeed.
  const Case cases[] = {
      {[](Inputs& in) { in.y.pop_back(); }, true, "shape mismatch: y len 29 != n_rows 30"},
      {[](Inputs& in) { in.w.push_back(1.0f); }, false, "shape mismatch: weight len 31 != n_rows 30"},
      {[](Inputs& in) { in.offset.resize(29); }, false, "shape mismatch: exposure len 29 != n_rows 30"},
      // Re-anchoring reads every row; a NaN total would read as "no shift".
      {[&](Inputs& in) { in.w[4] = nan; }, true, "invalid input: poisson weight[4] must be finite and >= 0, got NaN"},
      {[](Inputs& in) { in.offset[5] = INFINITY; }, true, "invalid input: poisson offset[5] must be finite, got inf"},
      // Without it only the selection rows are read, each named by its design row.
      {[&](Inputs& in) { in.w[4] = nan; }, false, "ok"},
      {[](Inputs& in) { in.y[9] = -1.0f; }, false, "invalid input: poisson: y[9] must be >= 0, got -1"},
  };
  const loss::Loss loss = loss::Loss::poisson();
  for (const Case& k : cases) {
    // A fresh copy per case keeps one spoil from leaking into the next case.
    Inputs in{t.y, t.w, offset};
    k.spoil(in);
    // The re-anchor flag varies by case because it widens the rows read from the selection to
    // every row.
    const auto r = prune_model_to_tables_pinned(c.model, c.matrix, in.y, in.w, std::span<const float>(in.offset), loss,
                                                explain::RefMeasure::product_marginals(1.0f), k.reanchor, sel, 2,
                                                PruneConfig{}, nullptr);
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error().display(), k.want);
  }
}

}  // namespace
}  // namespace norva::prune
