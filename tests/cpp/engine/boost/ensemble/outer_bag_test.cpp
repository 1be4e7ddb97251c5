/*
 * Checks the outer-bag ensemble: bag sizes and seeds, each bag's row draw under fixed holdouts,
 * early stopping and bag groups, and the dispatch of fit. bagged_by_hand rebuilds a bagged fit
 * from the same public steps. It draws each bag's rows, takes the row subset and refits it with
 * the bag's seed and index, then soups the members with equal weights of 1/n_bags. fit must match
 * that model and also record each bag's membership, partition and report. The remaining tests
 * check that the model does not depend on the TBB pool width, that input and per-bag errors end
 * the fit, and that Booster::fit_train matches fit and keeps the training bins of categorical
 * axes.
 */
#include "core/engine/boost/ensemble/outer_bag.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/data/bin_train.hpp"
#include "core/engine/boost/ensemble/bag_draws.hpp"
#include "core/engine/boost/ensemble/booster.hpp"
#include "core/engine/boost/ensemble/fit.hpp"
#include "core/engine/boost/ensemble/row_subset.hpp"
#include "core/engine/boost/ensemble/soup.hpp"
#include "core/engine/boost/loop/fit_single.hpp"
#include "core/util/mix.hpp"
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
using Rows = std::vector<std::uint32_t>;
using CellRefit = boosters::EnsembleSpec::CellRefit;

// ---------------------------------------------------------------------------
// Bag sizes.

TEST(OuterBagRows, BagSizeRoundsHalfAwayFromZeroAndClamps) {
  struct Case {
    float subsample;
    std::uint64_t n_rows;
    std::uint64_t want;
  };
  // The count is subsample·n_rows rounded half away from zero, then clamped to between 1 and
  // n_rows. For example, 0.5·5 = 2.5 gives 3, and 0.04·10 = 0.4 rounds to 0, which is raised to 1.
  const Case cases[] = {
      {1.0f, 10, 10},    {2.5f, 10, 10},   // at least all rows: n_rows
      {0.5f, 5, 3},                        // 2.5 rounds away from zero
      {0.25f, 10, 3},                      // 2.5 again
      {0.04f, 10, 1},                      // 0.4 rounds to 0, clamped to 1
      {0.1f, 10, 1},                       // 0.1f widened is a hair above 0.1
      {0.7f, 3, 2},                        // 2.1
      {1e-30f, 1'000'000, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bag_row_count(c.subsample, c.n_rows), c.want) << c.subsample << " of " << c.n_rows;
  }
  // Under a fixed holdout the draw covers its share of the eligible rows.
  EXPECT_EQ(masked_bag_row_count(5, 6, 10), 3u);
  EXPECT_EQ(masked_bag_row_count(5, 0, 10), 1u);
  EXPECT_EQ(masked_bag_row_count(1, 3, 10), 1u);
  EXPECT_EQ(masked_bag_row_count(10, 7, 10), 7u);
}

TEST(OuterBagRows, BagSeedMixesSeedAndBag) {
  for (const std::uint64_t seed : {0ull, 42ull, ~0ull}) {
    for (const std::uint32_t bag : {0u, 1u, 7u}) {
      // Pins the exact mix so each (seed, bag) pair gets the same seed from run to run and each
      // bag of one fit gets its own seed.
      EXPECT_EQ(bag_seed(seed, bag),
                util::splitmix64(seed ^ (bag * 0x9E3779B97F4A7C15ull) ^ 0x7EB08EDA39C9CB72ull));
    }
  }
}

// std::vector<bool> packs its bits, so it cannot back a span of bool. The mask is therefore copied
// into a plain bool array, and the span points at that array.
struct DrawFixture {
  std::vector<bool> mask_store = {false, true, false, true, false, true, false, true, false, false};
  std::unique_ptr<bool[]> mask = [this] {
    auto m = std::make_unique<bool[]>(mask_store.size());
    std::copy(mask_store.begin(), mask_store.end(), m.get());
    return m;
  }();
  std::span<const bool> mask_view() const { return {mask.get(), mask_store.size()}; }
};

