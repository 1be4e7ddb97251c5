/*
 * Tests fit_multiclass_single, which fits one Model per class on a BinnedMatrix. The data are
 * synthetic, with class logits planted in two axes. Helpers rebuild the loop's f32 running scores
 * tree by tree (f32_sums) and reshape the scorer's flat raw output into per-class columns
 * (scorer_columns), so tests can compare the two and recompute deviance on chosen rows. The tests
 * pin the order of entry checks, the intercept as each class's log prior, and early-stopping
 * bookkeeping. They also cover the effect of held-out and zero-weight rows, leaf values under row
 * sampling, monotone signs, independence from pool width and the profiling output.
 */
#include "core/engine/boost/loop/multiclass_single.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/boost/sample/holdout.hpp"
#include "core/engine/boost/prof.hpp"
#include "core/engine/boost/loop/softmax.hpp"
#include "tests/cpp/support/matchers.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::engine::boost {
namespace {

using Columns = std::vector<std::vector<float>>;

// Rows of 4 numeric axes: axes 0 and 1 (16 bins) carry the class signal, axis
// 2 (8 bins) is noise and axis 3 has a single bin. Class logits are
// (b0 - 8) × s, (b1 - 8) × s and 0; a missing bin adds nothing.
struct Planted {
  data::BinnedMatrix matrix;
  // One class id per row, 0, 1 or 2, stored as a float.
  std::vector<float> y;
};

// Builds a grid with n_bins - 2 borders 0, 1, and so on, one fewer than the value bins 1..n_bins -
// 1 that planted draws. For 16 bins the borders are 0..13, for 8 bins 0..5. For 1 bin the loop
// never runs, so there are no borders.
data::BorderGrid grid_of(std::uint16_t n_bins) {
  data::BorderGrid g;
  g.n_bins = n_bins;
  for (std::uint16_t b = 0; b + 2 < n_bins; ++b) g.borders.push_back(static_cast<float>(b));
  return g;
}

// For each row, each of axes 0–2 is missing (bin 0) with probability 0.05; otherwise it gets a bin
// from rng.between(1, bins - 1). A label is then drawn from the softmax of the three logits. For
// example, bin 12 on axis 0 at strength 0.5 gives logit 2, so e^2 ≈ 7.39 against 1 for class 2.
Planted planted(std::size_t n, std::uint64_t seed, double strength = 0.5) {
  Planted p;
  const std::uint16_t bins[] = {16, 16, 8, 1};
  for (std::uint32_t a = 0; a < 4; ++a) {
    p.matrix.grids.push_back(grid_of(bins[a]));
    // The fitted schemas later report these four axes as f0..f3.
    p.matrix.provenance.push_back(AxisProvenance{FeatureId{a}, AxisKind::numeric()});
    // Columns start zero-filled, so axis 3 stays at bin 0 on every row.
    p.matrix.columns.emplace_back(n, 0);
  }
  p.matrix.n_rows = static_cast<std::uint32_t>(n);
  p.y.resize(n);
  test_support::TestRng rng(seed);
  for (std::size_t i = 0; i < n; ++i) {
    double logit[3] = {0.0, 0.0, 0.0};
    for (std::size_t a = 0; a < 3; ++a) {
      const bool missing = rng.unit() < 0.05;
      const auto b = missing ? 0 : static_cast<std::uint8_t>(rng.between(1, bins[a] - 1));
      p.matrix.columns[a][i] = b;
      // Only axes 0 and 1 feed a logit. Axis 2 is drawn purely as noise, and class 2's logit stays
      // 0.
      if (a < 2 && b != 0) logit[a] = (static_cast<double>(b) - 8.0) * strength;
    }
    const double e[3] = {std::exp(logit[0]), std::exp(logit[1]), std::exp(logit[2])};
    // Scales a unit draw to the sum of the exponentials. Class 0 is then chosen with probability
    // e0 / sum, class 1 with e1 / sum, and class 2 otherwise.
    const double u = rng.unit() * (e[0] + e[1] + e[2]);
    p.y[i] = u < e[0] ? 0.0f : (u < e[0] + e[1] ? 1.0f : 2.0f);
  }
  return p;
}

const std::vector<std::string> kLabels = {"a", "b", "c"};

// All other Config fields keep their defaults. Tests that need validation rows or patience set
// them on the result.
Config quick_config(std::uint32_t n_trees) {
  Config c;
  c.n_trees = n_trees;
  c.learning_rate = 0.3f;
  return c;
}

// A squared-error spec. The multiclass fit still records a softmax objective in each class schema,
// as PlantedClassesWithoutHoldout checks.
FitSpec numeric_spec() { return FitSpec(loss::Loss::squared_error()); }

Result<MultiClassModel> fit(const Config& config, const Planted& p, const FitSpec& spec) {
  return fit_multiclass_single(config, p.matrix, p.y, 3, kLabels, spec, {});
}

// The scores the loop keeps: each class's intercept, then every tree's leaf
// added in f32, tree by tree, using the first `n_trees[k]` trees of class k.
Columns f32_sums(const MultiClassModel& m, const data::BinnedMatrix& matrix, std::optional<std::size_t> n_trees = {}) {
  Columns raw(m.classes.size());
  for (std::size_t k = 0; k < m.classes.size(); ++k) {
    const Model& c = m.classes[k];
    // Every row starts at the class intercept. Leaves are added in f32 in tree order, which lets
    // EarlyStoppingKeepsTheBestRound compare deviances with exact equality.
    raw[k].assign(matrix.n_rows, c.f0);
    // n_trees = 0 gives the intercept-only scores used as the deviance baseline. A given count
    // must not exceed any class's tree count, since trees[t] is indexed unchecked.
    const std::size_t used = n_trees ? *n_trees : c.trees.size();
    for (std::size_t t = 0; t < used; ++t) {
      for (std::size_t r = 0; r < matrix.n_rows; ++r) {
        raw[k][r] += c.trees[t].tree.lookup(test_support::row_bins(matrix, r)).value();
      }
    }
  }
  return raw;
}

// The model scorer's raw scores as class columns.
Columns scorer_columns(const MultiClassModel& m, const data::BinnedMatrix& matrix) {
  const std::vector<float> flat = m.predict_raw(matrix).value();
  const std::size_t k_classes = m.classes.size();
  Columns raw(k_classes, std::vector<float>(matrix.n_rows));
  for (std::size_t r = 0; r < matrix.n_rows; ++r) {
    // The flat buffer is row-major with k_classes entries per row. With 3 classes, row 2 class 1
    // sits at index 7.
    for (std::size_t k = 0; k < k_classes; ++k) raw[k][r] = flat[r * k_classes + k];
  }
  return raw;
}

std::vector<std::uint32_t> ids_of(const std::vector<float>& y) {
  // Class ids for 3 classes; value() assumes the labels pass the check.
  return multiclass_labels(y, 3).value();
}

std::vector<std::uint32_t> all_rows(std::size_t n) {
  std::vector<std::uint32_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<std::uint32_t>(i);
  return rows;
}

// Compares bit for bit: f0, leaves and weights use memcmp, so there is no tolerance and even 0
// against -0 counts as a difference. A split or tree-count mismatch ends the comparison through
// ASSERT.
void expect_same_model(const MultiClassModel& a, const MultiClassModel& b) {
  ASSERT_EQ(a.classes.size(), b.classes.size());
  EXPECT_EQ(a.class_labels, b.class_labels);
  EXPECT_EQ(a.schema_version, b.schema_version);
  for (std::size_t k = 0; k < a.classes.size(); ++k) {
    const Model& x = a.classes[k];
    const Model& y = b.classes[k];
    EXPECT_EQ(std::memcmp(&x.f0, &y.f0, sizeof(float)), 0);
    ASSERT_EQ(x.trees.size(), y.trees.size()) << "class " << k;
    for (std::size_t t = 0; t < x.trees.size(); ++t) {
      const ObliviousTree& u = x.trees[t].tree;
      const ObliviousTree& v = y.trees[t].tree;
      ASSERT_EQ(u.splits, v.splits) << "class " << k << " tree " << t;
      ASSERT_EQ(u.leaves.size(), v.leaves.size());
      EXPECT_EQ(std::memcmp(u.leaves.data(), v.leaves.data(), u.leaves.size() * sizeof(float)), 0)
          << "class " << k << " tree " << t;
      EXPECT_EQ(std::memcmp(&x.trees[t].weight, &y.trees[t].weight, sizeof(float)), 0);
    }
    EXPECT_EQ(x.fit_reports, y.fit_reports);
    EXPECT_EQ(x.schema, y.schema);
  }
}

// Each case breaks one input of an otherwise valid 10-row fit and expects the exact error text,
// which pins the order of the fit's checks. A case that breaks two inputs, such as "y" also
// setting k = 1, must report the earlier failure.
TEST(FitMulticlassSingle, EntryChecksInOrder) {
  const Planted p = planted(10, 1);
  bool all_true[10];
  std::fill(std::begin(all_true), std::end(all_true), true);
  // nine is zero-initialised and one row short. all_true marks every row as held out.
  bool nine[9] = {};
  const std::vector<float> w9(9, 1.0f);

  struct Case {
    std::string name;
    std::function<void(Config&, Planted&, FitSpec&, std::size_t&, std::vector<std::string>&)> change;
    std::string display;
  };
  const std::vector<Case> cases = {
      // A zero round budget is refused by the config check before any work.
      {"n_trees", [](Config& c, Planted&, FitSpec&, std::size_t&, auto&) { c.n_trees = 0; },
       "invalid config: n_trees must be > 0"},
      {"spec", [](Config&, Planted&, FitSpec& s, std::size_t&, auto&) { s.interaction.max_depth = 2; },
       "invalid config: interaction.max_depth must be in 3..=8, got 2"},
      {"matrix", [](Config&, Planted& q, FitSpec&, std::size_t&, auto&) { q.matrix.columns[1].pop_back(); },
       "shape mismatch: BinnedMatrix column 1 len 9 != n_rows 10"},
      // The target's length is checked before the class count.
      {"y", [](Config&, Planted& q, FitSpec&, std::size_t& k, auto&) { q.y.pop_back(), k = 1; },
       "shape mismatch: y len 9 != n_rows 10"},
      {"one class", [](Config&, Planted&, FitSpec&, std::size_t& k, auto& l) { k = 1, l.resize(1); },
       "invalid input: multiclass requires >= 2 classes, got 1"},
      {"labels", [](Config&, Planted&, FitSpec&, std::size_t&, auto& l) { l.pop_back(); },
       "shape mismatch: class_labels len 2 != n_classes 3"},
      {"duplicate labels", [](Config&, Planted&, FitSpec&, std::size_t&, auto& l) { l[2] = "a"; },
       "invalid input: class_labels[2] repeats class_labels[0] (\"a\"); class labels must be distinct"},
      {"class id", [](Config&, Planted& q, FitSpec&, std::size_t&, auto&) { q.y[4] = 3.0f; },
       "invalid input: multiclass label[4] = 3 >= n_classes 3"},
      {"weights", [&](Config&, Planted&, FitSpec& s, std::size_t&, auto&) { s.weights = w9; },
       "shape mismatch: weight len 9 != n_rows 10"},
      {"monotone", [](Config&, Planted&, FitSpec& s, std::size_t&, auto&) { s.monotone["f4"] = {}; },
       "invalid config: monotone feature `f4` is outside 4 model axes"},
      {"holdout len", [&](Config&, Planted&, FitSpec& s, std::size_t&, auto&) { s.fixed_holdout = nine; },
       "shape mismatch: fixed_holdout len 9 != n_rows 10"},
      {"holdout all", [&](Config&, Planted&, FitSpec& s, std::size_t&, auto&) { s.fixed_holdout = all_true; },
       "invalid input: training partition has no positive sample weight"},
      {"fraction", [](Config& c, Planted& q, FitSpec&, std::size_t&, auto&) {
         // A single row cannot be divided into a training and a validation part.
         c.validation_fraction = 0.5f;
         q.matrix.n_rows = 1;
         for (auto& col : q.matrix.columns) col.resize(1);
         q.y.resize(1);
       },
       "invalid config: validation_fraction requires at least two rows"},
  };
  for (const Case& c : cases) {
    Config config = quick_config(3);
    // Each case changes a fresh copy, so one case's edits never leak into the next.
    Planted q = p;
    FitSpec spec = numeric_spec();
    std::size_t k = 3;
    std::vector<std::string> labels = kLabels;
    c.change(config, q, spec, k, labels);
    const auto r = fit_multiclass_single(config, q.matrix, q.y, k, labels, spec, {});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
}

TEST(FitMulticlassSingle, PlantedClassesWithoutHoldout) {
  const Planted p = planted(3000, 7);
  // The store names feature 9, which has no matrix axis. Each class schema must still carry the
  // store exactly as given.
  cat::CatEncoder enc;
  enc.raw = FeatureId{9};
  cat::CatEncoderStore encoders;
  encoders.encoders.push_back(enc);
  const auto fitted = fit_multiclass_single(quick_config(40), p.matrix, p.y, 3, kLabels, numeric_spec(), encoders);
  ASSERT_TRUE(fitted.ok()) << fitted.error().display();
  const MultiClassModel& m = *fitted;
  ASSERT_TRUE(IsOk(m.validate()));
  EXPECT_EQ(m.class_labels, kLabels);
  EXPECT_EQ(m.schema_version, m.required_schema_version());

  const std::vector<std::uint32_t> ids = ids_of(p.y);
  double count[3] = {0, 0, 0};
  for (const std::uint32_t c : ids) count[c] += 1.0;
  BagFitReport expected_report;
  // Without validation rows, all 40 rounds are trained and kept, and the stop reason is MaxTrees.
  expected_report.trees_kept = 40;
  expected_report.rounds_trained = 40;
  expected_report.stop_reason = StopReason::MaxTrees;
  for (std::size_t k = 0; k < 3; ++k) {
    const Model& c = m.classes[k];
    EXPECT_EQ(c.f0, static_cast<float>(std::log(count[k] / 3000.0))) << k;  // the class's log prior
    EXPECT_EQ(c.trees.size(), 40u);
    for (const WeightedTree& t : c.trees) EXPECT_EQ(t.weight, 1.0f);
    EXPECT_EQ(c.link, loss::Link::Identity);
    EXPECT_EQ(c.schema.feature_names, (std::vector<std::string>{"f0", "f1", "f2", "f3"}));
    EXPECT_EQ(c.schema.objective, (loss::ObjectiveTag{loss::Link::Identity, loss::LossId::Softmax, std::nullopt}));
    EXPECT_FALSE(c.schema.class_labels.has_value());
    EXPECT_EQ(c.schema.cat_encoders, encoders);
    EXPECT_EQ(c.schema_version, c.required_schema_version());
    EXPECT_EQ(c.fit_reports, std::vector<BagFitReport>{expected_report});
    // A single fit leaves all of these optional model parts unset.
    EXPECT_FALSE(c.correction || c.bag_partition || c.bag_membership || c.training_cat_bins || c.delta_step_gate);
  }

  // The multinomial deviance falls well below the intercept-only value.
  const std::vector<float> ones(3000, 1.0f);
  const std::vector<std::uint32_t> rows = all_rows(3000);
  // f32_sums with 0 trees gives the intercept-only scores. The fitted scorer must cut the deviance
  // on all 3000 rows by more than a quarter.
  const double start = multiclass_deviance_for_rows(f32_sums(m, p.matrix, 0), ids, ones, rows).value();
  const double end = multiclass_deviance_for_rows(scorer_columns(m, p.matrix), ids, ones, rows).value();
  EXPECT_LT(end, 0.75 * start);

  // Nothing was truncated, so the scorer's probabilities are the softmax of
  // the loop's f32 running sums up to rounding.
  std::vector<float> loop_probs;
  ASSERT_TRUE(IsOk(multiclass_softmax(f32_sums(m, p.matrix), 3, 3000, loop_probs)));
  const std::vector<float> model_probs = m.predict_proba(p.matrix).value();
  ASSERT_EQ(model_probs.size(), loop_probs.size());
  // Tolerance 2e-6 per probability allows for the scorer's rounding differing from the loop's f32
  // sums.
  for (std::size_t i = 0; i < loop_probs.size(); ++i) ASSERT_NEAR(model_probs[i], loop_probs[i], 2e-6f) << i;
}

TEST(FitMulticlassSingle, EarlyStoppingKeepsTheBestRound) {
  // Noisy labels and deep trees overfit after some rounds.
  const Planted p = planted(4000, 11, 0.25);
  Config config = quick_config(300);
  config.learning_rate = 0.2f;
  config.validation_fraction = 0.25f;
  config.early_stopping_rounds = 3;
  FitSpec spec = numeric_spec();
  spec.interaction.max_depth = 6;
  spec.seed = 5;
  const auto fitted = fit(config, p, spec);
  ASSERT_TRUE(fitted.ok()) << fitted.error().display();
  // The report is read from class 0; every class must then hold trees_kept trees.
  const BagFitReport& rep = fitted->classes[0].fit_reports->front();
  ASSERT_EQ(rep.stop_reason, StopReason::EarlyStopping);
  const std::vector<double>& hist = rep.eval_deviance_history;
  ASSERT_EQ(hist.size(), rep.rounds_trained);
  ASSERT_GE(rep.trees_kept, 1u);
  // Patience 3 means the fit stops three rounds after the best one. For example, a best round of
  // 40 gives 43 rounds trained.
  EXPECT_EQ(rep.rounds_trained - rep.trees_kept, 3u);
  // The kept round is the first strict minimum; no later round beat it.
  for (std::size_t r = 0; r < hist.size(); ++r) {
    // trees_kept counts rounds up to and including the best, so hist[trees_kept - 1] is the best
    // deviance. Earlier rounds must be strictly worse, and later ones may only tie or be worse.
    if (r + 1 < rep.trees_kept) {
      EXPECT_GT(hist[r], hist[rep.trees_kept - 1]) << r;
    } else if (r + 1 > rep.trees_kept) {
      EXPECT_GE(hist[r], hist[rep.trees_kept - 1]) << r;
    }
  }
  for (const Model& c : fitted->classes) EXPECT_EQ(c.trees.size(), rep.trees_kept);

  // The history holds twice the mean negative log-likelihood of the loop's
  // scores; rebuilding them from the kept trees in f32 gives it to the bit.
  const RowSplit split = carve_validation_rows_stratified(4000, 0.25f, 5, ids_of(p.y)).value();
  const std::vector<float> ones(4000, 1.0f);
  for (std::size_t r = 1; r <= rep.trees_kept; ++r) {
    const double d =
        multiclass_deviance_for_rows(f32_sums(*fitted, p.matrix, r), ids_of(p.y), ones, *split.validation).value();
    // Exact equality: for each r, twice the validation deviance of the first r trees of every
    // class equals the recorded history entry.
    EXPECT_EQ(2.0 * d, hist[r - 1]) << r;
  }
}

TEST(FitMulticlassSingle, PatienceWhenNoRoundImproves) {
  // The held-out rows carry rotated labels, so everything learnt from the
  // training rows makes them worse and no round beats the initial scores.
  Planted p = planted(1200, 3, 1.0);
  std::vector<bool> mask(1200);
  for (std::size_t i = 0; i < 1200; ++i) {
    // Every fourth row (300 of 1200) is held out and its label is moved to the next class, leaving
    // 900 training rows.
    mask[i] = i % 4 == 0;
    if (mask[i]) p.y[i] = static_cast<float>((static_cast<int>(p.y[i]) + 1) % 3);
  }
  // std::vector<bool> is bit-packed and cannot back a std::span<const bool>, so the mask is copied
  // into a plain bool array.
  const std::unique_ptr<bool[]> holdout(new bool[1200]);
  for (std::size_t i = 0; i < 1200; ++i) holdout[i] = mask[i];

  const struct {
    std::uint32_t rounds;
    std::optional<double> adaptive;
    std::uint32_t trained;
  } cases[] = {
      {5, std::nullopt, 6},
      {0, std::nullopt, 1},  // stops at the first round that does not improve
      {60, 2.0, 51},         // adaptive patience of best round 0: min(60, 50)
  };
  // Counts classes over the 900 training rows only, for the expected priors.
  double train_count[3] = {0, 0, 0};
  for (std::size_t i = 0; i < 1200; ++i) {
    if (!mask[i]) train_count[static_cast<int>(p.y[i])] += 1.0;
  }
  // No round beats the intercept-only scores. The fit stops once the non-improving rounds exceed
  // the patience, so patience 5 trains 6 rounds and patience 0 trains 1.
  for (const auto& c : cases) {
    Config config = quick_config(200);
    config.early_stopping_rounds = c.rounds;
    config.early_stopping_adaptive = c.adaptive;
    FitSpec spec = numeric_spec();
    spec.fixed_holdout = std::span<const bool>(holdout.get(), 1200);
    const auto fitted = fit(config, p, spec);
    ASSERT_TRUE(fitted.ok()) << fitted.error().display();
    for (std::size_t k = 0; k < 3; ++k) {
      const Model& cls = fitted->classes[k];
      // The priors are those of the training rows alone.
      EXPECT_EQ(cls.f0, static_cast<float>(std::log(train_count[k] / 900.0)));
      // The best round stays round 0, the intercept alone, so no tree is kept for any class.
      EXPECT_TRUE(cls.trees.empty());
      const BagFitReport& rep = cls.fit_reports->front();
      EXPECT_EQ(rep.stop_reason, StopReason::EarlyStopping);
      EXPECT_EQ(rep.rounds_trained, c.trained) << c.rounds;
      EXPECT_EQ(rep.trees_kept, 0u);
      EXPECT_EQ(rep.eval_deviance_history.size(), c.trained);
    }
  }
}

TEST(FitMulticlassSingle, RoundWithoutAnySplitEndsTheFit) {
  // Only the single-bin axis is left, so no class can split in round 0.
  Planted p = planted(200, 4);
  for (std::size_t a = 0; a < 3; ++a) {
    // Erasing the front three times drops axes 0, 1 and 2 from columns, grids and provenance
    // together, which keeps the three aligned.
    p.matrix.columns.erase(p.matrix.columns.begin());
    p.matrix.grids.erase(p.matrix.grids.begin());
    p.matrix.provenance.erase(p.matrix.provenance.begin());
  }
  // Both without and with validation rows, round 0 finds no split, so nothing is trained and no
  // deviance is recorded.
  for (const std::optional<float> fraction : {std::optional<float>(), std::optional<float>(0.3f)}) {
    Config config = quick_config(10);
    config.validation_fraction = fraction;
    const auto fitted = fit(config, p, numeric_spec());
    ASSERT_TRUE(fitted.ok()) << fitted.error().display();
    for (const Model& c : fitted->classes) {
      EXPECT_TRUE(c.trees.empty());
      const BagFitReport& rep = c.fit_reports->front();
      EXPECT_EQ(rep.stop_reason, StopReason::NoSplit);
      EXPECT_EQ(rep.rounds_trained, 0u);
      EXPECT_EQ(rep.trees_kept, 0u);
      EXPECT_TRUE(rep.eval_deviance_history.empty());
    }
  }
}

TEST(FitMulticlassSingle, AClassThatCannotSplitDoesNotStopTheOthers) {
  // Class 2 never occurs: its gradients are ~1e-12 and no split of it clears
  // the gain floor, while classes 0 and 1 keep splitting.
  Planted p = planted(1000, 8);
  // Rows of class 2 are relabelled as class 0, so class 2 has no rows at all.
  for (float& y : p.y) y = y == 2.0f ? 0.0f : y;
  Config config = quick_config(6);
  // This gain floor is what class 2's tiny gradients cannot clear, while classes 0 and 1 still
  // split every round.
  config.min_split_gain = 1e-3f;
  const auto fitted = fit(config, p, numeric_spec());
  ASSERT_TRUE(fitted.ok()) << fitted.error().display();
  EXPECT_EQ(fitted->classes[0].trees.size(), 6u);
  EXPECT_EQ(fitted->classes[1].trees.size(), 6u);
  EXPECT_TRUE(fitted->classes[2].trees.empty());
  // The prior of the absent class is pinned at log(1e-12).
  EXPECT_EQ(fitted->classes[2].f0, static_cast<float>(std::log(1e-12)));
  const BagFitReport& rep = fitted->classes[2].fit_reports->front();
  // Class 2 still reports MaxTrees over all 6 rounds, because the fit ran on for the other
  // classes.
  EXPECT_EQ(rep.stop_reason, StopReason::MaxTrees);
  EXPECT_EQ(rep.rounds_trained, 6u);
}

TEST(FitMulticlassSingle, RowsOutsideTrainingLeaveTheFitUnchanged) {
  // Every sixth row of the wide data is an extra held-out row of zero weight:
  // the holdout is dropped again, and the rows trained on (no longer a prefix
  // of the row ids), their gradients and hence every tree stay those of the
  // fit without the extra rows.
  const Planted base = planted(1500, 21);
  Planted wide = planted(1800, 22);
  std::vector<float> wide_w(1800, 1.0f);
  const std::unique_ptr<bool[]> holdout(new bool[1800]());
  // j walks the base rows. Each row with i % 6 == 5 (300 of 1800) is inserted with class 2, weight
  // 0 and the holdout flag. Every other row copies the next base row, so 1500 + 300 = 1800.
  for (std::size_t i = 0, j = 0; i < 1800; ++i) {
    if (i % 6 == 5) {
      wide.y[i] = 2.0f;
      wide_w[i] = 0.0f;
      holdout[i] = true;
      continue;
    }
    for (std::size_t a = 0; a < 4; ++a) wide.matrix.columns[a][i] = base.matrix.columns[a][j];
    wide.y[i] = base.y[j++];
  }
  const std::vector<float> base_w(1500, 1.0f);

  Config config = quick_config(12);
  // Column sampling is switched on, so the equality also holds with sampled axes.
  config.colsample_bytree = 0.75f;
  FitSpec a = numeric_spec();
  a.weights = base_w;
  FitSpec b = numeric_spec();
  b.weights = wide_w;
  b.fixed_holdout = std::span<const bool>(holdout.get(), 1800);
  const auto fa = fit(config, base, a);
  const auto fb = fit(config, wide, b);
  ASSERT_TRUE(fa.ok()) << fa.error().display();
  ASSERT_TRUE(fb.ok()) << fb.error().display();
  // The holdout carries no positive weight and is dropped, so no deviance is recorded.
  EXPECT_TRUE(fb->classes[0].fit_reports->front().eval_deviance_history.empty());
  expect_same_model(*fa, *fb);
}

TEST(FitMulticlassSingle, SampledTreesTakeLeavesFromAllTrainingRows) {
  // In round 0 every row has the prior probabilities, so the leaves of the
  // first tree follow from the training rows in each leaf; a tree grown on a
  // weighted row sample must carry those leaves, not the sample's.
  const Planted p = planted(3000, 31);
  Config config = quick_config(1);
  config.subsample = 0.2f;
  config.validation_fraction = 0.2f;
  FitSpec spec = numeric_spec();
  spec.seed = 4;
  const auto fitted = fit(config, p, spec);
  ASSERT_TRUE(fitted.ok()) << fitted.error().display();
  const std::vector<std::uint32_t> ids = ids_of(p.y);
  // The same holdout as the fit: 3000 rows, fraction 0.2, seed 4, stratified by class.
  const RowSplit split = carve_validation_rows_stratified(3000, 0.2f, 4, ids).value();
  Columns f0(3, std::vector<float>(1));
  for (std::size_t k = 0; k < 3; ++k) f0[k][0] = fitted->classes[k].f0;
  std::vector<float> prior;
  ASSERT_TRUE(IsOk(multiclass_softmax(f0, 3, 1, prior)));
  for (std::size_t k = 0; k < 3; ++k) {
    ASSERT_EQ(fitted->classes[k].trees.size(), 1u);
    const ObliviousTree& tree = fitted->classes[k].trees[0].tree;
    std::vector<double> g(tree.leaves.size(), 0.0);
    std::vector<double> h(tree.leaves.size(), 0.0);
    for (const std::uint32_t r : split.train) {
      // The leaf index sets bit s when split s sends the row left. A missing bin 0 follows
      // missing_left, and any other bin goes left when b <= bin_le.
      const std::size_t leaf = tree.splits.empty() ? 0 : [&] {
        std::size_t l = 0;
        for (std::size_t s = 0; s < tree.splits.size(); ++s) {
          const Split& sp = tree.splits[s];
          const std::uint8_t b = p.matrix.columns[sp.axis][r];
          if (b == 0 ? sp.missing_left : b <= sp.bin_le) l |= std::size_t{1} << s;
        }
        return l;
      }();
      const float pk = prior[k];
      // The softmax gradient at the prior is p - 1[y = k]. The hessian is p(1 - p), floored at
      // 1e-16. Both are summed in double over all training rows, not the 20% sample.
      g[leaf] += static_cast<double>(pk - (ids[r] == k ? 1.0f : 0.0f));
      h[leaf] += static_cast<double>(std::fmax((1.0f - pk) * pk, 1e-16f));
    }
    for (std::size_t l = 0; l < (std::size_t{1} << tree.depth); ++l) {
      // The expected leaf is the learning rate 0.3 times -G / (H + 1), checked to 1e-5 relative
      // plus 1e-7 absolute.
      const double expected = static_cast<double>(0.3f) * (-g[l] / (h[l] + 1.0));
      EXPECT_NEAR(tree.leaves[l], expected, 1e-5 * std::fabs(expected) + 1e-7) << "class " << k << " leaf " << l;
    }
  }
}

TEST(FitMulticlassSingle, MonotoneSignsReachEveryClass) {
  const Planted p = planted(2000, 13);
  FitSpec spec = numeric_spec();
  spec.monotone["f1"] = constraints::MonoSign::NonIncreasing;
  const auto fitted = fit(quick_config(15), p, spec);
  ASSERT_TRUE(fitted.ok()) << fitted.error().display();
  // Along the value bins of axis 1, with the other axes fixed, no class score rises.
  data::BinnedMatrix probe = p.matrix;
  probe.n_rows = 15;
  // A 15-row probe holds axis 0 at bin 5, axis 2 at bin 3 and axis 3 at bin 0, while axis 1 sweeps
  // bins 1..15.
  for (auto& col : probe.columns) col.assign(15, 0);
  for (std::uint8_t b = 1; b <= 15; ++b) {
    probe.columns[0][b - 1] = 5;
    probe.columns[1][b - 1] = b;
    probe.columns[2][b - 1] = 3;
  }
  const Columns raw = scorer_columns(*fitted, probe);
  for (std::size_t k = 0; k < 3; ++k) {
    // For each class, the score at a higher bin must not exceed the score at the bin before it.
    for (std::size_t b = 1; b < 15; ++b) EXPECT_LE(raw[k][b], raw[k][b - 1]) << "class " << k << " bin " << b;
  }
}

TEST(FitMulticlassSingle, SameModelForEveryPoolWidth) {
  const Planted p = planted(70'000, 17, 0.1);
  Config config = quick_config(20);
  config.learning_rate = 0.8f;
  config.subsample = 0.5f;
  config.validation_fraction = 0.2f;
  config.early_stopping_rounds = 3;
  config.colsample_bytree = 0.75f;
  std::vector<float> w(70'000);
  // Weights cycle through 0.5, 1.5 and 2.5, so the weighted paths are exercised.
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.5f + static_cast<float>(i % 3);
  FitSpec spec = numeric_spec();
  spec.weights = w;
  spec.seed = 99;
  // The same fit runs in a 1-wide and an 8-wide arena, and the two models must be bit-identical.
  auto run = [&](int width) {
    tbb::task_arena arena(width);
    return arena.execute([&] { return fit(config, p, spec); });
  };
  const auto one = run(1);
  const auto eight = run(8);
  ASSERT_TRUE(one.ok()) << one.error().display();
  ASSERT_TRUE(eight.ok()) << eight.error().display();
  EXPECT_FALSE(one->classes[0].trees.empty());
  // Early stopping must fire, so the comparison also covers the validation path.
  EXPECT_EQ(one->classes[0].fit_reports->front().stop_reason, StopReason::EarlyStopping);
  expect_same_model(*one, *eight);
}

TEST(FitMulticlassSingle, ProfileLineAndSpans) {
  // The switch is read once per thread: run the fit on a fresh thread, inside
  // a one-slot arena so that no pool worker reads it while it is set.
  const Planted p = planted(300, 2);
  // Saves NORVA_PROFILE so it can be restored after the test.
  const char* old = std::getenv("NORVA_PROFILE");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("NORVA_PROFILE", "1", 1);
  std::string err;
  std::vector<std::string> span_names;
  std::thread t([&] {
    tbb::task_arena arena(1);
    arena.execute([&] {
      ::testing::internal::CaptureStderr();
      const auto fitted = fit(quick_config(4), p, numeric_spec());
      err = ::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(IsOk(fitted));
      Config with_holdout = quick_config(4);
      with_holdout.validation_fraction = 0.3f;
      ::testing::internal::CaptureStderr();
      EXPECT_TRUE(IsOk(fit(with_holdout, p, numeric_spec())));
      (void)::testing::internal::GetCapturedStderr();
      // The spans are read on the same thread that ran both fits.
      for (const prof::Span& s : prof::spans()) span_names.emplace_back(s.name);
    });
  });
  t.join();
  // Restores NORVA_PROFILE, or removes it if it was not set before.
  if (saved) {
    ::setenv("NORVA_PROFILE", saved->c_str(), 1);
  } else {
    ::unsetenv("NORVA_PROFILE");
  }
  // Without validation rows every tree is kept although the line shows none.
  EXPECT_NE(err.find("[mc-es] trained_rounds=4 best_round=1 kept_rounds=0\n"), std::string::npos) << err;
  // Each named span must have been recorded at least once across the two fits.
  for (const char* name : {"mc_softmax", "mc_grad", "mc_grow", "mc_update_raw", "mc_earlystop_eval"}) {
    EXPECT_NE(std::find(span_names.begin(), span_names.end(), name), span_names.end()) << name;
  }
}

}  // namespace
}  // namespace norva::engine::boost
