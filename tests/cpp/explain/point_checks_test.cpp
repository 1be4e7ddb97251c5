// The decomposition checks evaluated in tiles against their point-by-point
// definition (check_oracle): the same verdict and the same error, on sound
// and on corrupted models and banks, on every pool width.

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/explain/bank_point_checks.hpp"
#include "core/explain/check_points.hpp"
#include "core/explain/decomposition_checks.hpp"
#include "core/explain/driver.hpp"
#include "core/explain/point_tiles.hpp"
#include "core/explain/purity_checks.hpp"
#include "core/explain/support_steps.hpp"
#include "core/explain/tile_effects.hpp"
#include "core/explain/tile_ensemble.hpp"
#include "core/explain/weights.hpp"
#include "tests/cpp/explain/check_oracle.hpp"
#include "tests/cpp/explain/explain_fixtures.hpp"
#include "tests/cpp/explain/merged_fixtures.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::explain {
namespace {

using testing::EnsembleOptions;
using testing::make_ensemble;

// The three budgets differ in overflow policy. all_sparse's last limit of 1 under a sparse
// fallback is what the sparse-cell case relies on when it reads t.values.sparse(). The corruption
// cases pair each edit with the budget whose table form it touches.
TableCellBudget all_dense() { return {OverflowPolicy::error(), 2'000'000, 32'000'000}; }
TableCellBudget all_sparse() { return {OverflowPolicy::sparse_fallback(1.0), 2'000'000, 1}; }
TableCellBudget factored() { return {OverflowPolicy::factored(), 2'000'000, 32'000'000}; }

// Turns a Status into one comparable string: "ok", or the error's full display text. Two checks
// therefore agree only if they give the same verdict and the same message.
std::string outcome(const Status& s) { return s.ok() ? "ok" : s.error().display(); }

// A model with its explained bank, the bank's weights, and a raw bank that
// reproduces the model: the bank's tables as raw tables plus its factored
// effects.
struct Subject {
  engine::Model model;
  TableBank bank;
  WeightCache weights;
  MergedGrids merged;
  // Rebuilt from the bank in explained: its f0, plus one RawTable per bank table, keyed by the
  // table's feature set u.
  RawBank raw;
  // A copy of bank.factored, passed beside raw so that the raw accumulation covers the factored
  // effects too.
  std::vector<FactoredEffect> shed;
};

// The model is moved into the Subject only at the end, because explain_bank_with_mass and
// MergedGrids::from_model both read it first. raw and shed are copies taken here, so later edits
// to s.bank do not reach them.
Subject explained(engine::Model model, const data::BinnedMatrix& rows, const TableCellBudget& budget,
                  const RefMeasure& measure) {
  Subject s;
  auto bank = explain_bank_with_mass(model, rows, measure, budget, false, std::nullopt);
  EXPECT_TRUE(bank.ok()) << bank.error().display();
  s.bank = std::move(bank).value();
  s.merged = MergedGrids::from_model(model).value();
  s.weights = build_weights(rows, s.merged.axes, measure, std::nullopt).value();
  s.raw.f0 = s.bank.f0;
  // Each raw table takes the same axes and values as its bank table, so on a sound bank the raw
  // accumulation should reproduce the ensemble.
  for (const EffectTable& t : s.bank.tables) s.raw.tables.emplace(t.u, RawTable{t.u, t.axes, t.values});
  s.shed = s.bank.factored;
  s.model = std::move(model);
  return s;
}

// One outcome string per check, with defaulted equality. A single EXPECT_EQ compares all four, and
// operator<< prints them side by side when they differ.
struct Outcomes {
  std::string raw, reconstruction, variance, three_way;
  friend bool operator==(const Outcomes&, const Outcomes&) = default;
};

std::ostream& operator<<(std::ostream& os, const Outcomes& o) {
  return os << "raw: " << o.raw << " | reconstruction: " << o.reconstruction << " | variance: " << o.variance
            << " | three-way: " << o.three_way;
}

// Each check runs alone here, and each does its own tiled pass over the points.
Outcomes tiled(const Subject& s) {
  return {outcome(verify_raw_accumulation(s.model, s.raw, s.shed, s.merged)),
          outcome(check_reconstruction(s.model, s.bank)), outcome(check_variance_sum(s.model, s.bank, s.weights)),
          outcome(check_three_way_equal(s.model, s.bank))};
}

// The oracle:: versions are the point-by-point definitions, called with exactly the same arguments
// as the tiled ones.
Outcomes by_points(const Subject& s) {
  return {outcome(oracle::verify_raw_accumulation(s.model, s.raw, s.shed, s.merged)),
          outcome(oracle::check_reconstruction(s.model, s.bank)),
          outcome(oracle::check_variance_sum(s.model, s.bank, s.weights)),
          outcome(oracle::check_three_way_equal(s.model, s.bank))};
}

// As the driver runs them: the bank's checks read the ensemble's values that
// the raw accumulation kept (when it passed).
Outcomes tiled_sharing(const Subject& s) {
  // Filled by verify_raw_accumulation when a pointer to it is passed.
  EnsembleAtPoints kept;
  Outcomes o;
  o.raw = outcome(verify_raw_accumulation(s.model, s.raw, s.shed, s.merged, &kept));
  // The kept values are handed on only when the raw accumulation passed. Otherwise the bank checks
  // get nullptr and must compute the ensemble themselves.
  const EnsembleAtPoints* ensemble = o.raw == "ok" ? &kept : nullptr;
  // A single run yields the reconstruction and three-way verdicts together. It also receives the
  // weights, so check_variance_sum below can take its verdict from the same run through the
  // overload that accepts *points.
  const Result<BankPointChecks> points = BankPointChecks::run(
      s.model, s.bank, {.reconstruction = true, .three_way = true, .variance = &s.weights, .ensemble = ensemble});
  // When the shared run itself fails, its one error stands for all three bank checks. The point
  // walk must then report that same error for each of them.
  if (!points.ok()) return {o.raw, outcome(points.error()), outcome(points.error()), outcome(points.error())};
  o.reconstruction = outcome(points->reconstruction());
  o.variance = outcome(check_variance_sum(s.model, s.bank, s.weights, *points));
  o.three_way = outcome(points->three_way());
  return o;
}

// The tiled checks on every pool width give the point walk's outcomes, run
// alone and as the driver runs them.
Outcomes expect_as_by_points(const Subject& s, const std::string& name, std::initializer_list<int> widths = {1, 2, 3, 8}) {
  // The expected outcomes are computed once, outside any arena, and returned so that callers can
  // also compare them with a fixed answer.
  const Outcomes want = by_points(s);
  for (const int width : widths) {
    // Widths 1, 2, 3 and 8 change how the tiles are spread over threads. Neither the verdict nor
    // which error is reported may depend on that.
    tbb::task_arena arena(width);
    EXPECT_EQ(arena.execute([&] { return tiled(s); }), want) << name << ", width " << width;
    EXPECT_EQ(arena.execute([&] { return tiled_sharing(s); }), want) << name << " (shared), width " << width;
  }
  return want;
}

// A 16-tree ensemble with a correction part. The seed chooses the ensemble, and the budget and
// measure choose how it is explained.
Subject ensemble_subject(std::uint64_t seed, const TableCellBudget& budget, const RefMeasure& measure) {
  EnsembleOptions o;
  o.seed = seed;
  o.correction = true;
  o.n_trees = 16;
  const testing::Ensemble e = make_ensemble(o);
  return explained(e.model, e.rows, budget, measure);
}

TEST(PointChecks, SoundBanksPassAsThePointWalkSays) {
  struct Case {
    const char* name;
    std::uint64_t seed;
    TableCellBudget budget;
    RefMeasure measure;
  };
  // Each case has its own seed, budget and measure. Between them they cover dense, sparse and
  // factored banks under three reference measures.
  const Case cases[] = {
      {"dense, product marginals", 3, all_dense(), RefMeasure::product_marginals(1.0f)},
      {"sparse, uniform", 4, all_sparse(), RefMeasure::uniform()},
      {"factored, product marginals", 5, factored(), RefMeasure::product_marginals(1.0f)},
      {"factored, exposure marginals", 6, factored(), RefMeasure::exposure_marginals(0.5f)},
  };
  for (const Case& c : cases) {
    const Subject s = ensemble_subject(c.seed, c.budget, c.measure);
    // The helper checks that tiled equals the point walk. Comparing its return value also pins the
    // point walk itself to four "ok"s.
    EXPECT_EQ(expect_as_by_points(s, c.name), (Outcomes{"ok", "ok", "ok", "ok"})) << c.name;
  }
}

// Seed 23, twelve axes and fourteen trees of depth exactly 2. Callers assert sampled() on the
// result rather than assume it.
test_support::RandomModelCase sampled_case() {
  // Gate cells multiply past 2^20: the points are hashed and the variance is
  // drawn from the weights.
  test_support::RandomModelOptions o;
  o.seed = 23;
  o.n_axes = 12;
  o.n_trees = 14;
  o.min_depth = 2;
  o.max_depth = 2;
  o.max_bins = 16;
  o.categorical_pair = false;  // its rows hold channel pairs never seen at fit time
  return test_support::make_random_model(o);
}

// write_cells must fill, for any run of points, the same per-feature cells that tuple() gives
// point by point.
TEST(PointChecks, CellsOfEveryTileAreThePointTuples) {
  const test_support::RandomModelCase c = sampled_case();
  const MergedGrids merged = MergedGrids::from_model(c.model).value();
  const std::vector<std::uint32_t> all = model_features(c.model).value();
  // Three gates: every feature (the sampled case), the first three, and none.
  for (const std::size_t n_gate : {all.size(), std::size_t{3}, std::size_t{0}}) {
    const std::vector<std::uint32_t> gate(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n_gate));
    const CheckPoints points = CheckPoints::make(merged, gate).value();
    // sampled() is expected to hold exactly when the gate is the model's whole feature list.
    EXPECT_EQ(points.sampled(), n_gate == all.size());
    // One column of 700 slots per gate feature; columns holds raw pointers into them, the layout
    // write_cells fills.
    std::vector<std::vector<std::uint32_t>> store(gate.size(), std::vector<std::uint32_t>(700));
    std::vector<std::uint32_t*> columns;
    for (auto& col : store) columns.push_back(col.data());
    std::vector<std::size_t> tuple(gate.size());
    // Runs starting anywhere, across the odometer's carries.
    for (const std::uint64_t first : {std::uint64_t{0}, std::uint64_t{13}, points.count() - 1}) {
      // Skips any start at or past count, for example 13 when there are fewer than 14 points.
      if (first >= points.count()) continue;
      // The run is at most 700 points and is cut at the last point. Starting at count - 1, for
      // instance, it is a single point.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(700, points.count() - first));
      points.write_cells(first, n, columns);
      for (std::size_t i = 0; i < n; ++i) {
        points.tuple(first + i, tuple);
        // Slot i of column l must hold coordinate l of tuple first + i.
        for (std::size_t l = 0; l < gate.size(); ++l) ASSERT_EQ(store[l][i], tuple[l]) << first + i;
      }
    }
  }
}

