/*
 * Tests prune_model_to_keepset and its budgeted form on shallow single-output models. setup fits a
 * shallow model for a link, derives targets and weights that suit that link, explains the bank and
 * records every table support. request packs these into a KeepsetRequest whose model, design and
 * loss are pointers into the KeepCase, so the case must outlive the call. The tests cover exact
 * reproduction with every support, budgets that do not bind, re-anchoring by link, a binding table
 * budget, equal results for any thread count and the row validation messages.
 */
#include "core/prune/keepset.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/explain/driver.hpp"
#include "core/prune/prune_budget.hpp"
#include "core/scoring/score_bank.hpp"
#include "tests/cpp/prune/shallow_model.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::prune {
namespace {

using test_support::RandomModelCase;

RandomModelCase shallow(loss::Link link, std::uint64_t seed = 5) {
  // 500 is the row count quoted in the validation messages of the last test.
  return testing::shallow_model(link, seed, 500, 20);
}

struct KeepCase {
  // The fitted model and its design matrix; setup reads the model's raw scores row by row.
  RandomModelCase c;
  std::vector<float> y, w;
  loss::Loss loss;
  std::vector<FeatureSet> supports;
};

KeepCase setup(loss::Link link, std::uint64_t seed = 5) {
  // The loss follows the link: log gives poisson, logit gives logistic, anything else gives
  // squared error.
  KeepCase s{shallow(link, seed), {}, {}, link == loss::Link::Log     ? loss::Loss::poisson()
                                   : link == loss::Link::Logit ? loss::Loss::logistic()
                                                               : loss::Loss::squared_error(),
          {}};
  for (std::size_t i = 0; i < s.c.matrix.n_rows; ++i) {
    const float raw = test_support::naive_raw_score(s.c.model, s.c.matrix, i);
    // Identity targets are the raw score plus 0.1 times (i mod 5); log targets are counts 0 to 3
    // from 13i mod 4; logit targets are 1 exactly when i is a multiple of 3, since 31 is 1 mod 3.
    float y = raw + 0.1f * static_cast<float>(i % 5);
    if (link == loss::Link::Log) y = static_cast<float>((i * 13) % 4);
    if (link == loss::Link::Logit) y = (i * 31) % 3 == 0 ? 1.0f : 0.0f;
    s.y.push_back(y);
    // Weights cycle through 0.5, 1.0 and 1.5 on i mod 3.
    s.w.push_back(0.5f + 0.5f * static_cast<float>(i % 3));
  }
  auto bank = explain::explain_bank_with_mass(s.c.model, s.c.matrix, explain::RefMeasure::product_marginals(1.0f),
                                              pruning_cell_budget(), false, std::nullopt);
  // Only table supports are recorded; the dereference assumes the explain call succeeded.
  for (const auto& t : bank->tables) s.supports.push_back(t.u);
  return s;
}

KeepsetRequest request(const KeepCase& s, std::span<const FeatureSet> keep, bool reanchor, bool rebalance) {
  KeepsetRequest r;
  r.model = &s.c.model;
  r.design = &s.c.matrix;
  r.y = s.y;
  r.weight = s.w;
  r.loss = &s.loss;
  r.measure = explain::RefMeasure::product_marginals(1.0f);
  r.reanchor = reanchor;
  r.keep = keep;
  r.rebalance = rebalance;
  return r;
}

TEST(Keepset, EverySupportWithoutReanchorReproducesTheModel) {
  const KeepCase s = setup(loss::Link::Identity);
  // Every support kept and no re-anchoring should leave the raw scores equal to the fitted model's
  // within float rounding.
  auto tm = prune_model_to_keepset(request(s, s.supports, false, false));
  ASSERT_TRUE(tm.ok()) << tm.error().display();
  const auto raw = tm->score_raw_with(s.c.matrix, std::nullopt, nullptr);
  ASSERT_TRUE(raw.ok());
  for (std::size_t i = 0; i < s.c.matrix.n_rows; ++i) {
    const float want = test_support::naive_raw_score(s.c.model, s.c.matrix, i);
    // The tolerance is relative: 1e-5 times (1 + |want|).
    EXPECT_NEAR((*raw)[i], want, 1e-5f * (1.0f + std::fabs(want)));
  }
}

TEST(Keepset, BudgetsOffEqualsThePlainApplication) {
  const KeepCase s = setup(loss::Link::Log);
  const std::vector<FeatureSet> keep(s.supports.begin(), s.supports.begin() + s.supports.size() / 2);
  const auto plain = prune_model_to_keepset(request(s, keep, true, false));
  KeepsetBudgets b;
  b.table_min_arity = 1;
  // A min arity and a box rank are set without any budget, so neither budget engages and the
  // result must equal the plain call bit for bit.
  b.box_rank[keep[0]] = 4.0;
  const auto budgeted = prune_model_to_keepset_budgeted(request(s, keep, true, false), b);
  ASSERT_TRUE(plain.ok() && budgeted.ok());
  EXPECT_EQ(budgeted->model.bank.tables, plain->bank.tables);
  EXPECT_EQ(budgeted->model.bank.f0, plain->bank.f0);
  EXPECT_FALSE(budgeted->box_report.engaged);
  EXPECT_FALSE(budgeted->table_report.engaged);
  EXPECT_FALSE(budgeted->rebalance_report.has_value());
}

TEST(Keepset, ReanchorByLink) {
  for (const loss::Link link : {loss::Link::Identity, loss::Link::Log, loss::Link::Logit}) {
    const KeepCase s = setup(link);
    const std::vector<FeatureSet> keep(s.supports.begin(), s.supports.begin() + 2);
    const auto off = prune_model_to_keepset(request(s, keep, false, false));
    const auto on = prune_model_to_keepset(request(s, keep, true, false));
    ASSERT_TRUE(off.ok() && on.ok()) << (on.ok() ? off.error().display() : on.error().display());
    // With the identity link the re-anchored intercept equals the plain one; with log and logit it
    // must move.
    if (link == loss::Link::Identity) {
      EXPECT_EQ(on->bank.f0, off->bank.f0);
    } else {
      EXPECT_NE(on->bank.f0, off->bank.f0);
    }
  }
}

TEST(Keepset, TableBudgetWithBoxBudgetOff) {
  const KeepCase s = setup(loss::Link::Identity);
  KeepsetBudgets b;
  b.table_budget = 1;
  // Min arity 1 lets main effects count against the single-table budget too, so fewer tables than
  // supports must survive.
  b.table_min_arity = 1;
  const auto r = prune_model_to_keepset_budgeted(request(s, s.supports, false, false), b);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->table_report.engaged);
  EXPECT_LT(r->model.bank.tables.size(), s.supports.size());
}

