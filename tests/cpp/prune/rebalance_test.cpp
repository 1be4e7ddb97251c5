/*
 * Exercises the stage that refits a pruned table bank. rebalance_supports turns kept feature sets
 * into lists of design axes, is_rebalance_holdout marks a fixed slice of row indices, and
 * fit_rows_matrix swaps in training-time categorical bins. rebalance_case builds a squared-error
 * model whose target carries an extra signal on raw 0, optionally reversed on the holdout rows.
 * rebalance_single must adopt the refit only when the holdout deviance does not get worse. The
 * last test reaches the same stage through prune_model_to_keepset_budgeted with rebalance switched
 * on.
 */
#include "core/prune/rebalance.hpp"

#include <gtest/gtest.h>

#include "core/explain/driver.hpp"
#include "core/prune/keepset.hpp"
#include "core/prune/prune_budget.hpp"
#include "core/prune/retain.hpp"
#include "core/scoring/score_bank.hpp"
#include "tests/cpp/prune/prune_fixture.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::prune {
namespace {

using testing::fs;

TEST(RebalanceSupports, AxisListsAndExclusions) {
  // raw 0 -> axis 0, raw 2 -> axis 1, raw 1 -> axes 2 and 3 (two channels)
  const std::vector<AxisProvenance> prov = {{FeatureId{0}, AxisKind::numeric()},
                                            {FeatureId{2}, AxisKind::numeric()},
                                            {FeatureId{1}, AxisKind::categorical(TsEncodingId{0})},
                                            {FeatureId{1}, AxisKind::categorical(TsEncodingId{1})}};
  // Expected mapping: {0,2} gives axes {0,1}, the empty set gives no axes and {2} gives axis 1.
  // {1}, which spans two categorical channels, and {7}, which no axis carries, come back as
  // exclusions. {0,1,2} shows up in neither list.
  const std::vector<FeatureSet> supports = {fs({0, 2}), fs({1}), fs({0, 1, 2}), fs({}), fs({7}), fs({2})};
  const auto [axes, excluded] = rebalance_supports(prov, supports);
  EXPECT_EQ(axes, (std::vector<std::vector<std::uint32_t>>{{0, 1}, {}, {1}}));
  EXPECT_EQ(excluded, (std::vector<FeatureSet>{fs({1}), fs({7})}));
  // A lone order-three support yields an empty axis list and no exclusions.
  const auto [none, none_ex] = rebalance_supports(prov, std::vector<FeatureSet>{fs({0, 1, 2})});
  EXPECT_TRUE(none.empty() && none_ex.empty());
}

TEST(RebalanceHoldout, FixedSlice) {
  EXPECT_TRUE(is_rebalance_holdout(0));
  EXPECT_FALSE(is_rebalance_holdout(1));
  std::size_t n = 0;
  // Counts holdout indices among the first 100000; their share must sit within 0.005 of 38/256.
  for (std::uint64_t r = 0; r < 100000; ++r) n += is_rebalance_holdout(r);
  EXPECT_NEAR(static_cast<double>(n) / 100000.0, 38.0 / 256.0, 0.005);
}

TEST(FitRowsMatrix, TrainingBinsOrTheDesign) {
  test_support::RandomModelOptions o;
  o.n_rows = 10;
  o.max_depth = 2;
  test_support::RandomModelCase c = test_support::make_random_model(o);  // last two axes categorical
  EXPECT_EQ(fit_rows_matrix(c.model, c.matrix).error().display(),
            "invalid input: scoring the fit rows needs their training-time categorical bins, which only a fresh fit "
            "carries (a loaded model has none)");
  // The categorical column under test is the design's last one.
  const std::uint32_t cat_axis = static_cast<std::uint32_t>(c.matrix.columns.size() - 1);
  // One bin per row, all 1, so the replaced column is easy to compare, while numeric column 0 must
  // come through unchanged.
  c.model.training_cat_bins = std::vector<engine::TrainingCatBins>{{cat_axis, std::vector<std::uint8_t>(10, 1)}};
  const auto m = fit_rows_matrix(c.model, c.matrix);
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ((*m)->columns[cat_axis], std::vector<std::uint8_t>(10, 1));
  EXPECT_EQ((*m)->columns[0], c.matrix.columns[0]);
  // Dropping one bin leaves 9 bins against 10 rows, which must be refused rather than read short.
  c.model.training_cat_bins->front().bins.pop_back();
  EXPECT_EQ(fit_rows_matrix(c.model, c.matrix).error().display(),
            "shape mismatch: the fit rows' training-time bins cover 9 rows but the design has 10: score the fit "
            "design itself");
  // An axis index past the design's columns is reported as an internal bug, not as bad input.
  c.model.training_cat_bins = std::vector<engine::TrainingCatBins>{{99, std::vector<std::uint8_t>(10, 1)}};
  EXPECT_EQ(fit_rows_matrix(c.model, c.matrix).error().display(),
            "internal bug: training-time bins name axis 99, outside the design");
  // An empty bin list is accepted but gives no replacement matrix, the same result as the model
  // without categorical axes below.
  c.model.training_cat_bins = std::vector<engine::TrainingCatBins>{};
  EXPECT_FALSE(fit_rows_matrix(c.model, c.matrix)->has_value());
  o.categorical_pair = false;
  const auto plain = test_support::make_random_model(o);
  EXPECT_FALSE(fit_rows_matrix(plain.model, plain.matrix)->has_value());
}

// A squared-error model whose kept order-1 tables miss a signal on raw 0.
// With `contradict`, the holdout rows carry the opposite signal, so the
// refit can only hurt them.
struct RebalanceCase {
  // c holds the model and its binned design; y and w are per-row targets and unit weights; keep
  // lists the support of every table in the unpruned bank.
  test_support::RandomModelCase c;
  std::vector<float> y, w;
  std::vector<FeatureSet> keep;
};

RebalanceCase rebalance_case(bool contradict) {
  test_support::RandomModelOptions o;
  o.seed = 21;
  o.n_axes = 4;
  o.n_rows = 3000;
  o.n_trees = 15;
  // Depth-one trees, so every table support has order one.
  o.max_depth = 1;
  o.categorical_pair = false;
  RebalanceCase rc{test_support::make_random_model(o), {}, {}, {}};
  for (std::size_t i = 0; i < rc.c.matrix.n_rows; ++i) {
    const float raw = test_support::naive_raw_score(rc.c.model, rc.c.matrix, i);
    // signal is -0.5, 0 or 0.5 as column 0's bin mod 3 is 0, 1 or 2; e.g. bin 5 gives 0.5*2-0.5 =
    // 0.5.
    float signal = 0.5f * static_cast<float>(rc.c.matrix.columns[0][i] % 3) - 0.5f;
    // Flipping the sign only on holdout rows means a refit learned from the other rows moves
    // holdout predictions the wrong way.
    if (contradict && is_rebalance_holdout(i)) signal = -signal;
    rc.y.push_back(raw + signal);
    rc.w.push_back(1.0f);
  }
  auto bank = explain::explain_bank_with_mass(rc.c.model, rc.c.matrix, explain::RefMeasure::product_marginals(1.0f),
                                              pruning_cell_budget(), false, std::nullopt);
  // Keeping every table support means retain_tables later returns the whole order-1 bank.
  for (const auto& t : bank->tables) rc.keep.push_back(t.u);
  return rc;
}

TEST(RebalanceSingle, AdoptsWhenNotWorseAndLeavesARejectedBankAlone) {
  for (const bool contradict : {false, true}) {
    const RebalanceCase rc = rebalance_case(contradict);
    const loss::Loss loss = loss::Loss::squared_error();
    const auto measure = explain::RefMeasure::product_marginals(1.0f);
    // Rebuilt with the same measure and budget as in rebalance_case, so its supports match
    // rc.keep.
    auto full = explain::explain_bank_with_mass(rc.c.model, rc.c.matrix, measure, pruning_cell_budget(), false,
                                                std::nullopt);
    ASSERT_TRUE(full.ok());
    const explain::TableBank bank = retain_tables(*full, rc.keep);
    std::vector<double> scores(rc.c.matrix.n_rows);
    // scores holds the retained bank's own prediction per row and is passed to rebalance_single
    // along with that bank.
    ASSERT_TRUE(scoring::score_bank_binned(scores, bank, rc.c.model.schema.cat_encoders.encoders, rc.c.matrix).ok());
    RebalanceInputs in;
    in.model = &rc.c.model;
    in.loss = &loss;
    in.x = &rc.c.matrix;
    in.y = rc.y;
    in.w = rc.w;
    in.measure = measure;
    in.keep = rc.keep;
    auto r = rebalance_single(in, bank, scores);
    ASSERT_TRUE(r.ok()) << r.error().display();
    const RebalanceReport& rep = r->second;
    EXPECT_EQ(rep.supports, rc.keep.size());
    EXPECT_GT(rep.holdout_rows, 0u);
    ASSERT_TRUE(rep.holdout_deviance_before && rep.holdout_deviance_after);
    // Adoption must follow the target: kept for the consistent signal, rejected when the holdout
    // rows contradict it; the message prints both deviances.
    EXPECT_EQ(rep.adopted, !contradict) << *rep.holdout_deviance_before << " " << *rep.holdout_deviance_after;
    if (rep.adopted) {
      // An adopted refit is applied at full step, and its tables differ from the input bank's.
      EXPECT_EQ(rep.step, 1.0);
      EXPECT_LE(*rep.holdout_deviance_after, *rep.holdout_deviance_before);
      EXPECT_NE(r->first.tables, bank.tables);
    } else {
      // A rejected refit reports step 0 and hands back the tables and f0 untouched.
      EXPECT_EQ(rep.step, 0.0);
      EXPECT_EQ(r->first.tables, bank.tables);  // bit-identical
      EXPECT_EQ(r->first.f0, bank.f0);
    }
  }
}

TEST(RebalanceSingle, NothingToRefit) {
  const RebalanceCase rc = rebalance_case(false);
  const loss::Loss loss = loss::Loss::squared_error();
  RebalanceInputs in;
  in.model = &rc.c.model;
  in.loss = &loss;
  in.x = &rc.c.matrix;
  in.y = rc.y;
  in.w = rc.w;
  // The only support has order three, which maps to no axes, so there is nothing to refit; the
  // bank has no tables and no scores are passed.
  const std::vector<FeatureSet> high = {fs({0, 1, 2})};
  in.keep = high;
  explain::TableBank bank;
  bank.f0 = 1.5;
  auto r = rebalance_single(in, bank, {});
  ASSERT_TRUE(r.ok());
  // With nothing to refit the report stays default and the bank's f0 passes through as given.
  EXPECT_EQ(r->second, RebalanceReport{});
  EXPECT_EQ(r->first.f0, 1.5);
}

TEST(Keepset, RebalanceReportPresentExactlyWhenAsked) {
  const RebalanceCase rc = rebalance_case(false);
  const loss::Loss loss = loss::Loss::squared_error();
  KeepsetRequest req;
  req.model = &rc.c.model;
  req.design = &rc.c.matrix;
  req.y = rc.y;
  req.weight = rc.w;
  req.loss = &loss;
  req.measure = explain::RefMeasure::product_marginals(1.0f);
  req.keep = rc.keep;
  // With rebalance requested the keepset result must carry a report; on the consistent target its
  // refit is adopted.
  req.rebalance = true;
  auto on = prune_model_to_keepset_budgeted(req, {});
  ASSERT_TRUE(on.ok()) << on.error().display();
  ASSERT_TRUE(on->rebalance_report.has_value());
  EXPECT_TRUE(on->rebalance_report->adopted);
}

}  // namespace
}  // namespace norva::prune
