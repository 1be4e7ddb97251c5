/*
 * End-to-end tests of the single-output boosting loop. They go through fit_single_scored, which
 * returns the model and the loop's final raw scores, and through fit_single, which returns only
 * the model. Planted data from the fit fixtures drive each test, and helpers rebuild weights and
 * exposure offsets as the loop sees them, so results can be recomputed independently. Topics:
 * objectives, the incremental mean, early stopping and patience, the round observer, stopping when
 * no split exists, learning-rate decay, row sampling, monotone constraints, the Tweedie step-cap
 * gate, re-anchoring, the ridge refit, thread-count invariance and input errors. Many comparisons
 * are bit-exact, so any change in summation order or rounding shows up here.
 */
#include "core/engine/boost/loop/fit_single.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/data/bin.hpp"
#include "core/engine/boost/sample/holdout.hpp"
#include "core/engine/boost/loop/raw_update.hpp"
#include "core/engine/boost/leaf/reanchor.hpp"
#include "tests/cpp/engine/boost/fit_fixtures.hpp"
#include "tests/cpp/engine/boost/round_fixtures.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::engine::boost {
namespace {

using testing::Family;
using testing::make_planted;
using testing::PlantedData;
using testing::PlantedOptions;

// Runs the scored fit. On error it records the error text as a non-fatal failure and returns a
// default SingleFit, so the test keeps running.
SingleFit fit_ok(const Config& config, const PlantedData& d, const FitSpec& spec) {
  Result<SingleFit> r = fit_single_scored(config, d.matrix, d.y, spec, {});
  if (!r.ok()) {
    ADD_FAILURE() << r.error().display();
    return {};
  }
  return std::move(r).value();
}

// Offsets as the loop derives them from exposure, or none when the data has no exposure.
std::optional<std::vector<float>> offsets_of(const PlantedData& d) {
  if (!d.exposure) return std::nullopt;
  return *data::exposure::compute_offset(*d.exposure, d.y.size());
}

// Borrows the vector as a span without copying; the optional must outlive the returned view.
std::optional<std::span<const float>> view(const std::optional<std::vector<float>>& v) {
  if (!v) return std::nullopt;
  return std::span<const float>(*v);
}

// Unweighted data counts every row with weight 1, the same weights the loop uses.
std::vector<float> weights_of(const PlantedData& d) {
  return d.weights ? *d.weights : std::vector<float>(d.y.size(), 1.0f);
}

// Bitwise comparison of two float arrays; unlike ==, it tells -0 from +0 and counts identical NaN
// bits as equal.
bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// The f32 rounding of each f64.
float f32(double x) { return static_cast<float>(x); }

// ---------------------------------------------------------------------------
// End to end: every objective learns the planted signal, and the scores the
// loop ends with are those of its model.

struct EndToEndCase {
  const char* name;
  Family family;
  bool weights = false;
  bool exposure = false;
  // Set only for the DART cases, with normalization on.
  std::optional<float> drop_rate{};
  bool incremental_mu = false;
  std::optional<float> validation{};
  std::uint8_t refine_steps = 0;
  std::optional<float> subsample{};
};

// Each case fits 40 trees with patience 40, and every case must end at MaxTrees after 40 rounds.
// After that the model must validate, its schema and link must match the loss, and its f32 scores
// must equal a fresh recompute.
TEST(FitSingle, PlantedFitLowersDevianceAndItsModelScoresTheLoopRaw) {
  const EndToEndCase cases[] = {
      {.name = "squared error", .family = Family::SquaredError},
      {.name = "squared error, dropout", .family = Family::SquaredError, .weights = true, .drop_rate = 0.3f},
      {.name = "logistic, refined", .family = Family::Logistic, .weights = true, .refine_steps = 2},
      {.name = "poisson", .family = Family::Poisson, .weights = true, .exposure = true},
      // The incremental mean with a holdout takes the covered/walked update.
      {.name = "poisson, incremental mean, holdout",
       .family = Family::Poisson,
       .exposure = true,
       .incremental_mu = true,
       .validation = 0.2f},
      {.name = "gamma, sampled and refined",
       .family = Family::Gamma,
       .weights = true,
       .refine_steps = 1,
       .subsample = 0.5f},
      {.name = "tweedie, holdout", .family = Family::Tweedie, .exposure = true, .validation = 0.2f},
  };
  for (const EndToEndCase& c : cases) {
    SCOPED_TRACE(c.name);
    PlantedOptions o;
    o.family = c.family;
    o.weights = c.weights;
    o.exposure = c.exposure;
    o.seed = 11;
    const PlantedData d = make_planted(o);
    const loss::Loss loss = testing::family_loss(c.family);
    Config config;
    config.n_trees = 40;
    config.learning_rate = 0.2f;
    config.incremental_mu = c.incremental_mu;
    config.validation_fraction = c.validation;
    config.early_stopping_rounds = 40;
    config.leaf_refine_steps = c.refine_steps;
    config.subsample = c.subsample;
    // DART with normalization; these are the only cases whose trees get weights other than 1.
    if (c.drop_rate) config.booster.dart = boosters::DartSpec{*c.drop_rate, true};
    const SingleFit fit = fit_ok(config, d, d.spec(loss));
    const Model& m = fit.model;

    ASSERT_TRUE(m.validate().ok()) << m.validate().error().display();
    ASSERT_TRUE(m.fit_reports && m.fit_reports->size() == 1);
    const BagFitReport& report = m.fit_reports->front();
    EXPECT_EQ(report.rounds_trained, 40u);
    EXPECT_EQ(report.stop_reason, StopReason::MaxTrees);
    EXPECT_EQ(report.trees_kept, m.trees.size());
    // With a holdout, truncation to the best round may drop trees, but at least 20 of the 40 must
    // remain.
    EXPECT_GE(m.trees.size(), c.validation ? 20u : 40u);
    // Without an observer no training deviance is recorded; validation deviance is recorded every
    // round, and only when there is a holdout.
    EXPECT_TRUE(report.train_deviance_history.empty());
    EXPECT_EQ(report.eval_deviance_history.size(), c.validation ? 40u : 0u);
    EXPECT_EQ(m.link, loss.link());
    EXPECT_EQ(m.schema.objective, loss.objective_tag());
    EXPECT_EQ(m.schema.feature_names, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4", "f5"}));
    EXPECT_EQ(m.schema_version, m.required_schema_version());
    EXPECT_FALSE(m.bag_partition || m.bag_membership || m.training_cat_bins || m.correction);
    EXPECT_EQ(c.drop_rate.has_value(), std::any_of(m.trees.begin(), m.trees.end(),
                                                   [](const WeightedTree& t) { return t.weight != 1.0f; }));

    // The intercept is the constant model of the data, and the trees improve on it.
    const std::vector<float> w = weights_of(d);
    const std::optional<std::vector<float>> off = offsets_of(d);
    // Checked only without a holdout: then f0 must equal the loss's init_score over every row,
    // rounded to f32.
    if (!c.validation) {
      EXPECT_EQ(m.f0, f32(*loss.init_score(d.y, w, view(off))));
    }
    const double start = testing::constant_deviance(loss, d, m.f0);
    const double end = static_cast<double>(*loss.deviance(d.y, fit.raw, w));
    // The trees must cut the deviance of the constant model by at least 5%.
    EXPECT_LT(end, 0.95 * start) << "start " << start << " end " << end;

    // Exact accumulation: the loop's scores are a fresh f64 recompute of its trees.
    NR_ASSERT_OK_AND_ASSIGN(const std::vector<float> again,
                            raw_from_tree_alphas_kept(view(off), d.matrix, m.trees, m.f0, {}));
    // The loop's raw scores must equal, bit for bit, a single-rounding f64 recompute of the kept
    // trees. Any incremental accumulation in the loop has to reproduce that sum exactly.
    EXPECT_TRUE(same_bits(fit.raw, again));
    // Engine scoring adds the offset to the intercept in f32 first, so only
    // offset-free fits score to the same bits.
    std::vector<float> scored(d.y.size());
    ASSERT_TRUE(IsOk(m.score_trees_prevalidated(d.matrix, view(off), scored)));
    if (!off) {
      EXPECT_EQ(scored, fit.raw);
    } else {
      // Offset fits may differ by the f32 rounding of intercept plus offset, so 1e-5 is allowed.
      for (std::size_t r = 0; r < scored.size(); ++r) ASSERT_NEAR(scored[r], fit.raw[r], 1e-5f) << r;
    }
  }
}

TEST(FitSingle, IncrementalMeanFollowsTheScores) {
  // Gradients from the multiplicatively kept mean agree with those from the
  // scores, so the fit grows the same trees up to rounding, with or without a
  // holdout (whose rows are updated by walking the tree) and with row sampling.
  PlantedOptions o;
  o.family = Family::Poisson;
  o.exposure = true;
  o.weights = true;
  const PlantedData d = make_planted(o);
  // Four combinations of holdout and row sampling. Each is fitted once with the mean taken from
  // the scores and once with the incremental mean.
  for (const bool holdout : {false, true}) {
    for (const bool sampled : {false, true}) {
      SCOPED_TRACE(std::string(holdout ? "holdout" : "no holdout") + (sampled ? ", sampled" : ""));
      Config config;
      config.n_trees = 15;
      config.learning_rate = 0.3f;
      if (holdout) config.validation_fraction = 0.2f;
      if (sampled) config.subsample = 0.5f;
      const SingleFit plain = fit_ok(config, d, d.spec(loss::Loss::poisson()));
      // Only incremental_mu differs between the two fits.
      config.incremental_mu = true;
      const SingleFit mu = fit_ok(config, d, d.spec(loss::Loss::poisson()));
      ASSERT_EQ(mu.model.trees.size(), plain.model.trees.size());
      for (std::size_t t = 0; t < mu.model.trees.size(); ++t) {
        const ObliviousTree& a = mu.model.trees[t].tree;
        const ObliviousTree& b = plain.model.trees[t].tree;
        // Split sequences must match exactly; leaves may differ by up to 1e-4.
        ASSERT_EQ(a.splits, b.splits) << "tree " << t;
        for (std::size_t l = 0; l < a.leaves.size(); ++l) ASSERT_NEAR(a.leaves[l], b.leaves[l], 1e-4f) << t;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Early stopping.

TEST(FitSingle, EarlyStoppingEndsAfterThePatienceAndKeepsTheBestRound) {
  PlantedOptions o;
  o.signal = 0.3;  // weak signal, full noise: the fit starts to overfit soon
  o.weights = true;
  // 3000 rows, so a 0.3 holdout gives 900 validation rows.
  o.n_rows = 3000;
  const PlantedData d = make_planted(o);
  Config config;
  config.n_trees = 400;
  // A large step, no L2 shrinkage and interactions up to depth 6 make the fit overfit soon.
  config.learning_rate = 0.6f;
  config.lambda = 0.0f;
  config.validation_fraction = 0.3f;
  // With patience 5 the fit stops 5 rounds after its best, so rounds_trained = trees_kept + 5.
  config.early_stopping_rounds = 5;
  FitSpec spec = d.spec(loss::Loss::squared_error());
  spec.interaction.max_depth = 6;
  spec.interaction.max_order = 6;
  const SingleFit fit = fit_ok(config, d, spec);
  const BagFitReport& rep = fit.model.fit_reports->front();

  EXPECT_EQ(rep.stop_reason, StopReason::EarlyStopping);
  ASSERT_GT(rep.trees_kept, 0u);
  EXPECT_EQ(rep.rounds_trained, rep.trees_kept + 5);
  EXPECT_EQ(fit.model.trees.size(), rep.trees_kept);
  ASSERT_EQ(rep.eval_deviance_history.size(), rep.rounds_trained);
  // The kept round is the first minimum of the validation history.
  const auto& h = rep.eval_deviance_history;
  // min_element returns the first of equal minima; trees_kept is its 1-based position in the
  // history.
  EXPECT_EQ(std::min_element(h.begin(), h.end()) - h.begin(), static_cast<std::ptrdiff_t>(rep.trees_kept) - 1);
  // After truncation the scores are those of the kept trees.
  const std::vector<float> again =
      *raw_from_tree_alphas_kept(std::nullopt, d.matrix, fit.model.trees, fit.model.f0, {});
  EXPECT_TRUE(same_bits(fit.raw, again));
}

// min_delta 0.999 keeps any round from counting as an improvement. The best stays at round 0, and
// the fit stops exactly when the patience runs out.
TEST(FitSingle, AFitThatNeverImprovesKeepsNoTreeAndStopsAfterThePatience) {
  struct Case {
    std::uint32_t rounds;
    std::optional<double> adaptive;
    std::uint32_t expected;
  };
  // Adaptive patience at best round 0: min(rounds, max(50, 0)).
  const Case cases[] = {{4, std::nullopt, 4}, {60, 1.0, 50}, {30, 2.0, 30}};
  PlantedOptions o;
  o.n_rows = 600;
  o.exposure = true;
  o.family = Family::Poisson;
  const PlantedData d = make_planted(o);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rounds);
    Config config;
    config.n_trees = 200;
    config.validation_fraction = 0.2f;
    config.early_stopping_rounds = c.rounds;
    config.early_stopping_adaptive = c.adaptive;
    config.early_stopping_min_delta = 0.999;  // no round can improve by 99.9%
    const SingleFit fit = fit_ok(config, d, d.spec(loss::Loss::poisson()));
    const BagFitReport& rep = fit.model.fit_reports->front();
    EXPECT_EQ(rep.stop_reason, StopReason::EarlyStopping);
    // Fixed patience 4 gives 4 rounds. Factor 1 gives max(50, 1 × 0) = 50, below 60, so 50 rounds.
    // Factor 2 with 30 rounds: min(30, 50) = 30.
    EXPECT_EQ(rep.rounds_trained, c.expected);
    EXPECT_EQ(rep.trees_kept, 0u);
    // With no tree kept the model is its intercept alone.
    EXPECT_TRUE(fit.model.trees.empty());
    EXPECT_EQ(rep.eval_deviance_history.size(), c.expected);
    // Back to the intercept (plus offset) on every row.
    const std::vector<float> off = *offsets_of(d);
    for (std::size_t r = 0; r < d.y.size(); ++r) {
      // Each score is f0 plus the row's offset, added in f64 and rounded once.
      ASSERT_EQ(fit.raw[r], f32(static_cast<double>(fit.model.f0) + static_cast<double>(off[r]))) << r;
    }
  }
}

// ---------------------------------------------------------------------------
// The round observer.

TEST(FitSingle, ObserverSeesEveryRoundAndATrueAnswerStopsTheFit) {
  // An empty options struct takes the fixture's defaults.
  const PlantedData d = make_planted({});
  for (const bool holdout : {false, true}) {
    SCOPED_TRACE(holdout ? "holdout" : "no holdout");
    std::vector<RoundEvent> events;
    Config config;
    config.n_trees = 50;
    config.learning_rate = 0.1f;
    config.bag_index = 7;
    if (holdout) config.validation_fraction = 0.2f;
    // The observer records every event and returns true after the third round, which asks the fit
    // to stop.
    config.observer = std::make_shared<const RoundObserver>([&](const RoundEvent& e) {
      events.push_back(e);
      return e.rounds_trained == 3;
    });
    const SingleFit fit = fit_ok(config, d, d.spec(loss::Loss::squared_error()));
    const BagFitReport& rep = fit.model.fit_reports->front();
    EXPECT_EQ(rep.stop_reason, StopReason::Callback);
    EXPECT_EQ(rep.rounds_trained, 3u);
    EXPECT_EQ(rep.trees_kept, 3u);  // every round improved
    ASSERT_EQ(events.size(), 3u);
    ASSERT_EQ(rep.train_deviance_history.size(), 3u);
    EXPECT_EQ(rep.eval_deviance_history.size(), holdout ? 3u : 0u);
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].rounds_trained, i + 1);
      EXPECT_EQ(events[i].n_trees, 50u);
      EXPECT_EQ(events[i].bag, 7u);
      // Each event carries the same deviance the report records for that round.
      EXPECT_EQ(events[i].train_deviance, rep.train_deviance_history[i]);
      EXPECT_EQ(events[i].eval_deviance.has_value(), holdout);
      if (holdout) {
        EXPECT_EQ(*events[i].eval_deviance, rep.eval_deviance_history[i]);
      }
    }
    // Mean training deviance after round 3 on the training rows.
    const std::vector<float> w(d.y.size(), 1.0f);
    if (!holdout) {
      const double total = static_cast<double>(*loss::Loss::squared_error().deviance(d.y, fit.raw, w));
      // The event's training deviance is a mean per row: total deviance with unit weights divided
      // by the row count.
      EXPECT_DOUBLE_EQ(events.back().train_deviance, total / static_cast<double>(d.y.size()));
    }
    // Training deviance fell between round 1 and round 3.
    EXPECT_LT(events[2].train_deviance, events[0].train_deviance);
  }
}

// Patience 1 with min_delta 0.999 makes early stopping due after round 1, the same round the
// observer asks to stop. The recorded reason must be Callback, and the observer is called exactly
// once.
TEST(FitSingle, ObserverStopOutranksEarlyStoppingDueInTheSameRound) {
  const PlantedData d = make_planted({});
  int calls = 0;
  Config config;
  config.n_trees = 50;
  config.validation_fraction = 0.2f;
  config.early_stopping_rounds = 1;
  config.early_stopping_min_delta = 0.999;
  config.observer = std::make_shared<const RoundObserver>([&](const RoundEvent&) {
    ++calls;
    return true;
  });
  const SingleFit fit = fit_ok(config, d, d.spec(loss::Loss::squared_error()));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fit.model.fit_reports->front().stop_reason, StopReason::Callback);
  EXPECT_EQ(fit.model.fit_reports->front().rounds_trained, 1u);
}

