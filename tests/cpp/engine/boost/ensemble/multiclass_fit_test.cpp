/*
 * Checks fit_multiclass against fits built by hand. With ensembling off or a single bag it must
 * equal fit_multiclass_single. With several bags it must equal per-class soups of bag fits, each
 * fitted from its own class-stratified draw. Invalid bag settings and shapes are refused before
 * fitting, fixed holdout rows enter every bag, and the cell correction must be independent of
 * thread count and leave trees unchanged. Booster::fit_multiclass_train must fill
 * training_cat_bins and refuse fewer than two classes.
 */
#include "core/engine/boost/ensemble/multiclass_fit.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/boost/ensemble/booster.hpp"
#include "core/engine/boost/ensemble/outer_bag.hpp"
#include "core/engine/boost/ensemble/row_subset.hpp"
#include "core/engine/boost/ensemble/soup.hpp"
#include "core/engine/boost/loop/multiclass_single.hpp"
#include "core/engine/boost/loop/softmax.hpp"
#include "tests/cpp/engine/boost/ensemble/ensemble_fixtures.hpp"
#include "tests/cpp/support/matchers.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::engine::boost {
namespace {

using testing::bagged_config;
using testing::expect_same_model;

// Three classes over three numeric axes: the class follows axis 0's bin
// band, with one row in seven relabelled at random.
struct Data {
  data::BinnedMatrix matrix;
  std::vector<float> y;
  std::vector<float> w;
};

Data three_classes(std::size_t n, std::uint64_t seed) {
  Data d;
  test_support::TestRng rng(seed);
  for (std::uint32_t a = 0; a < 3; ++a) {
    data::BorderGrid g;
    g.n_bins = 10;
    // Eight borders with n_bins 10 on each of the three numeric axes.
    for (int b = 0; b < 8; ++b) g.borders.push_back(static_cast<float>(b));
    d.matrix.grids.push_back(g);
    d.matrix.provenance.push_back(AxisProvenance{FeatureId{a}, AxisKind::numeric()});
    d.matrix.columns.emplace_back(n, 0);
  }
  d.matrix.n_rows = static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t a = 0; a < 3; ++a) d.matrix.columns[a][i] = static_cast<std::uint8_t>(rng.between(1, 9));
    const int b = d.matrix.columns[0][i];
    // The class comes from axis 0's bin: up to 3 gives class 0, 4 to 6 class 1, higher bins class
    // 2.
    int cls = b <= 3 ? 0 : (b <= 6 ? 1 : 2);
    // The relabel draw can land on the original class, so fewer than one row in seven actually
    // changes.
    if (rng.unit() < 1.0 / 7.0) cls = static_cast<int>(rng.between(0, 2));
    d.y.push_back(static_cast<float>(cls));
    // Weights cycle 0.5, 1.0, 1.5 with the row index.
    d.w.push_back(0.5f + static_cast<float>(i % 3) * 0.5f);
  }
  return d;
}

const std::vector<std::string> kLabels = {"low", "mid", "high"};

FitSpec spec_of(const Data& d) {
  FitSpec spec(loss::Loss::squared_error());
  // The span views d.w, so d must outlive every spec made from it.
  spec.weights = d.w;
  spec.seed = 17;
  return spec;
}

void expect_same(const MultiClassModel& a, const MultiClassModel& b, const std::string& what) {
  // Asserting the class count first keeps the loop from indexing past the shorter model.
  ASSERT_EQ(a.classes.size(), b.classes.size()) << what;
  EXPECT_EQ(a.class_labels, b.class_labels) << what;
  EXPECT_EQ(a.schema_version, b.schema_version) << what;
  for (std::size_t k = 0; k < a.classes.size(); ++k) {
    expect_same_model(a.classes[k], b.classes[k], what + " class " + std::to_string(k));
  }
}

TEST(FitMulticlass, WithoutBagsIsTheSoftmaxLoop) {
  const Data d = three_classes(400, 1);
  Config off = bagged_config(0, 1.0f);
  // The Off kind replaces the OuterBag that bagged_config always sets.
  off.booster.ensemble.kind = boosters::EnsembleSpec::Off{};
  const auto single = fit_multiclass_single(off, d.matrix, d.y, 3, kLabels, spec_of(d), {});
  ASSERT_TRUE(single.ok()) << single.error().display();
  const auto got = fit_multiclass(off, d.matrix, d.y, 3, kLabels, spec_of(d), {});
  ASSERT_TRUE(got.ok()) << got.error().display();
  expect_same(got->model, *single, "off");
  EXPECT_FALSE(got->cell_refit.has_value());

  // One bag is the same loop under the bag settings: no draw, no membership.
  const auto one = fit_multiclass(bagged_config(1, 0.5f), d.matrix, d.y, 3, kLabels, spec_of(d), {});
  ASSERT_TRUE(one.ok()) << one.error().display();
  expect_same(one->model, *single, "one bag");
  EXPECT_FALSE(one->cell_refit.has_value());
  for (const Model& c : one->model.classes) EXPECT_FALSE(c.bag_membership.has_value());
}

