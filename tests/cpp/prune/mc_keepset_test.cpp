/*
 * Tests multiclass pruning pieces: choosing the rebalance step from a deviance list, scaling a
 * correction bank, and prune_multiclass_to_keepset_budgeted on a three-class fit. fitted draws a
 * three-class model of four axes with interactions up to order 3, labelled by a rule or by noise.
 * realized collects the supports the model realizes, and expect_totals_match compares each class's
 * weighted predicted probability with its weighted label count to within 0.1%. The tests compare
 * budgeted runs bit for bit with the plain one, require one keep-set shared by all classes, check
 * that rebalance adopts a step on signal and declines on noise, demand equal raw scores at 1 and 4
 * threads, and pin refusal messages.
 */
#include "core/prune/mc_keepset.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/engine/boost/loop/multiclass_single.hpp"
#include "core/prune/mc_rebalance.hpp"
#include "core/prune/mc_tables.hpp"
#include "tests/cpp/prune/mc_fixture.hpp"
#include "tests/cpp/support/matchers.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::prune {
namespace {

using testing::fit_three_classes;
using testing::Fitted;

// One product-marginal reference measure shared by every call.
const explain::RefMeasure kProduct = explain::RefMeasure::product_marginals(1.0f);

// Bit-identical banks: intercept, tables and factored effects.
bool same_bank(const explain::TableBank& a, const explain::TableBank& b) {
  // Exact equality on every part; no tolerance.
  return a.f0 == b.f0 && a.tables == b.tables && a.factored == b.factored;
}

TEST(MulticlassRebalance, StepChoice) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> d;
    std::size_t want;
  };
  // Index 0 adopts nothing and index i is step i/16; the smallest finite deviance wins, and among
  // equal values the smaller index. In the fourth list 0.9 appears at indices 3 and 6, so 3 wins.
  const std::vector<Case> cases = {
      {{1.0, 0.9, 0.8, 0.8, 0.85, 0.9, 1.0, 1.1}, 2},    // ties go to the smaller step
      {{1.0, 0.7, 0.7, 0.9, 0.9, 0.9, 0.9, 0.9}, 1},     // equal at 1/16 and 1/8: 1/16
      {{0.5, 0.5, 0.6, 0.6, 0.6, 0.6, 0.6, 0.6}, 0},     // equal at 0 and 1/16: nothing adopted
      {{1.0, nan, -inf, 0.9, inf, 0.95, 0.9, 2.0}, 3},   // NaN and infinities never win
      {{nan, nan, nan, nan, nan, nan, nan, nan}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_rebalance_step(c.d), c.want);
}

TEST(MulticlassRebalance, ScalingACorrectionBank) {
  explain::TableBank bank;
  bank.f0 = 2.0;
  explain::EffectTable dense;
  dense.values = explain::Tensor::from_vec(std::vector<std::size_t>{3}, {1.0, -2.0, 4.0}).value();
  dense.variance = 8.0;
  explain::EffectTable sparse;
  sparse.values = explain::Tensor::try_sparse_zeros(std::vector<std::size_t>{2, 2}).value();
  ASSERT_TRUE(sparse.values.set(std::vector<std::size_t>{1, 0}, 8.0).ok());
  sparse.variance = 1.0;
  bank.tables = {dense, sparse};
  // Values and f0 scale by 0.375 and variances by 0.375^2 = 0.140625; f0 goes from 2 to 0.75.
  ASSERT_TRUE(scale_correction_bank(bank, 0.375).ok());
  EXPECT_EQ(bank.f0, 0.75);
  EXPECT_EQ(bank.tables[0].values.dense_values().value(), (std::vector<double>{0.375, -0.75, 1.5}));
  EXPECT_EQ(bank.tables[0].variance, 8.0 * 0.140625);
  EXPECT_TRUE(bank.tables[1].values.is_dense());
  EXPECT_EQ(bank.tables[1].values.shape(), (std::vector<std::size_t>{2, 2}));
  // The sparse table comes back dense; cell {1,0} is position 2 row-major, and 8 * 0.375 = 3.
  EXPECT_EQ(bank.tables[1].values.dense_values().value(), (std::vector<double>{0.0, 0.0, 3.0, 0.0}));
  EXPECT_EQ(bank.tables[1].variance, 0.140625);
}