TEST(OuterBagRows, FixedHoldoutRowsFollowTheDrawInEveryBag) {
  const DrawFixture f;
  FitSpec spec(loss::Loss::squared_error());
  spec.seed = 17;
  spec.fixed_holdout = f.mask_view();
  // The eligible rows are the mask's false positions and the held rows its true positions, both in
  // ascending order.
  const Rows eligible = {0, 2, 4, 6, 8, 9};
  const Rows held = {1, 3, 5, 7};
  Config config;
  for (const bool subagging : {true, false}) {
    for (std::uint32_t bag = 0; bag < 4; ++bag) {
      // 10 rows, 4 held out, bag_rows 5: subagging draws ceil(5 * 6 / 10) = 3
      // eligible rows; bootstrap draws as many as there are eligible rows.
      auto got = draw_bag_rows(config, spec, bag, 10, bag_row_count(0.5f, 10), subagging, std::nullopt);
      ASSERT_TRUE(got.ok()) << got.error().display();
      // In both modes the drawn eligible rows come first, mapped from positions in the eligible
      // list to row ids. The held rows follow in order, and the holdout flags mark exactly that
      // tail.
      const std::size_t drawn = subagging ? 3 : 6;
      ASSERT_EQ(got->rows.size(), drawn + held.size());
      Rows positions;
      if (subagging) {
        positions = *subagging_rows_dispatch(17, bag, 6, std::nullopt, 3);
      } else {
        positions = *bootstrap_rows(17, bag, 6, 6);
      }
      for (std::size_t i = 0; i < drawn; ++i) EXPECT_EQ(got->rows[i], eligible[positions[i]]);
      EXPECT_EQ(Rows(got->rows.begin() + drawn, got->rows.end()), held);
      ASSERT_TRUE(got->holdout.has_value());
      ASSERT_EQ(got->holdout->size(), got->rows.size());
      for (std::size_t p = 0; p < got->rows.size(); ++p) EXPECT_EQ((*got->holdout)[p], p >= drawn) << p;
    }
  }
}

// Without a fixed holdout, a bootstrap bag carves a validation mask out of its own rows, while
// subagging leaves that mask to the bag's own fit.
TEST(OuterBagRows, EarlyStoppingRowsWithoutAFixedHoldout) {
  // 30 rows in groups of three.
  std::vector<std::uint32_t> groups(30);
  for (std::uint32_t r = 0; r < 30; ++r) groups[r] = r / 3;
  FitSpec spec(loss::Loss::squared_error());
  spec.seed = 5;
  Config config;
  config.validation_fraction = 0.25f;
  const std::uint32_t bag = 2;

  // Bootstrap: the bag holds out a share of its own rows.
  auto boot = draw_bag_rows(config, spec, bag, 30, 30, false, std::nullopt);
  ASSERT_TRUE(boot.ok());
  EXPECT_EQ(boot->rows, *bootstrap_rows(5, bag, 30, 30));
  ASSERT_TRUE(boot->holdout.has_value());
  // The mask is derived from the bag's drawn rows, which may repeat, with a fraction of 0.25, the
  // spec's seed and the bag index.
  EXPECT_EQ(*boot->holdout, **bootstrap_holdout_mask(boot->rows, 0.25f, 5, bag, std::nullopt));

  // Subagging leaves the carving to the bag's own fit.
  auto sub = draw_bag_rows(config, spec, bag, 30, 12, true, std::nullopt);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub->rows, *subagging_rows_dispatch(5, bag, 30, std::nullopt, 12));
  EXPECT_FALSE(sub->holdout.has_value());

  // Bag groups are drawn whole even at a subsample of 1, and the bootstrap
  // holdout is still computed.
  spec.bag_groups = std::span<const std::uint32_t>(groups);
  auto grouped = draw_bag_rows(config, spec, bag, 30, 30, false, std::nullopt);
  ASSERT_TRUE(grouped.ok());
  EXPECT_EQ(grouped->rows, *group_subagging_rows(5, bag, groups, std::nullopt, 30));
  std::set<std::uint32_t> drawn_groups;
  for (const std::uint32_t r : grouped->rows) drawn_groups.insert(groups[r]);
  EXPECT_EQ(grouped->rows.size(), 3 * drawn_groups.size());
  ASSERT_TRUE(grouped->holdout.has_value());
  EXPECT_EQ(*grouped->holdout, **bootstrap_holdout_mask(grouped->rows, 0.25f, 5, bag, std::nullopt));
}

// ---------------------------------------------------------------------------
// Dispatch.

PlantedData small_data(Family family, bool weights = false, bool exposure = false) {
  return make_planted({.n_rows = 600, .n_axes = 5, .n_bins = 12, .seed = 3, .family = family,
                       .weights = weights, .exposure = exposure});
}