// ---------------------------------------------------------------------------
// No admissible split.

// One informative axis of two data bins; y is 1 or 3 by that axis.
PlantedData two_level_data(std::size_t n) {
  PlantedOptions o;
  o.n_rows = n;
  o.n_axes = 1;
  o.n_bins = 3;
  PlantedData d = make_planted(o);
  for (std::size_t r = 0; r < n; ++r) {
    std::uint8_t& b = d.matrix.columns[0][r];
    // Bin 0 is folded into bin 1, leaving bins 1 and 2 as the two levels: y is 1 on bin 1 and 3 on
    // bin 2.
    if (b == 0) b = 1;
    d.y[r] = b == 1 ? 1.0f : 3.0f;
  }
  return d;
}

TEST(FitSingle, NoAdmissibleSplitEndsBoostingWithoutCountingTheRound) {
  // A constant axis has nothing to split: no tree, observer never called.
  {
    PlantedData d = make_planted({});
    // Every axis gets one bin, no borders and every row in bin 0, so no split exists on any axis.
    for (std::size_t a = 0; a < d.matrix.columns.size(); ++a) {
      d.matrix.grids[a].borders.clear();
      d.matrix.grids[a].n_bins = 1;
      std::fill(d.matrix.columns[a].begin(), d.matrix.columns[a].end(), 0);
    }
    int calls = 0;
    Config config;
    // This observer would stop only after 100 calls; it is here to show that it is never called.
    config.observer = std::make_shared<const RoundObserver>([&](const RoundEvent&) { return ++calls > 100; });
    const SingleFit fit = fit_ok(config, d, d.spec(loss::Loss::squared_error()));
    const BagFitReport& rep = fit.model.fit_reports->front();
    EXPECT_EQ(rep.stop_reason, StopReason::NoSplit);
    // The round that found no split is not counted.
    EXPECT_EQ(rep.rounds_trained, 0u);
    EXPECT_TRUE(fit.model.trees.empty());
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(IsOk(fit.model.validate()));
  }
  // A full step fits the two levels exactly: the second round finds no split.
  {
    const PlantedData d = two_level_data(2000);
    Config config;
    config.n_trees = 10;
    // Learning rate 1 and lambda 0 set each leaf to its mean residual, so one tree reproduces y.
    // The second round's gain then falls below min_split_gain.
    config.learning_rate = 1.0f;
    config.lambda = 0.0f;
    config.min_split_gain = 1e-3f;
    const SingleFit fit = fit_ok(config, d, d.spec(loss::Loss::squared_error()));
    const BagFitReport& rep = fit.model.fit_reports->front();
    EXPECT_EQ(rep.stop_reason, StopReason::NoSplit);
    EXPECT_EQ(rep.rounds_trained, 1u);
    EXPECT_EQ(rep.trees_kept, 1u);
    // After one counted round with one kept tree, every score is within 1e-5 of its target.
    for (std::size_t r = 0; r < d.y.size(); ++r) ASSERT_NEAR(fit.raw[r], d.y[r], 1e-5f);
  }
}