// A three-class fit over four numeric axes with interactions up to order 3,
// so the banks hold factored effects. `noise` labels ignore the features.
Fitted fitted(std::uint64_t seed, bool noise) {
  return fit_three_classes(
      {.n_rows = 500, .seed = seed, .n_axes = 4, .n_bins = 6, .n_trees = 10, .max_order = 3},
      [noise](const auto& c, std::size_t i, test_support::TestRng& rng) -> std::uint32_t {
        // Example: bins 3, 3, 3, 4 give 3 + 2*1 + 2 = 7, class 2; bins 0, 0, 0, 0 give 0 +
        // (-1)*(-1) = 1, class 0.
        const int s = c[0][i] + (c[1][i] > 2 ? 2 : -1) * (c[2][i] > 2 ? 1 : -1) + (c[3][i] > 3 && c[0][i] > 2 ? 2 : 0);
        return noise ? static_cast<std::uint32_t>(rng.between(0, 2))
                     : static_cast<std::uint32_t>(s <= 1 ? 0 : (s <= 4 ? 1 : 2));
      });
}

// Union of the table and factored supports of one class's bank.
std::set<FeatureSet> supports_of(const table_model::TableModel& m) {
  std::set<FeatureSet> out;
  for (const auto& t : m.bank.tables) out.insert(t.u);
  for (const auto& e : m.bank.factored) out.insert(e.u);
  return out;
}

std::vector<FeatureSet> realized(const Fitted& f) {
  std::vector<FeatureSet> out;
  // Keeps only the support of each realized pair; the dereference assumes the call succeeds.
  for (const auto& [u, v] : multiclass_realized_supports(f.model, f.design, kProduct, f.w).value()) out.push_back(u);
  return out;
}

void expect_totals_match(const Fitted& f, const table_model::MultiClassTableModel& m) {
  const std::vector<float> proba = m.predict_proba_with(f.design, std::nullopt).value();
  for (std::size_t k = 0; k < 3; ++k) {
    double pred = 0.0, obs = 0.0;
    for (std::size_t i = 0; i < f.w.size(); ++i) {
      // Probabilities are row-major with three per row.
      pred += static_cast<double>(proba[i * 3 + k]) * f.w[i];
      obs += f.labels[i] == k ? f.w[i] : 0.0;
    }
    EXPECT_NEAR(pred, obs, 1e-3 * obs) << k;
  }
}

TEST(MulticlassKeepsetBudgeted, BudgetsTrimOneSharedKeepSet) {
  const Fitted f = fitted(3, false);
  const std::vector<FeatureSet> all = realized(f);
  std::size_t factored = 0;
  // Supports of order 3 or more are counted as factored; the budgets-off box report must see the
  // same count.
  for (const FeatureSet& u : all) factored += u.order() >= 3 ? 1 : 0;
  ASSERT_GT(factored, 0u);

  // Budgets off: the keep-set as given; the box counts read the final set.
  NR_ASSERT_OK_AND_ASSIGN(const MulticlassKeepsetResult off,
                          prune_multiclass_to_keepset_budgeted(f.model, f.design, f.labels, f.w, kProduct, all, false,
                                                               KeepsetBudgets{}));
  EXPECT_FALSE(off.box_report.engaged);
  EXPECT_FALSE(off.table_report.engaged);
  EXPECT_EQ(off.box_report.effects_after, factored);
  EXPECT_FALSE(off.rebalance_report.has_value());
  expect_totals_match(f, off.model);
  // Budgets off must give banks identical to the unbudgeted call for every class.
  const auto plain = prune_multiclass_to_keepset(f.model, f.design, f.labels, f.w, kProduct, all);
  ASSERT_TRUE(plain.ok());
  for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(same_bank(plain->classes[k].bank, off.model.classes[k].bank));

  // One table of arity 2 or more: every class keeps the same supports.
  KeepsetBudgets one;
  one.table_budget = 1;
  // With min arity 2 the single-table budget counts only pairs and above, so across every class
  // exactly one support of order 2 or more survives.
  one.table_min_arity = 2;
  NR_ASSERT_OK_AND_ASSIGN(const MulticlassKeepsetResult cut,
                          prune_multiclass_to_keepset_budgeted(f.model, f.design, f.labels, f.w, kProduct, all, false,
                                                               one));
  EXPECT_TRUE(cut.table_report.engaged);
  std::set<FeatureSet> union_kept;
  for (const auto& c : cut.model.classes) {
    for (const FeatureSet& u : supports_of(c)) union_kept.insert(u);
  }
  std::size_t high = 0;
  for (const FeatureSet& u : union_kept) high += u.order() >= 2 ? 1 : 0;
  EXPECT_EQ(high, 1u);
  EXPECT_EQ(cut.box_report.effects_after, 0u);  // no factored effect left
  expect_totals_match(f, cut.model);

  // An empty keep-set leaves each class its re-anchored intercept.
  NR_ASSERT_OK_AND_ASSIGN(const MulticlassKeepsetResult empty,
                          prune_multiclass_to_keepset_budgeted(f.model, f.design, f.labels, f.w, kProduct, {}, false,
                                                               one));
  for (const auto& c : empty.model.classes) EXPECT_TRUE(supports_of(c).empty());
  expect_totals_match(f, empty.model);
}