// The reconstruction check on a hashed, sampled point set, compared with the point walk on widths
// 1 and 8.
TEST(PointChecks, SampledPointsAsThePointWalkSays) {
  const test_support::RandomModelCase c = sampled_case();
  const Subject s = explained(c.model, c.matrix, all_dense(), RefMeasure::product_marginals(1.0f));
  // Confirms that the gate derived from the bank's tables really takes the sampled path, so the
  // test exercises it.
  ASSERT_TRUE(CheckPoints::make(s.merged, gate_features(s.model, s.bank.tables).value()).value().sampled());
  const std::string want = outcome(oracle::check_reconstruction(s.model, s.bank));
  // The bank is sound, so the point walk itself must pass; otherwise matching it would prove
  // little.
  EXPECT_EQ(want, "ok");
  for (const int width : {1, 8}) {
    tbb::task_arena arena(width);
    EXPECT_EQ(arena.execute([&] { return outcome(check_reconstruction(s.model, s.bank)); }), want) << width;
  }
}

TEST(PointChecks, CorruptionsFailAsThePointWalkSays) {
  const std::string reconstruction = "invariant violated: Reconstruction (ensemble == intercept + Σ tables)";
  const std::string three_way = "invariant violated: ThreeWayEqual (tree == table == Shapley sum)";
  const std::string variance = "invariant violated: VarianceSum (σ²(F) == Σ σ²(f_u))";
  const std::string raw_mismatch = "internal bug: raw accumulation does not reconstruct the ensemble";
  struct Case {
    const char* name;
    TableCellBudget budget;
    std::function<void(Subject&)> edit;
    Outcomes want;  // "" where only the point walk's outcome is asked for
  };
  // The last cell of raw feature 0, a plain numeric axis.
  auto last_cell = [](const Subject& s) { return static_cast<std::uint32_t>(s.merged.axes[0].cell_count() - 1); };
  // The order-1 table of a raw feature (each one exists in these banks).
  auto table_on = [](Subject& s, std::uint32_t raw) -> EffectTable& {
    // The singleton {raw}. The search matches the table whose feature set equals it exactly.
    const FeatureSet u{FeatureId{raw}};
    const auto it = std::find_if(s.bank.tables.begin(), s.bank.tables.end(),
                                 [&](const EffectTable& t) { return t.u == u; });
    EXPECT_NE(it, s.bank.tables.end()) << raw;
    return *it;
  };
  // Every edit touches the bank, weights, model, merged grids or raw bank after explained has
  // copied raw. So bank-only edits leave the raw outcome at "ok", and raw-only edits leave the
  // bank checks at "ok".
  const std::vector<Case> cases = {
      {"bank intercept", factored(), [](Subject& s) { s.bank.f0 += 1e-3; },
       {"ok", reconstruction, "ok", three_way}},
      {"a table cell the first point reads", all_dense(),
       [&](Subject& s) { (*table_on(s, 0).values.dense_mut())[0] += 1.0; },
       {"ok", reconstruction, "ok", three_way}},
      {"a sparse table cell", all_sparse(),
       [&](Subject& s) {
         // sparse() gives read access only. The entries are copied, the last one is bumped, and
         // the tensor is rebuilt from the same extents.
         EffectTable& t = table_on(s, 1);
         std::vector<SparseEntry> entries = *t.values.sparse();
         entries.back().value += 1.0;
         t.values = Tensor::from_parts({t.values.extents().begin(), t.values.extents().end()}, entries);
       },
       {"ok", reconstruction, "ok", three_way}},
      {"a table's variance", factored(), [](Subject& s) { s.bank.tables[0].variance += 1.0; },
       {"ok", "ok", variance, "ok"}},
      {"a band map one cell short, the mismatch at the first point", all_dense(),
       [&](Subject& s) {
         EffectTable& t = table_on(s, 0);
         // The band map has one entry fewer than the axis has cells, mapping q to q, so the last
         // merged cell has no band. With 5 cells, for example, the map holds 0..3 and cell 4 is
         // left outside.
         std::vector<std::uint32_t> band(last_cell(s));
         for (std::uint32_t q = 0; q < band.size(); ++q) band[q] = q;
         t.axes[0].band_of = band;
         (*t.values.dense_mut())[0] += 1.0;
       },
       {"ok", reconstruction, "ok", three_way}},
      {"a band map one cell short, the mismatch at its last cell", all_dense(),
       [&](Subject& s) {
         // Same short map, with the value mismatch placed next to the missing band.
         EffectTable& t = table_on(s, 0);
         std::vector<std::uint32_t> band(last_cell(s));
         for (std::uint32_t q = 0; q < band.size(); ++q) band[q] = q;
         t.axes[0].band_of = band;
         (*t.values.dense_mut())[last_cell(s)] += 1.0;
         // The cell before it is read first, on the same points.
         (*t.values.dense_mut())[last_cell(s) - 1] += 1.0;
       },
       {"ok", reconstruction, "ok", three_way}},
      {"a band map one cell short alone", all_dense(),
       [&](Subject& s) {
         EffectTable& t = table_on(s, 0);
         // No value is changed here, so the first fault any walk meets is the unmapped cell
         // itself, and that error is what the two bank checks report.
         std::vector<std::uint32_t> band(last_cell(s));
         for (std::uint32_t q = 0; q < band.size(); ++q) band[q] = q;
         t.axes[0].band_of = band;
       },
       {"ok", "internal bug: effect-table merged cell outside its band map", "ok",
        "internal bug: effect-table merged cell outside its band map"}},
      {"a table axis on a raw feature past the cells", factored(),
       [](Subject& s) { s.bank.tables.back().axes.back().raw = 99; },
       {"ok", "shape mismatch: x_cells missing raw feature 99 for table eval", "ok",
        "shape mismatch: x_cells missing raw feature 99 for table eval"}},
      {"a factored mask one cell short", factored(),
       [](Subject& s) {
         // Every box of every factored effect loses the last entry of its first low mask.
         for (FactoredEffect& e : s.bank.factored) {
           for (FactoredBox& b : e.boxes) b.low[0].pop_back();
         }
       },
       {"ok", "internal bug: factored eval cell escaped low mask", "ok",
        "internal bug: factored eval cell escaped low mask"}},
      {"attributions without the last feature", factored(), [](Subject& s) { s.bank.merged_grids.pop_back(); },
       {"ok", "ok", "ok", "internal bug: shap raw index escaped phi"}},
      {"a correction map two bins long", factored(),
       [](Subject& s) { s.model.correction->tables[0].bin_to_cell[0].resize(2); }, {}},
      {"a tree's leaf table cut to one leaf", factored(),
       [](Subject& s) {
         // Only the first tree of depth 2 or more is cut. The expected outcome is left empty, so
         // only agreement with the point walk is checked.
         for (engine::WeightedTree& wt : s.model.trees) {
           if (wt.tree.depth >= 2) {
             wt.tree.leaves.resize(1);
             break;
           }
         }
       },
       {}},
      {"a weight list one cell short", factored(), [](Subject& s) { s.weights.weights[3].pop_back(); },
       {"ok", "ok", "internal bug: joint-weight cell escaped axis weights", "ok"}},
      {"weights of two features only", factored(), [](Subject& s) { s.weights.weights.resize(2); },
       {"ok", "ok", "internal bug: weight cache missing raw feature 2", "ok"}},
      {"a raw table cell", factored(),
       [](Subject& s) { (*s.raw.tables.begin()->second.values.dense_mut())[0] += 1.0; },
       {raw_mismatch, "ok", "ok", "ok"}},
      {"a raw table short of an axis", factored(), [](Subject& s) { s.raw.tables.rbegin()->second.axes.pop_back(); },
       {"internal bug: raw checkpoint coord out of range", "ok", "ok", "ok"}},
      {"a merged axis short of its last border", factored(),
       [](Subject& s) {
         // The edit is meaningful only if the border index has an entry to remove.
         ASSERT_FALSE(s.merged.axes[0].border_index.empty());
         s.merged.axes[0].border_index.pop_back();
       },
       {"internal bug: merged cell escaped border index", "ok", "ok", "ok"}},
  };
  for (const Case& c : cases) {
    // Each case starts from a freshly explained ensemble with seed 8, since the edits mutate the
    // Subject.
    Subject s = ensemble_subject(8, c.budget, RefMeasure::product_marginals(1.0f));
    c.edit(s);
    const Outcomes got = expect_as_by_points(s, c.name);
    // Cases written with {} have an empty raw string. For them only the agreement already checked
    // inside expect_as_by_points is required.
    if (!c.want.raw.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// The kept values must be read only when they were kept for the same bins, points and row width,
// and when no variance scores are requested from the pass.
TEST(PointChecks, KeptEnsembleValuesServeOnlyTheSamePoints) {
  Subject s = ensemble_subject(9, factored(), RefMeasure::product_marginals(1.0f));
  EnsembleAtPoints kept;
  // Fills kept with the ensemble at every check point of its gate.
  ASSERT_EQ(outcome(verify_raw_accumulation(s.model, s.raw, s.shed, s.merged, &kept)), "ok");
  // One value per point of the gate it was kept for.
  ASSERT_EQ(kept.values.size(), CheckPoints::make(s.merged, kept.gate).value().count());
  // Values off by one are read, and the bank no longer reconstructs them.
  for (double& e : kept.values) e += 1.0;
  // Runs only the reconstruction side and feeds it the given ensemble values.
  auto reconstruction = [&](const EnsembleAtPoints& e) {
    return outcome(BankPointChecks::run(s.model, s.bank, {.reconstruction = true, .ensemble = &e})->reconstruction());
  };
  EXPECT_EQ(reconstruction(kept), "invariant violated: Reconstruction (ensemble == intercept + Σ tables)");
  // Kept for other bins, other points or another row width, they are not.
  EnsembleAtPoints other_bins = kept;
  other_bins.reps[0].bin[other_bins.reps[0].bin.size() - 1] ^= 1;
  EnsembleAtPoints other_points = kept;
  other_points.cell_counts[0] += 1;
  EnsembleAtPoints other_width = kept;
  other_width.n_axes += 1;
  // Each mismatch makes the check recompute the ensemble instead of reading the shifted values, so
  // the sound bank passes again.
  for (const EnsembleAtPoints* e : {&other_bins, &other_points, &other_width}) EXPECT_EQ(reconstruction(*e), "ok");
  // Nor when the variance's scores are wanted from the same pass.
  EXPECT_EQ(outcome(BankPointChecks::run(s.model, s.bank,
                                         {.reconstruction = true, .variance = &s.weights, .ensemble = &kept})
                        ->reconstruction()),
            "ok");
}

TEST(PointChecks, OnlyTheShapleySideOff) {
  // No trees, f0 = 0: the ensemble is 0 everywhere. An order-3 table of 2^40
  // and an order-1 table of -2^40 add up to 0 exactly, but a third of 2^40
  // is inexact, so the attributions miss the bank by far more than τ.
  engine::Model m = testing::small_model();
  m.trees.clear();
  m.f0 = 0.0f;
  // Adds a fourth raw feature, index 3, a numeric grid of two bins, with provenance, name and
  // kind, so the order-3 table over {0, 1, 3} has an axis to use.
  m.grids.push_back(data::BorderGrid{});
  m.grids.back().n_bins = 2;
  m.provenance.push_back({FeatureId{3}, AxisKind::numeric()});
  m.schema.feature_names.push_back("f4");
  m.schema.feature_kinds.push_back(AxisKind::numeric());
  const MergedGrids merged = MergedGrids::from_model(m).value();
  // A table on the given raw features in which every cell holds value, with its support set to the
  // same tensor.
  auto table = [&](std::vector<std::uint32_t> raws, double value) {
    EffectTable t;
    std::vector<FeatureId> ids;
    std::vector<std::size_t> shape;
    for (const std::uint32_t r : raws) {
      ids.push_back(FeatureId{r});
      t.axes.push_back(merged.axis_id(r).value());
      shape.push_back(t.axes.back().cells);
    }
    t.u = FeatureSet(ids);
    t.values = Tensor::try_zeros(shape).value();
    for (double& v : *t.values.dense_mut()) v = value;
    t.support = t.values;
    return t;
  };
  TableBank bank;
  bank.f0 = 0.0;
  bank.tables.push_back(table({0, 1, 3}, 0x1.0p40));
  bank.tables.push_back(table({2}, -0x1.0p40));
  // The bank's grids are rebuilt from the merged axes' borders and cell counts, one per axis.
  for (const MergedAxis& a : merged.axes) {
    data::BorderGrid g;
    g.borders = a.borders;
    g.n_bins = static_cast<std::uint16_t>(a.cell_count());
    bank.merged_grids.push_back(g);
  }
  // Reconstruction adds 2^40 and -2^40 exactly, so it passes. Only the three-way check, which
  // includes the Shapley side, fails.
  EXPECT_EQ(outcome(check_reconstruction(m, bank)), "ok");
  EXPECT_EQ(outcome(check_three_way_equal(m, bank)), "invariant violated: ThreeWayEqual (tree == table == Shapley sum)");
  // The point walk must fail in the same way.
  EXPECT_EQ(outcome(oracle::check_three_way_equal(m, bank)), outcome(check_three_way_equal(m, bank)));
}

// The variance check must use the point walk's ensemble variance bit for bit, on both the exact
// and the sampled point sets.
TEST(PointChecks, TheVarianceIsTheWalksToTheLastBit) {
  // The verdict flips where |U - S| crosses the allowance. At the flip that
  // the walk's U puts it at, S one ulp below fails and S passes; a U off by
  // an ulp would move the flip.
  for (const bool sampled : {false, true}) {
    Subject s;
    if (sampled) {
      const test_support::RandomModelCase c = sampled_case();
      s = explained(c.model, c.matrix, all_dense(), RefMeasure::uniform());
    } else {
      s = ensemble_subject(11, factored(), RefMeasure::product_marginals(1.0f));
    }
    ASSERT_EQ(CheckPoints::make(s.merged, gate_features(s.model, s.bank.tables).value()).value().sampled(), sampled);
    // Cells of weight 0 or NaN: never drawn, and skipped by the exact sum.
    for (std::vector<double>& w : s.weights.weights) {
      if (w.size() > 2) {
        w[1] = 0.0;
        w[2] = std::nan("");
      }
    }
    // U, the ensemble variance as the point walk computes it.
    const double u = oracle::ensemble_variance(s.model, s.bank, s.weights).value();
    const double tol = decomposition_tolerance(s.model);
    // S = x passes when U - x lies within the allowance computed from the tolerance, U, x, the
    // ensemble's magnitude and whether the points are sampled.
    auto passes = [&](double x) {
      return within(u - x, variance_allowance(tol, u, x, ensemble_magnitude(s.model), sampled));
    };
    // The smallest passing S at or below U, by bisection over the bit
    // patterns of positive doubles.
    std::uint64_t fail = 0;
    // Bisection over bit patterns, which order positive doubles by value. It starts with fail = 0
    // (the pattern of 0.0, which must fail) and pass = U's pattern (which must pass), and it keeps
    // passes(pass) && !passes(fail) until the two are adjacent.
    std::uint64_t pass = std::bit_cast<std::uint64_t>(u);
    ASSERT_TRUE(passes(u) && !passes(0.0));
    while (pass - fail > 1) {
      const std::uint64_t mid = fail + (pass - fail) / 2;
      (passes(std::bit_cast<double>(mid)) ? pass : fail) = mid;
    }
    // With every other variance at zero, tables[0].variance alone is the sum S.
    for (FactoredEffect& e : s.bank.factored) e.variance = 0.0;
    for (EffectTable& t : s.bank.tables) t.variance = 0.0;
    // Tries exactly two values: one pattern below the flip, which must fail, and the flip itself,
    // which must pass.
    for (std::uint64_t bits = pass - 1; bits <= pass; ++bits) {
      s.bank.tables[0].variance = std::bit_cast<double>(bits);
      const std::string want = bits >= pass ? "ok" : "invariant violated: VarianceSum (σ²(F) == Σ σ²(f_u))";
      EXPECT_EQ(outcome(check_variance_sum(s.model, s.bank, s.weights)), want) << (sampled ? "sampled " : "") << bits;
    }
  }
}

// The tile evaluators give the ensemble's value and each effect's own value
// at every point, bit for bit, in every form an effect can take: dense and
// sparse lookups, a factored effect's class grid and its boxes, and the
// per-point evaluator.
TEST(PointChecks, TilesGiveTheEvaluatorsValues) {
  // Repeated for dense, sparse and factored banks, so every effect form appears.
  for (const TableCellBudget& budget : {all_dense(), all_sparse(), factored()}) {
    Subject s = ensemble_subject(12, budget, RefMeasure::uniform());
    // Gives the last table a one-entry band map on its first axis. That table then goes through
    // the per-point evaluator, and cells past the band fault the same way in both paths.
    if (!s.bank.tables.empty()) s.bank.tables.back().axes[0].band_of = std::vector<std::uint32_t>{0};  // per point
    const std::vector<std::uint32_t> gate = gate_features(s.model, s.bank.tables).value();
    const CheckPoints points = CheckPoints::make(s.merged, gate).value();
    const std::vector<RepBins> reps = rep_bins_of(s.merged, gate, points.cell_counts()).value();
    const std::vector<std::uint64_t> reach = reachable_cells(s.merged, gate).value();
    // forms[f][k] is effect k in form f. own[f] at the same index gives that effect's reference
    // value at a point's cells.
    std::vector<std::vector<TileEffect>> forms;
    forms.push_back(TileEffect::tables(s.bank.tables, reach).value());
    forms.push_back(TileEffect::raw_tables(s.raw, reach).value());
    forms.push_back(TileEffect::factored(s.bank.factored, reach, points.count()).value());  // class grids
    forms.push_back(TileEffect::factored(s.bank.factored, reach, 1).value());               // boxes
    std::vector<std::function<Result<double>(std::size_t, std::span<const std::uint32_t>)>> own = {
        [&](std::size_t k, auto x) { return s.bank.tables[k].eval(x); },
        [&](std::size_t k, auto x) { return raw_table_value(std::next(s.raw.tables.begin(), k)->second, x); },
        [&](std::size_t k, auto x) { return s.bank.factored[k].eval(x); },
        [&](std::size_t k, auto x) { return s.bank.factored[k].eval(x); },
    };
    const TileEnsemble ensemble = TileEnsemble::make(s.model, s.merged.n_axes).value();
    PointTile tile = PointTile::make(gate, reps, s.merged.axes.size(), s.merged.n_axes).value();
    EffectScratch scratch = EffectScratch::make().value();
    // A scratch buffer for one tile's worth of values, reused for every effect.
    std::vector<double> v(kTilePoints);
    // Walks the points in tiles of kTilePoints; the last tile may be shorter.
    for (std::uint64_t first = 0; first < points.count(); first += kTilePoints) {
      const std::size_t n = std::min<std::uint64_t>(kTilePoints, points.count() - first);
      points.write_cells(first, n, tile.gate_columns());
      StageFault setup;
      // write_bins returns how many points it filled. Getting n back means no setup fault
      // occurred.
      ASSERT_EQ(tile.write_bins(n, first, setup), n);
      // Trees are added on top of f0 and the correction is kept apart. Their sum is compared bit
      // for bit with the oracle's value at the point's bin row.
      std::vector<double> e(n, static_cast<double>(s.model.f0));
      std::vector<double> corr(n);
      StageFault none;
      ASSERT_EQ(ensemble.correction(tile, n, corr.data(), first, none), n);
      ASSERT_EQ(ensemble.add_trees(tile, n, e.data(), nullptr, first, none), n);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(e[i] + corr[i]),
                  std::bit_cast<std::uint64_t>(*oracle::ensemble_value(s.model, tile.bin_row(i))))
            << "point " << first + i;
      }
      for (std::size_t f = 0; f < forms.size(); ++f) {
        for (std::size_t k = 0; k < forms[f].size(); ++k) {
          StageFault fault;
          // eval returns how many points it filled before any fault, and records the fault at its
          // absolute point index.
          const std::size_t ok = forms[f][k].eval(tile, n, v.data(), first, fault, scratch);
          for (std::size_t i = 0; i < n; ++i) {
            const Result<double> want = own[f](k, tile.cell_row(i));
            // Where the reference first fails, eval must have stopped at exactly that point, with
            // the same index and the same error.
            if (!want.ok()) {
              ASSERT_EQ(ok, i) << "form " << f << " effect " << k;
              EXPECT_EQ(fault.at(), first + i);
              EXPECT_EQ(fault.error().display(), want.error().display());
              break;
            }
            ASSERT_LT(i, ok);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(v[i]), std::bit_cast<std::uint64_t>(*want))
                << "form " << f << " effect " << k << " point " << first + i;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace norva::explain