// ---------------------------------------------------------------------------
// Per-round settings.

TEST(FitSingle, LearningRateDecaysRoundByRound) {
  // With lambda 0 each leaf takes lr_t of its remaining residual, so tree t's
  // leaf is leaf_0 × (lr_t / lr_0) × prod over s < t of (1 − lr_s).
  const PlantedData d = two_level_data(2000);
  Config config;
  config.n_trees = 4;
  config.learning_rate = 0.5f;
  // With decay 1 the expected rates are lr_t = 0.5/(t+1): 0.5, 0.25, 1/6, 0.125.
  config.learning_rate_decay = 1.0f;
  config.lambda = 0.0f;
  config.min_split_gain = 1e-3f;
  const SingleFit fit = fit_ok(config, d, d.spec(loss::Loss::squared_error()));
  ASSERT_EQ(fit.model.trees.size(), 4u);
  double remaining = 1.0;
  for (std::size_t t = 0; t < 4; ++t) {
    const double lr = 0.5 / (static_cast<double>(t) + 1.0);
    const ObliviousTree& tree = fit.model.trees[t].tree;
    ASSERT_EQ(tree.depth, 1);
    for (std::size_t l = 0; l < 2; ++l) {
      // Worked: tree 1 is leaf_0 × (0.25/0.5) × (1 − 0.5) = leaf_0 × 0.25. Tree 2 is leaf_0 ×
      // (1/3) × 0.5 × 0.75 = leaf_0 × 0.125.
      const double expected = static_cast<double>(fit.model.trees[0].tree.leaves[l]) * (lr / 0.5) * remaining;
      EXPECT_NEAR(tree.leaves[l], expected, 1e-5 * std::fabs(expected)) << "tree " << t << " leaf " << l;
    }
    remaining *= 1.0 - lr;
  }
}