// Both ensemble Off and an outer bag with one bag must reproduce fit_single exactly. This holds
// even with a subsample of 0.5, and no membership or partition is recorded.
TEST(EnsembleFit, OffAndASingleBagAreOnePlainFit) {
  const PlantedData d = small_data(Family::Poisson, true, true);
  FitSpec spec = d.spec(loss::Loss::poisson());
  spec.seed = 8;
  Config plain = bagged_config(1, 1.0f);
  plain.validation_fraction = 0.2f;
  plain.booster.ensemble.kind = boosters::EnsembleSpec::Off{};
  const Model want = value_or_fail(fit_single(plain, d.matrix, d.y, spec, {}), "fit_single");
  ASSERT_FALSE(want.trees.empty());

  expect_same_model(value_or_fail(fit(plain, d.matrix, d.y, spec, {}), "off"), want, "off");
  for (const float subsample : {1.0f, 0.5f}) {
    Config one = plain;
    one.booster.ensemble.kind = boosters::EnsembleSpec::OuterBag{1, subsample, std::nullopt};
    const Model got = value_or_fail(fit(one, d.matrix, d.y, spec, {}), "one bag");
    expect_same_model(got, want, "n_bags = 1");
    EXPECT_FALSE(got.bag_membership.has_value());
    EXPECT_FALSE(got.bag_partition.has_value());
  }
}

// GreedySelect has no single-output fit, and fit must reject it with an invalid-config error.
TEST(EnsembleFit, GreedySelectionHasNoSingleOutputFit) {
  const PlantedData d = small_data(Family::SquaredError);
  Config config;
  config.booster.ensemble.kind = boosters::EnsembleSpec::GreedySelect{1, 1, 1, {}};
  auto got = fit(config, d.matrix, d.y, d.spec(loss::Loss::squared_error()), {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), "invalid config: GreedySelect ensemble has no single-output fit");
}

// ---------------------------------------------------------------------------
// Bagged fits.

// The bagged fit rebuilt by hand: each bag's rows, its row subset, its own
// seed and bag index, its plain fit, then the soup.
Model bagged_by_hand(const Config& config, const PlantedData& d, const FitSpec& spec, std::uint16_t n_bags,
                     float subsample, std::vector<std::vector<bool>>& membership) {
  // Each bag is fitted with the ensemble switched off, so fit_single runs the plain loop.
  Config base = config;
  base.booster.ensemble.kind = boosters::EnsembleSpec::Off{};
  // The loss may supply strata over y for the draw; when it does, they are passed as a view.
  const auto strata = *es_strata_for_loss(spec.loss.objective_tag().loss, d.y);
  std::optional<std::span<const std::uint32_t>> strata_view;
  if (strata) strata_view = *strata;
  std::vector<WeightedModel> members;
  for (std::uint32_t b = 0; b < n_bags; ++b) {
    // A subsample below 1 selects subagging; a subsample of 1 selects the bootstrap draw.
    BagRows rows = value_or_fail(draw_bag_rows(base, spec, b, d.matrix.n_rows,
                                               bag_row_count(subsample, d.matrix.n_rows), subsample < 1.0f,
                                               strata_view),
                                 "draw");
    RowSubset subset = value_or_fail(row_subset(d.matrix, d.y, spec.weights, spec.exposure, rows.rows), "subset");
    FitSpec bag_spec = spec;
    // The bag's spec is pointed at the subset's own weights, exposure and holdout. Bag groups are
    // cleared because the draw has already applied them.
    bag_spec.weights = subset.weights ? std::optional<std::span<const float>>(*subset.weights) : std::nullopt;
    bag_spec.exposure = subset.exposure ? std::optional<std::span<const float>>(*subset.exposure) : std::nullopt;
    bag_spec.fixed_holdout = rows.holdout ? std::optional<std::span<const bool>>(rows.holdout->flags()) : std::nullopt;
    bag_spec.bag_groups.reset();
    bag_spec.seed = bag_seed(spec.seed, b);
    Config bag_config = base;
    bag_config.bag_index = b;
    // Every member weighs 1/n_bags in the soup.
    members.push_back({value_or_fail(fit_single(bag_config, subset.matrix, subset.y, bag_spec, {}), "bag fit"),
                       1.0 / n_bags});
    // Membership only records whether a row was drawn at all; a row drawn twice by the bootstrap
    // is still just marked in.
    std::vector<bool> in_bag(d.matrix.n_rows, false);
    for (const std::uint32_t r : rows.rows) in_bag[r] = true;
    membership.push_back(std::move(in_bag));
  }
  return value_or_fail(soup_models(members), "soup");
}