TEST(MulticlassKeepsetBudgeted, RebalanceAdoptsAStepOrLeavesTheBanksAlone) {
  for (const bool noise : {false, true}) {
    const Fitted f = fitted(5, noise);
    const std::vector<FeatureSet> all = realized(f);
    NR_ASSERT_OK_AND_ASSIGN(const MulticlassKeepsetResult off,
                            prune_multiclass_to_keepset_budgeted(f.model, f.design, f.labels, f.w, kProduct, all,
                                                                 false, KeepsetBudgets{}));
    NR_ASSERT_OK_AND_ASSIGN(const MulticlassKeepsetResult on,
                            prune_multiclass_to_keepset_budgeted(f.model, f.design, f.labels, f.w, kProduct, all,
                                                                 true, KeepsetBudgets{}));
    ASSERT_TRUE(on.rebalance_report.has_value());
    const RebalanceReport& rep = *on.rebalance_report;
    std::set<FeatureSet> low;
    for (const FeatureSet& u : all) {
      if (u.order() <= 2) low.insert(u);
    }
    // Rebalance counts each support of order 1 or 2 once, however many classes hold it.
    EXPECT_EQ(rep.supports, low.size());  // each shared support once
    EXPECT_TRUE(rep.excluded.empty());
    std::uint64_t holdout = 0;
    // The holdout size is recounted row by row with the same selector.
    for (std::size_t r = 0; r < f.w.size(); ++r) holdout += is_rebalance_holdout(r) ? 1 : 0;
    EXPECT_EQ(rep.holdout_rows, holdout);
    ASSERT_TRUE(rep.holdout_deviance_before && rep.holdout_deviance_after);
    // The after deviance never exceeds the before one, whether or not a step is adopted.
    EXPECT_LE(*rep.holdout_deviance_after, *rep.holdout_deviance_before);
    if (noise) {
      // Cells refitted on noise do not help the holdout: rejected, and the
      // banks are bit-identical to the run without rebalance.
      EXPECT_FALSE(rep.adopted);
      EXPECT_EQ(rep.step, 0.0);
      for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(same_bank(on.model.classes[k].bank, off.model.classes[k].bank)) << k;
    } else {
      EXPECT_TRUE(rep.adopted);
      EXPECT_GT(rep.step, 0.0);
      EXPECT_LT(*rep.holdout_deviance_after, *rep.holdout_deviance_before);
      EXPECT_FALSE(same_bank(on.model.classes[0].bank, off.model.classes[0].bank));
      expect_totals_match(f, on.model);
    }
  }
}