// A single tree with subsample 0.3: the splits come from a row sample, but each leaf must equal
// −lr·G/(H + 1) summed over all training rows. The denominator's 1 stands for lambda, which this
// config leaves unset.
TEST(FitSingle, TreeGrownOnARowSampleTakesItsLeavesFromAllTrainingRows) {
  PlantedOptions o;
  o.weights = true;
  const PlantedData d = make_planted(o);
  Config config;
  config.n_trees = 1;
  config.learning_rate = 0.3f;
  config.subsample = 0.3f;
  const SingleFit fit = fit_ok(config, d, d.spec(loss::Loss::squared_error()));
  ASSERT_EQ(fit.model.trees.size(), 1u);
  const ObliviousTree& tree = fit.model.trees[0].tree;
  // Squared error at the intercept: g = w (f0 − y), h = w; leaf = −lr G / (H + lambda).
  std::vector<double> g(256, 0.0), h(256, 0.0);
  for (std::size_t r = 0; r < d.y.size(); ++r) {
    const std::uint8_t l = testing::naive_leaf(tree, d.matrix, r);
    const double w = (*d.weights)[r];
    // Each row's gradient is rounded to f32 before the f64 sum, as with per-row f32 gradients.
    g[l] += static_cast<double>(f32(w * static_cast<double>(fit.model.f0 - d.y[r])));
    h[l] += w;
  }
  for (std::size_t l = 0; l < (std::size_t{1} << tree.depth); ++l) {
    const double expected = -0.3 * g[l] / (h[l] + 1.0);
    EXPECT_NEAR(tree.leaves[l], expected, 1e-4 * std::fabs(expected) + 1e-6) << l;
  }
}