TEST(EnsembleFit, BaggedFitIsTheSoupOfItsBagsWithTheirMembership) {
  struct Case {
    const char* name;
    Family family;
    float subsample;
    bool weights;
    bool exposure;
  };
  const Case cases[] = {
      {"bootstrap, squared error", Family::SquaredError, 1.0f, false, false},
      {"subagging, logistic strata", Family::Logistic, 0.6f, true, false},
      {"bootstrap, poisson with exposure", Family::Poisson, 1.0f, true, true},
  };
  for (const Case& c : cases) {
    const PlantedData d = small_data(c.family, c.weights, c.exposure);
    FitSpec spec = d.spec(testing::family_loss(c.family));
    spec.seed = 21;
    Config config = bagged_config(3, c.subsample);
    config.validation_fraction = 0.2f;
    std::mutex mu;
    std::set<std::uint32_t> bags_seen;
    // Bags can report from several threads at once, so the set is guarded by the mutex. The
    // observer returns false on every event.
    config.observer = std::make_shared<const RoundObserver>([&](const RoundEvent& e) {
      const std::lock_guard<std::mutex> lock(mu);
      bags_seen.insert(e.bag);
      return false;
    });

    const Model got = value_or_fail(fit(config, d.matrix, d.y, spec, {}), c.name);
    std::vector<std::vector<bool>> membership;
    Model want = bagged_by_hand(config, d, spec, 3, c.subsample, membership);
    // The hand-built soup carries no membership, so it is attached here before the models are
    // compared.
    want.bag_membership = membership;
    expect_same_model(got, want, c.name);
    ASSERT_TRUE(got.bag_partition.has_value()) << c.name;
    EXPECT_EQ(got.bag_partition->size(), 3u) << c.name;
    ASSERT_TRUE(got.fit_reports.has_value()) << c.name;
    EXPECT_EQ(got.fit_reports->size(), 3u) << c.name;
    EXPECT_FALSE(got.correction.has_value()) << c.name;
    // The observer must have seen rounds from all three bags.
    EXPECT_EQ(bags_seen, (std::set<std::uint32_t>{0, 1, 2})) << c.name;
  }
}

TEST(EnsembleFit, SameModelForEveryPoolWidth) {
  // 3000 rows, with a row subsample of 0.8 inside each bag. Runs both a plain draw at 0.7 and a
  // grouped draw of four-row groups with refit settings.
  const PlantedData d = make_planted({.n_rows = 3000, .n_axes = 5, .n_bins = 16, .seed = 9,
                                      .family = Family::Poisson, .weights = true, .exposure = true});
  FitSpec spec = d.spec(loss::Loss::poisson());
  spec.seed = 4;
  std::vector<std::uint32_t> groups(d.y.size());
  for (std::size_t r = 0; r < groups.size(); ++r) groups[r] = static_cast<std::uint32_t>(r / 4);
  for (const bool grouped : {false, true}) {
    Config config = bagged_config(4, grouped ? 1.0f : 0.7f, CellRefit{10.0, 2.0});
    config.validation_fraction = 0.2f;
    config.subsample = 0.8f;
    FitSpec s = spec;
    if (grouped) s.bag_groups = std::span<const std::uint32_t>(groups);
    auto run = [&](int threads) {
      // Each run executes inside an arena of the given width. The model fitted with 2, 3 and 8
      // threads must equal the model fitted with one thread.
      tbb::task_arena arena(threads);
      Model out;
      arena.execute([&] { out = value_or_fail(fit(config, d.matrix, d.y, s, {}), "fit"); });
      return out;
    };
    const Model one = run(1);
    ASSERT_TRUE(one.bag_membership.has_value());
    // The grouped fit adopts its correction, so the cell-correction path is compared too.
    if (grouped) {
      EXPECT_TRUE(one.correction.has_value());
    }
    for (const int threads : {2, 3, 8}) {
      expect_same_model(run(threads), one, std::to_string(threads) + " threads, grouped " + std::to_string(grouped));
    }
  }
}