TEST(FitMulticlass, BagSettingsRefusedBeforeAnyFit) {
  const Data d = three_classes(50, 2);
  const boosters::EnsembleSpec::CellRefit refit{1.0, 2.0};
  // A cell refit with one bag is refused.
  const auto r = fit_multiclass(bagged_config(1, 1.0f, refit), d.matrix, d.y, 3, kLabels, spec_of(d), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "invalid config: OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)");
  // The entry checks come before any bag is drawn.
  const std::vector<float> short_y(d.y.begin(), d.y.end() - 1);
  const auto short_fit = fit_multiclass(bagged_config(2, 1.0f), d.matrix, short_y, 3, kLabels, spec_of(d), {});
  ASSERT_FALSE(short_fit.ok());
  EXPECT_EQ(short_fit.error().display(), "shape mismatch: y len 49 != n_rows 50");
}

TEST(FitMulticlass, BagsAreSoupedClassByClass) {
  // 301 rows make the half subsample non-integral, so the rounding of the bag size is exercised.
  const Data d = three_classes(301, 3);
  const Config config = bagged_config(3, 0.5f);
  const auto got = fit_multiclass(config, d.matrix, d.y, 3, kLabels, spec_of(d), {});
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_FALSE(got->cell_refit.has_value());
  ASSERT_TRUE(IsOk(got->model.validate()));

  // Oracle: every bag fitted by hand from its own draw, then class k's soup
  // of the bags' class-k models at weight 1/3.
  Config base = config.clone();
  // Each bag is fitted with ensembling off, as a plain single model.
  base.booster.ensemble.kind = boosters::EnsembleSpec::Off{};
  // Class labels serve as strata for every bag draw.
  const std::vector<std::uint32_t> strata = multiclass_labels(d.y, 3).value();
  const FitSpec spec = spec_of(d);
  const std::uint64_t bag_rows = bag_row_count(0.5f, 301);
  ASSERT_EQ(bag_rows, 151u);  // 150.5 rounded away from zero
  std::vector<MultiClassModel> bags;
  std::vector<std::vector<bool>> membership;
  for (std::uint32_t b = 0; b < 3; ++b) {
    const BagRows drawn = draw_bag_rows(base, spec, b, 301, bag_rows, true, strata).value();
    const RowSubset subset = row_subset(d.matrix, d.y, spec.weights, std::nullopt, drawn.rows).value();
    FitSpec bag_spec = spec;
    bag_spec.weights = std::span<const float>(*subset.weights);
    // The full data's fixed holdout must not carry over; only the draw's own holdout flags apply
    // to the bag subset.
    bag_spec.fixed_holdout.reset();
    if (drawn.holdout) bag_spec.fixed_holdout = drawn.holdout->flags();
    // Each bag gets its own seed derived from the spec seed and bag number.
    bag_spec.seed = bag_seed(spec.seed, b);
    bags.push_back(fit_multiclass_single(base, subset.matrix, subset.y, 3, kLabels, bag_spec, {}).value());
    std::vector<bool> in_bag(301, false);
    for (const std::uint32_t r : drawn.rows) in_bag[r] = true;
    // A subagged bag holds distinct rows.
    EXPECT_EQ(std::count(in_bag.begin(), in_bag.end(), true), 151) << b;
    membership.push_back(std::move(in_bag));
  }
  for (std::size_t k = 0; k < 3; ++k) {
    std::vector<WeightedModel> members;
    for (const MultiClassModel& bag : bags) members.push_back(WeightedModel{bag.classes[k], 1.0 / 3.0});
    Model want = soup_models(members).value();
    // The soup has no bag membership, so the oracle attaches the per-bag row masks before
    // comparing.
    want.bag_membership = membership;
    expect_same_model(got->model.classes[k], want, "class " + std::to_string(k));
    // One fit report per bag.
    EXPECT_EQ(got->model.classes[k].fit_reports->size(), 3u);
  }
}