TEST(FitSingle, MonotoneSignsHoldAcrossTheWholeModel) {
  // The planted effect of axis 0 is increasing; ask for the opposite.
  PlantedData d = make_planted({});
  FitSpec spec = d.spec(loss::Loss::squared_error());
  spec.monotone["f0"] = constraints::MonoSign::NonIncreasing;
  Config config;
  config.n_trees = 30;
  config.learning_rate = 0.3f;
  const SingleFit fit = fit_ok(config, d, spec);
  ASSERT_FALSE(fit.model.trees.empty());
  // Probe rows: axis 0 runs over its data bins with the other axes fixed at
  // the values of a handful of training rows.
  data::BinnedMatrix probe = d.matrix;
  const std::size_t n_bins = d.matrix.grids[0].n_bins;
  const std::size_t n_ctx = 20;
  // 20 contexts × (n_bins − 1) rows; bin 0 is skipped, so axis 0 runs over bins 1 to n_bins − 1.
  probe.n_rows = static_cast<std::uint32_t>(n_ctx * (n_bins - 1));
  for (auto& col : probe.columns) col.assign(probe.n_rows, 0);
  for (std::size_t c = 0; c < n_ctx; ++c) {
    for (std::size_t b = 1; b < n_bins; ++b) {
      const std::size_t r = c * (n_bins - 1) + (b - 1);
      probe.columns[0][r] = static_cast<std::uint8_t>(b);
      // Context c takes row c·37's bins on the other axes, spreading the contexts over the data.
      for (std::size_t a = 1; a < probe.columns.size(); ++a) probe.columns[a][r] = d.matrix.columns[a][c * 37];
    }
  }
  std::vector<float> s(probe.n_rows);
  ASSERT_TRUE(IsOk(fit.model.score_trees_prevalidated(probe, std::nullopt, s)));
  for (std::size_t c = 0; c < n_ctx; ++c) {
    for (std::size_t b = 2; b < n_bins; ++b) {
      const std::size_t r = c * (n_bins - 1) + (b - 1);
      // Within a context, the score must not rise as axis 0's bin rises.
      ASSERT_LE(s[r], s[r - 1]) << "context " << c << " bin " << b;
    }
  }
}

// ---------------------------------------------------------------------------
// The step-cap gate.