TEST(EnsembleFit, ErrorsOfTheEntryCheckAndOfABagEndTheFit) {
  const PlantedData d = small_data(Family::SquaredError);
  const loss::Loss loss = loss::Loss::squared_error();
  const Config config = bagged_config(3, 1.0f);

  const std::vector<float> short_y(d.y.begin(), d.y.end() - 1);
  auto bad_y = fit(config, d.matrix, short_y, d.spec(loss), {});
  ASSERT_FALSE(bad_y.ok());
  // The length check on y fails before any bag is drawn: 599 targets against 600 rows.
  EXPECT_EQ(bad_y.error().display(), "shape mismatch: y len 599 != n_rows 600");

  // Only the held-out rows carry weight: every bag fails its training-mass guard.
  std::vector<float> w(d.y.size(), 0.0f);
  // Every fifth row is held out and weighs 1, while every training row weighs 0, so no bag has
  // positive training mass.
  auto mask = std::make_unique<bool[]>(d.y.size());
  for (std::size_t r = 0; r < d.y.size(); ++r) {
    mask[r] = r % 5 == 0;
    if (mask[r]) w[r] = 1.0f;
  }
  FitSpec spec = d.spec(loss);
  spec.weights = std::span<const float>(w);
  spec.fixed_holdout = std::span<const bool>(mask.get(), d.y.size());
  auto no_mass = fit(config, d.matrix, d.y, spec, {});
  ASSERT_FALSE(no_mass.ok());
  EXPECT_EQ(no_mass.error().display(), "invalid input: bag has no eligible positive training mass");
}

// ---------------------------------------------------------------------------
// Front door.

TEST(BoosterFitTrain, FitsValidatesAndAttachesEmptyCategoricalBins) {
  const PlantedData d = small_data(Family::Logistic);
  FitSpec spec = d.spec(loss::Loss::logistic());
  spec.seed = 2;
  Config config = bagged_config(2, 1.0f);
  const Booster booster(config.clone());
  // fit_train must equal fit except for training_cat_bins, which it sets to an empty list when
  // there are no categorical axes.
  const Model got = value_or_fail(booster.fit_train(d.matrix, d.y, spec, {}), "fit_train");
  Model want = value_or_fail(fit(config, d.matrix, d.y, spec, {}), "fit");
  want.training_cat_bins = std::vector<TrainingCatBins>{};
  expect_same_model(got, want, "fit_train");

  const std::vector<float> short_y(d.y.begin(), d.y.end() - 2);
  auto failed = booster.fit_train(d.matrix, short_y, spec, {});
  ASSERT_FALSE(failed.ok());
  // The same length check reaches the caller through fit_train: 598 targets against 600 rows.
  EXPECT_EQ(failed.error().display(), "shape mismatch: y len 598 != n_rows 600");
}

TEST(BoosterFitTrain, KeepsTheTrainingBinsOfCategoricalAxes) {
  // Levels a and b share their mean, hence one bin: that axis is kept.
  const std::vector<float> x = {0, 1, 2, 3, 4, 5};
  const std::vector<std::string> shared = {"a", "a", "b", "b", "c", "c"};
  const std::vector<float> y = {1, 3, 2, 2, 7, 9};
  cat::TsConfig ts;
  // Leave-one-out target encoding with no smoothing, a mean target and a single target border.
  ts.leakage = cat::LeakageScheme::leave_one_out();
  ts.smooth = cat::Smooth::fixed(0.0f);
  ts.target = cat::CatTarget::mean();
  ts.target_borders = 1;
  const std::vector<data::NumericColumn> numeric = {{x, FeatureId{0}}};
  const std::vector<data::CategoricalColumn> categorical = {{shared, &ts, FeatureId{1}, TsEncodingId{0}}};
  auto binned = data::bin::bin_train_columns_with_holdout(numeric, categorical, y, 6, std::nullopt, std::nullopt,
                                                          data::BinConfig{}, 1, std::nullopt);
  // Binning must succeed, and its error is printed if it does not.
  ASSERT_TRUE(binned.ok()) << binned.error().display();
  Config config;
  config.n_trees = 3;
  const Booster booster(config);
  const Model got = value_or_fail(
      booster.fit_train(binned->train, y, FitSpec(loss::Loss::squared_error()), binned->encoders), "fit_train");
  // The fitted model must carry the binning's encoders, plus one entry of training bins for axis 1
  // equal to that axis's binned training column.
  EXPECT_EQ(got.schema.cat_encoders, binned->encoders);
  ASSERT_TRUE(got.training_cat_bins.has_value());
  ASSERT_EQ(got.training_cat_bins->size(), 1u);
  EXPECT_EQ((*got.training_cat_bins)[0].axis, 1u);
  EXPECT_EQ((*got.training_cat_bins)[0].bins, binned->train.columns[1]);
}

}  // namespace
}  // namespace norva::engine::boost