TEST(Keepset, IdenticalForAnyThreadCount) {
  const KeepCase s = setup(loss::Link::Logit);
  std::optional<table_model::TableModel> first;
  for (int threads : {1, 3}) {
    tbb::task_arena arena(threads);
    // Re-anchoring under the logit link runs inside each arena, and the tables and f0 must match
    // exactly across thread counts.
    auto r = arena.execute([&] { return prune_model_to_keepset(request(s, s.supports, true, false)); });
    ASSERT_TRUE(r.ok());
    if (!first) {
      first = std::move(*r);
    } else {
      EXPECT_EQ(r->bank.tables, first->bank.tables);
      EXPECT_EQ(r->bank.f0, first->bank.f0);
    }
  }
}

TEST(Keepset, RowInputsAreCheckedOnTheRowsTheCallReads) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    loss::Link link;
    std::function<void(KeepCase&)> spoil;
    bool rebalance;
    const char* want;
  };
  // Each case spoils one input and expects an exact message, or "ok" when the call reads no
  // spoiled value.
  const Case cases[] = {
      // Every length is checked, also where the call does not read the values.
      {loss::Link::Identity, [](KeepCase& s) { s.y.pop_back(); }, false, "shape mismatch: y len 499 != n_rows 500"},
      {loss::Link::Identity, [](KeepCase& s) { s.w.push_back(1.0f); }, false,
       "shape mismatch: weight len 501 != n_rows 500"},
      // The identity link's re-anchoring reads no row; the rebalance reads all of them.
      {loss::Link::Identity, [&](KeepCase& s) { s.y[7] = nan; }, false, "ok"},
      {loss::Link::Identity, [&](KeepCase& s) { s.y[7] = nan; }, true,
       "invalid input: squared-error y[7] must be finite, got NaN"},
      {loss::Link::Log, [](KeepCase& s) { s.w[11] = -0.5f; }, false,
       "invalid input: poisson weight[11] must be finite and >= 0, got -0.5"},
      {loss::Link::Logit, [](KeepCase& s) { s.y[3] = 2.0f; }, false,
       "invalid input: logistic: y[3] must be in [0, 1], got 2"},
  };
  for (const Case& k : cases) {
    KeepCase s = setup(k.link);
    k.spoil(s);
    // Re-anchoring is always on, so each case depends only on its link and its rebalance flag.
    const auto r = prune_model_to_keepset(request(s, s.supports, true, k.rebalance));
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error().display(), k.want);
  }
}

}  // namespace
}  // namespace norva::prune