TEST(FitMulticlass, FixedHoldoutRowsAreInEveryBag) {
  const Data d = three_classes(200, 4);
  // The trailing () zero-initialises the array, so only every fifth row is held out.
  const std::unique_ptr<bool[]> holdout(new bool[200]());
  for (std::size_t i = 0; i < 200; i += 5) holdout[i] = true;
  FitSpec spec = spec_of(d);
  spec.fixed_holdout = std::span<const bool>(holdout.get(), 200);
  const auto got = fit_multiclass(bagged_config(2, 1.0f), d.matrix, d.y, 3, kLabels, spec, {});
  ASSERT_TRUE(got.ok()) << got.error().display();
  for (const Model& c : got->model.classes) {
    ASSERT_TRUE(c.bag_membership.has_value());
    ASSERT_EQ(c.bag_membership->size(), 2u);
    for (const std::vector<bool>& bag : *c.bag_membership) {
      ASSERT_EQ(bag.size(), 200u);
      // Rows 0, 5, 10, … must be members of both bags.
      for (std::size_t i = 0; i < 200; i += 5) EXPECT_TRUE(bag[i]) << i;
    }
  }
}

TEST(FitMulticlass, CellCorrectionRunsOnTheSoupsAndIgnoresThreads) {
  const Data d = three_classes(900, 5);
  const Config config = bagged_config(4, 1.0f, boosters::EnsembleSpec::CellRefit{1.0, 2.0});
  MulticlassFit one, four;
  // One-thread and four-thread arenas must produce identical models and reports.
  tbb::task_arena(1).execute([&] { one = fit_multiclass(config, d.matrix, d.y, 3, kLabels, spec_of(d), {}).value(); });
  tbb::task_arena(4).execute([&] { four = fit_multiclass(config, d.matrix, d.y, 3, kLabels, spec_of(d), {}).value(); });
  expect_same(one.model, four.model, "threads");
  ASSERT_TRUE(one.cell_refit.has_value());
  EXPECT_EQ(one.cell_refit, four.cell_refit);

  const cell_refit::CellRefitReport& report = *one.cell_refit;
  const double steps[] = {0.0, 0.0625, 0.125, 0.25, 0.375, 0.5, 0.75, 1.0};
  std::uint64_t larger = 0;
  // n_rejected must equal how many candidate steps exceed the chosen lambda, e.g. lambda 0.25
  // gives 4 (0.375, 0.5, 0.75, 1.0).
  for (const double s : steps) larger += s > report.lambda ? 1 : 0;
  EXPECT_EQ(report.n_rejected, larger);
  EXPECT_GT(report.n_supports, 0u);
  EXPECT_EQ(report.n_blocked, 0u);  // numeric axes only
  EXPECT_GT(report.guard_rows, 0u);
  // A correction is stored on each class exactly when lambda is positive.
  for (const Model& c : one.model.classes) EXPECT_EQ(c.correction.has_value(), report.lambda > 0.0);

  // Without cell_refit the same bags give the same trees and no banks.
  Config plain = config.clone();
  // Only cell_refit is removed; bag count and subsample stay as before.
  std::get<boosters::EnsembleSpec::OuterBag>(plain.booster.ensemble.kind).cell_refit.reset();
  const MulticlassFit bare = fit_multiclass(plain, d.matrix, d.y, 3, kLabels, spec_of(d), {}).value();
  EXPECT_FALSE(bare.cell_refit.has_value());
  for (std::size_t k = 0; k < 3; ++k) {
    // The correction must not change the trees themselves.
    EXPECT_EQ(bare.model.classes[k].trees, one.model.classes[k].trees);
    EXPECT_FALSE(bare.model.classes[k].correction.has_value());
  }
}

TEST(BoosterFitMulticlassTrain, CopiesTheTrainingBinsIntoEveryClass) {
  const Data d = three_classes(120, 6);
  Config off = bagged_config(0, 1.0f);
  off.booster.ensemble.kind = boosters::EnsembleSpec::Off{};
  const Booster booster(off.clone());
  const auto got = booster.fit_multiclass_train(d.matrix, d.y, 3, kLabels, spec_of(d), {});
  ASSERT_TRUE(got.ok()) << got.error().display();
  for (const Model& c : got->model.classes) {
    ASSERT_TRUE(c.training_cat_bins.has_value());
    EXPECT_TRUE(c.training_cat_bins->empty());  // numeric axes only
  }
  const std::vector<std::string> one_label = {"only"};
  // One class with one label is refused.
  const auto refused = booster.fit_multiclass_train(d.matrix, d.y, 1, one_label, spec_of(d), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "invalid input: multiclass requires >= 2 classes, got 1");
}

}  // namespace
}  // namespace norva::engine::boost