TEST(MulticlassKeepsetBudgeted, SameModelForAnyThreadCount) {
  const Fitted f = fitted(3, false);
  const std::vector<FeatureSet> all = realized(f);
  KeepsetBudgets budgets;
  // A box budget of 4 with rebalance on runs the full budgeted path in each arena.
  budgets.box_budget = 4;
  std::optional<std::vector<float>> first;
  for (const int threads : {1, 4}) {
    tbb::task_arena arena(threads);
    const auto r = arena.execute([&] {
      return prune_multiclass_to_keepset_budgeted(f.model, f.design, f.labels, f.w, kProduct, all, true, budgets);
    });
    ASSERT_TRUE(r.ok()) << r.error().display();
    const std::vector<float> raw = r->model.predict_raw_with(f.design, std::nullopt).value();
    if (!first) {
      first = raw;
    } else {
      // The raw scores must match exactly between thread counts.
      EXPECT_EQ(raw, *first);
    }
  }
}

TEST(MulticlassKeepsetBudgeted, Refusals) {
  const Fitted f = fitted(3, false);
  std::vector<std::uint32_t> bad = f.labels;
  // Label 7 is outside the three classes.
  bad[11] = 7;
  EXPECT_TRUE(IsNrError(prune_multiclass_to_keepset(f.model, f.design, bad, f.w, kProduct, {}),
                        ErrorKind::InvalidInput, "invalid input: labels[11] = 7 is not below the class count 3"));
  // The intercept shifts read every weight; a NaN or negative one is named by its row.
  for (const float w : {std::numeric_limits<float>::quiet_NaN(), -1.0f}) {
    std::vector<float> bad_w = f.w;
    bad_w[5] = w;
    const std::string want = std::string("invalid input: keepset reanchor: weight[5] must be finite and >= 0, got ") +
                             (std::isnan(w) ? "NaN" : "-1");
    EXPECT_TRUE(IsNrError(prune_multiclass_to_keepset(f.model, f.design, f.labels, bad_w, kProduct, {}),
                          ErrorKind::InvalidInput, want));
  }
  // A single class is refused by the model's validation at the end.
  engine::MultiClassModel single = f.model;
  single.classes.resize(1);
  single.class_labels.resize(1);
  std::vector<std::uint32_t> zeros(f.labels.size(), 0);
  const auto one = prune_multiclass_to_keepset(single, f.design, zeros, f.w, kProduct, {});
  EXPECT_FALSE(one.ok());

  // Fewer class banks than classes: the first class without a bank.
  const std::vector<explain::TableBank> banks = multiclass_class_banks(f.model, f.design, kProduct, f.w).value();
  const std::vector<explain::TableBank> two(banks.begin(), banks.begin() + 2);
  // Zero base scores for each class and row.
  std::vector<std::vector<double>> base(3, std::vector<double>(f.w.size(), 0.0));
  // Two banks for three classes: class 2 is the first without a bank and is named in the error.
  EXPECT_TRUE(IsNrError(rebalance_multiclass_cells(f.model, two, base, f.design, f.labels, f.w, kProduct,
                                                   std::nullopt),
                        ErrorKind::Internal, "internal bug: multiclass rebalance: no supports for class 2"));
  // Nothing of order 1 or 2 left: no refit and an empty report.
  std::vector<explain::TableBank> high = banks;
  // With the tables cleared only factored effects remain, so rebalance has nothing to refit and
  // returns no banks with a default report.
  for (explain::TableBank& b : high) b.tables.clear();
  NR_ASSERT_OK_AND_ASSIGN(const auto none_left, rebalance_multiclass_cells(f.model, high, base, f.design, f.labels,
                                                                           f.w, kProduct, std::nullopt));
  EXPECT_FALSE(none_left.first.has_value());
  EXPECT_EQ(none_left.second, RebalanceReport{});
  // A default-constructed model with no classes must be refused as an internal error.
  engine::MultiClassModel none;
  EXPECT_TRUE(IsNrError(rebalance_multiclass_cells(none, two, base, f.design, f.labels, f.w, kProduct, std::nullopt),
                        ErrorKind::Internal, "internal bug: multiclass rebalance: the model has no classes"));
}

}  // namespace
}  // namespace norva::prune