TEST(FitSingle, GateLowersTheStepCapOnceARateCollapses) {
  // A group of rows with no claims at all: its log rate falls by up to the
  // Tweedie cap 0.7 per round until it is ln(0.001) below the start.
  PlantedOptions o;
  o.family = Family::Tweedie;
  PlantedData d = make_planted(o);
  for (std::size_t r = 0; r < d.y.size(); ++r) {
    // Rows whose axis-0 bin is at most 4 get target 0.
    if (d.matrix.columns[0][r] <= 4) d.y[r] = 0.0f;
  }
  Config config;
  config.n_trees = 25;
  // A full learning rate lets every round take its whole capped step.
  config.learning_rate = 1.0f;
  const SingleFit fit = fit_ok(config, d, d.spec(testing::family_loss(Family::Tweedie)));
  ASSERT_TRUE(fit.model.delta_step_gate);
  const DeltaStepGateReport& g = *fit.model.delta_step_gate;
  ASSERT_TRUE(g.engaged);
  ASSERT_TRUE(g.engaged_round);
  const std::uint32_t k = *g.engaged_round;
  EXPECT_GT(k, 0u);
  // rounds_checked is k + 1: the gate is checked through round k and no further.
  EXPECT_EQ(g.rounds_checked, k + 1u);
  // After engaging, the cap is 0.3 as an f32, widened to double.
  EXPECT_EQ(g.capped_step, static_cast<double>(0.3f));
  EXPECT_DOUBLE_EQ(g.log_threshold, std::log(static_cast<double>(0.001f)));
  EXPECT_LT(g.min_log_rate_ratio, g.log_threshold);
  EXPECT_EQ(g.bags_total, 1u);
  EXPECT_EQ(g.bags_engaged, 1u);
  // Steps up to the Tweedie cap before, at most the gated cap from round k on.
  auto largest = [](const ObliviousTree& t) {
    float m = 0.0f;
    for (std::size_t l = 0; l < (std::size_t{1} << t.depth); ++l) m = std::max(m, std::fabs(t.leaves[l]));
    return m;
  };
  float before = 0.0f;
  for (std::size_t t = 0; t < k; ++t) before = std::max(before, largest(fit.model.trees[t].tree));
  // Before round k some leaf exceeded 0.5, above the gated cap.
  EXPECT_GT(before, 0.5f);
  for (std::size_t t = k; t < fit.model.trees.size(); ++t) EXPECT_LE(largest(fit.model.trees[t].tree), 0.3f + 1e-6f);

  // Armed only by default on a loss with a gated step, and never with an explicit cap.
  Config plain;
  plain.n_trees = 2;
  // Poisson fits get no gate report, nor do Tweedie fits given an explicit max_delta_step of 0.5.
  EXPECT_FALSE(fit_ok(plain, d, d.spec(loss::Loss::poisson())).model.delta_step_gate);
  plain.max_delta_step = 0.5f;
  EXPECT_FALSE(fit_ok(plain, d, d.spec(testing::family_loss(Family::Tweedie))).model.delta_step_gate);
}

// ---------------------------------------------------------------------------
// End of the fit: refit and re-anchoring.

TEST(FitSingle, ReanchorShiftsOnlyTheInterceptUsingAllRows) {
  // Each family is fitted twice with a holdout, the second time with reanchor on.
  for (const Family f : {Family::SquaredError, Family::Logistic, Family::Poisson}) {
    SCOPED_TRACE(testing::family_name(f));
    PlantedOptions o;
    o.family = f;
    o.weights = true;
    o.exposure = f == Family::Poisson;
    const PlantedData d = make_planted(o);
    const loss::Loss loss = testing::family_loss(f);
    Config config;
    config.n_trees = 8;
    config.learning_rate = 0.3f;
    config.validation_fraction = 0.25f;
    const SingleFit plain = fit_ok(config, d, d.spec(loss));
    config.booster.reanchor = true;
    const SingleFit shifted = fit_ok(config, d, d.spec(loss));
    // Trees and returned scores are the same bit for bit; only f0 moves.
    EXPECT_EQ(shifted.model.trees, plain.model.trees);
    EXPECT_TRUE(same_bits(shifted.raw, plain.raw));
    // The shift is reanchor_delta over every row, with weights and without offsets, on the plain
    // fit's scores. It is added to f0 in f64 and rounded once.
    NR_ASSERT_OK_AND_ASSIGN(const double delta, reanchor_delta(loss.link(), d.y, *d.weights, plain.raw, std::nullopt));
    EXPECT_EQ(shifted.model.f0, f32(static_cast<double>(plain.model.f0) + delta));
    EXPECT_NE(delta, 0.0);
  }
}

// The affine reanchor fits a map a·s + b on the validation rows and applies it. Every tree weight
// becomes a, f0 becomes a·f0 + b, and each score becomes a·(s − offset) + offset + b.
TEST(FitSingle, AffineReanchorScalesTreesScoresAndIntercept) {
  for (const Family f : {Family::SquaredError, Family::Poisson}) {
    SCOPED_TRACE(testing::family_name(f));
    PlantedOptions o;
    o.family = f;
    o.exposure = f == Family::Poisson;
    o.signal = 2.0;
    const PlantedData d = make_planted(o);
    const loss::Loss loss = testing::family_loss(f);
    // Few small steps leave the scores under-stretched: the slope must exceed 1.
    Config config;
    config.n_trees = 6;
    config.learning_rate = 0.05f;
    config.validation_fraction = 0.25f;
    const SingleFit plain = fit_ok(config, d, d.spec(loss));
    config.booster.reanchor_slope = true;
    const SingleFit fit = fit_ok(config, d, d.spec(loss));

    const auto n = static_cast<std::uint32_t>(d.y.size());
    NR_ASSERT_OK_AND_ASSIGN(const auto strata, es_strata_for_loss(loss.objective_tag().loss, d.y));
    std::optional<std::span<const std::uint32_t>> sv;
    if (strata) sv = std::span<const std::uint32_t>(*strata);
    // The holdout is carved again with fraction 0.25 and seed 0, giving the rows the map is fitted
    // on.
    NR_ASSERT_OK_AND_ASSIGN(const RowSplit split, carve_validation_rows_stratified(n, 0.25f, 0, sv));
    ASSERT_TRUE(split.validation);
    const std::vector<float> w = weights_of(d);
    const std::optional<std::vector<float>> off = offsets_of(d);
    NR_ASSERT_OK_AND_ASSIGN(const std::optional<AffineMap> map,
                            fit_affine_reanchor(loss, d.y, plain.raw, w, view(off), *split.validation));
    ASSERT_TRUE(map);
    EXPECT_GT(map->a, 1.0);

    ASSERT_EQ(fit.model.trees.size(), plain.model.trees.size());
    for (std::size_t t = 0; t < fit.model.trees.size(); ++t) {
      EXPECT_EQ(fit.model.trees[t].tree, plain.model.trees[t].tree);
      EXPECT_EQ(fit.model.trees[t].weight, f32(map->a));
    }
    EXPECT_EQ(fit.model.f0, f32(static_cast<double>(plain.model.f0) * map->a + map->b));
    for (std::size_t r = 0; r < n; ++r) {
      const double s = plain.raw[r];
      const double o_r = off ? static_cast<double>((*off)[r]) : 0.0;
      // The offset is taken out before scaling and added back after, so it is never multiplied by
      // a.
      const float expected = off ? f32((s - o_r) * map->a + o_r + map->b) : f32(s * map->a + map->b);
      ASSERT_EQ(fit.raw[r], expected) << r;
    }
  }
}

TEST(FitSingle, AffineProfileLinePrintsFixedDecimals) {
  // The switch is read once per thread: run the fit on a fresh thread, inside
  // a one-slot arena so that no pool worker reads it while it is set.
  PlantedOptions o;
  o.signal = 2.0;
  const PlantedData d = make_planted(o);
  Config config;
  config.n_trees = 6;
  config.learning_rate = 0.05f;
  config.validation_fraction = 0.25f;
  config.booster.reanchor_slope = true;
  // Saves the caller's NORVA_PROFILE so it can be restored after the fit.
  const char* old = std::getenv("NORVA_PROFILE");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("NORVA_PROFILE", "1", 1);
  std::string err;
  // A new thread reads the switch fresh, and the one-slot arena keeps the fit's work inside that
  // thread.
  std::thread t([&] {
    tbb::task_arena arena(1);
    arena.execute([&] {
      ::testing::internal::CaptureStderr();
      const Result<SingleFit> fitted =
          fit_single_scored(config, d.matrix, d.y, d.spec(testing::family_loss(Family::SquaredError)), {});
      // Capture starts and ends inside the arena, so only this fit's stderr is kept.
      err = ::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(IsOk(fitted));
    });
  });
  t.join();
  if (saved) {
    ::setenv("NORVA_PROFILE", saved->c_str(), 1);
  } else {
    ::unsetenv("NORVA_PROFILE");
  }
  // Decimals, not significant digits: "a=1.0353 b=+0.00000", never "b=+0".
  EXPECT_TRUE(std::regex_search(err, std::regex(R"((^|\n)\[affine\] a=-?\d+\.\d{4} b=[+-]\d+\.\d{5} \(\d+ holdout rows\)\n)")))
      << err;
}

// A ridge refit with l2 1 and 5 iterations must keep the tree count and a valid model, change at
// least one leaf, and not raise the weighted training deviance. Raw may differ from a fresh
// recompute by the f32 rounding of the leaves, hence the 1e-5 tolerance.
TEST(FitSingle, RidgeRefitRewritesLeavesWithoutWorseningTheTrainingFit) {
  PlantedOptions o;
  o.weights = true;
  const PlantedData d = make_planted(o);
  Config config;
  config.n_trees = 10;
  config.learning_rate = 0.3f;
  const SingleFit plain = fit_ok(config, d, d.spec(loss::Loss::squared_error()));
  config.booster.refit = boosters::RidgeRefit{1.0f, 5, std::nullopt};
  const SingleFit refit = fit_ok(config, d, d.spec(loss::Loss::squared_error()));
  ASSERT_TRUE(IsOk(refit.model.validate()));
  ASSERT_EQ(refit.model.trees.size(), plain.model.trees.size());
  EXPECT_NE(refit.model.trees, plain.model.trees);
  const loss::Loss se = loss::Loss::squared_error();
  EXPECT_LE(*se.deviance(d.y, refit.raw, *d.weights), *se.deviance(d.y, plain.raw, *d.weights));
  const std::vector<float> again =
      *raw_from_tree_alphas_kept(std::nullopt, d.matrix, refit.model.trees, refit.model.f0, {});
  for (std::size_t r = 0; r < again.size(); ++r) ASSERT_NEAR(refit.raw[r], again[r], 1e-5f) << r;
}

// ---------------------------------------------------------------------------
// Thread-count invariance above the parallel thresholds.

struct PoolCase {
  const char* name;
  Family family;
  bool exposure;
  bool incremental_mu = false;
  bool dart = false;
  bool quantized = false;
};

// 70000 rows with 32 bins go above the parallel thresholds. The same fit on one and on eight
// threads must agree bit for bit in f0, trees, reports, gate report and raw scores.
TEST(FitSingle, ModelsAreIdenticalOnOneAndEightThreads) {
  const PoolCase cases[] = {
      {"squared error", Family::SquaredError, false},
      {"squared error, dropout", Family::SquaredError, false, false, true},
      {"logistic, quantized histograms", Family::Logistic, false, false, false, true},
      {"poisson with exposure, incremental mean", Family::Poisson, true, true},
  };
  for (const PoolCase& c : cases) {
    SCOPED_TRACE(c.name);
    PlantedOptions o;
    o.n_rows = 70000;
    o.n_axes = 6;
    o.n_bins = 32;
    o.family = c.family;
    o.weights = true;
    o.exposure = c.exposure;
    o.seed = 5;
    const PlantedData d = make_planted(o);
    const loss::Loss loss = testing::family_loss(c.family);
    Config config;
    config.n_trees = 10;
    config.learning_rate = 0.4f;
    config.subsample = 0.5f;
    config.colsample_bytree = 0.8f;
    config.validation_fraction = 0.2f;
    config.early_stopping_rounds = 3;
    config.incremental_mu = c.incremental_mu;
    if (c.dart) config.booster.dart = boosters::DartSpec{0.3f, true};
    if (c.quantized) config.hist_precision = HistPrecision::Quantized;
    FitSpec spec = d.spec(loss);
    spec.seed = 99;
    spec.interaction.max_depth = 4;
    // Each run executes the whole fit inside an arena of the given size.
    auto run = [&](int threads) {
      tbb::task_arena arena(threads);
      SingleFit out;
      arena.execute([&] { out = fit_ok(config, d, spec); });
      return out;
    };
    const SingleFit one = run(1);
    const SingleFit eight = run(8);
    ASSERT_FALSE(one.model.trees.empty());
    // memcmp rather than ==, so -0 and +0 count as different.
    EXPECT_EQ(std::memcmp(&one.model.f0, &eight.model.f0, sizeof(float)), 0);
    EXPECT_EQ(one.model.trees, eight.model.trees);
    EXPECT_EQ(one.model.fit_reports, eight.model.fit_reports);
    EXPECT_EQ(one.model.delta_step_gate, eight.model.delta_step_gate);
    EXPECT_TRUE(same_bits(one.raw, eight.raw));
  }
}

// ---------------------------------------------------------------------------
// Input errors.

TEST(FitSingle, InputErrorsAreReportedBeforeAnyRound) {
  // Each case edits one thing in a valid 100-row setup, and the error must match its full display
  // text.
  const PlantedData d = make_planted({.n_rows = 100});
  const std::vector<float> short_y(99, 1.0f);
  const std::vector<float> short_w(10, 1.0f);
  std::vector<float> bad_exposure(100, 1.0f);
  // A single zero exposure at row 40 makes the exposure invalid.
  bad_exposure[40] = 0.0f;
  // Holding out every row leaves the training partition with no positive weight.
  std::unique_ptr<bool[]> all_holdout(new bool[100]);
  std::fill(all_holdout.get(), all_holdout.get() + 100, true);
  // Only 50 entries of this mask are viewed, so its length is refused before any of its values
  // matter.
  std::unique_ptr<bool[]> none_holdout(new bool[100]());

  struct Case {
    const char* expected;
    std::function<void(Config&, FitSpec&, std::span<const float>&)> edit;
  };
  const Case cases[] = {
      {"invalid config: n_trees must be > 0", [](Config& c, FitSpec&, auto&) { c.n_trees = 0; }},
      {"invalid config: interaction.max_depth must be in 3..=8, got 9",
       [](Config&, FitSpec& s, auto&) { s.interaction.max_depth = 9; }},
      {"shape mismatch: y len 99 != n_rows 100", [&](Config&, FitSpec&, auto& y) { y = short_y; }},
      {"shape mismatch: weight len 10 != n_rows 100",
       [&](Config&, FitSpec& s, auto&) { s.weights = std::span<const float>(short_w); }},
      {"invalid input: exposure entries must be finite and > 0",
       [&](Config&, FitSpec& s, auto&) { s.exposure = std::span<const float>(bad_exposure); }},
      {"invalid config: unknown monotone feature `x0`; expected default name f{axis}",
       [](Config&, FitSpec& s, auto&) { s.monotone["x0"] = constraints::MonoSign::NonDecreasing; }},
      {"invalid config: monotone feature `f6` is outside 6 model axes",
       [](Config&, FitSpec& s, auto&) { s.monotone["f6"] = constraints::MonoSign::NonDecreasing; }},
      {"shape mismatch: fixed_holdout len 50 != n_rows 100",
       [&](Config&, FitSpec& s, auto&) { s.fixed_holdout = std::span<const bool>(none_holdout.get(), 50); }},
      {"invalid input: training partition has no positive sample weight",
       [&](Config&, FitSpec& s, auto&) { s.fixed_holdout = std::span<const bool>(all_holdout.get(), 100); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Config config;
    config.n_trees = 3;
    FitSpec spec = d.spec(loss::Loss::squared_error());
    std::span<const float> y = d.y;
    c.edit(config, spec, y);
    // Every case must be refused by fit_single itself, before any boosting round runs.
    const Result<Model> r = fit_single(config, d.matrix, y, spec, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.expected);
  }
}

// One axis and zero rows. The fit must fail with InvalidInput from the squared-error init_score,
// which finds no positive weight.
TEST(FitSingle, AnEmptyFitFailsCleanly) {
  data::BinnedMatrix m;
  m.grids.push_back(data::BorderGrid{{0.5f}, 3, 0});
  m.provenance.push_back({FeatureId{0}, AxisKind::numeric()});
  m.columns.emplace_back();
  Config config;
  config.n_trees = 3;
  config.validation_fraction = 0.5f;
  for (const bool holdout : {false, true}) {
    if (!holdout) config.validation_fraction.reset();
    const Result<Model> r = fit_single(config, m, {}, FitSpec(loss::Loss::squared_error()), {});
    EXPECT_TRUE(IsNrError(r, ErrorKind::InvalidInput,
                          "invalid input: squared-error init_score: all-zero (or non-positive) weights"))
        << holdout;
  }
}

}  // namespace
}  // namespace norva::engine::boost
