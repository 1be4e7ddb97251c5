/*
 * Tests the multiclass pruning walk, which drops one candidate feature set at a time from all
 * class banks together. Three hand-built class banks share one design, and labels are drawn from
 * their softmax. prune_class_banks is run over a held-out selection and each drop is checked
 * against a brute-force oracle that re-sums every class score from the alive sets. Other tests
 * cover how candidates merge across classes, how selection rows are dealt into folds, refusals and
 * the byte limit, main-effect-only banks, thread-count independence, and the
 * prune_multiclass_to_tables driver on a fitted three-class model.
 */
#include "core/prune/mc_prune.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/engine/boost/loop/multiclass_single.hpp"
#include "core/engine/boost/loop/softmax.hpp"
#include "core/explain/driver.hpp"
#include "core/prune/mc_fold_state.hpp"
#include "core/prune/mc_tables.hpp"
#include "tests/cpp/prune/mc_fixture.hpp"
#include "tests/cpp/prune/prune_fixture.hpp"

namespace norva::prune {
namespace {

using testing::bank_case;
using testing::fit_three_classes;
using testing::Fitted;
using testing::fs;
using testing::Ids;

// Three hand-built class banks over four raw features on one design. Some
// supports are shared, {0, 2} is class 1's alone, {0, 1, 2} a factored effect
// of class 0 only, {0, 1, 3} factored in class 2. Labels are drawn from the
// softmax of the three banks' scores, so the tables carry real signal.
struct McCase {
  // Bank k belongs to class k; effect indices in each bank run over its tables first, then its
  // factored effects.
  std::vector<explain::TableBank> banks;
  // Three default-constructed models, one per class, handed to prune_class_banks alongside the
  // banks.
  std::vector<engine::Model> models;
  // Class 0's bank_case design; banks 1 and 2 are evaluated on these same rows although they were
  // built from their own.
  data::BinnedMatrix design;
  // One label per design row, each 0, 1 or 2.
  std::vector<std::uint32_t> labels;
  std::vector<float> w;
};

// Index e counts tables first, then factored effects. Bank 0 has 5 tables and 1 factored effect,
// so e = 5 reads factored[0].
double effect_value(const explain::TableBank& bank, std::size_t e, const std::vector<std::uint32_t>& cells) {
  if (e < bank.tables.size()) return *bank.tables[e].eval(cells);
  return *bank.factored[e - bank.tables.size()].eval(cells);
}

// Collects row r's bin from every column in column order, giving the cells vector handed to eval.
std::vector<std::uint32_t> row_cells(const data::BinnedMatrix& m, std::size_t r) {
  std::vector<std::uint32_t> cells;
  for (const auto& col : m.columns) cells.push_back(col[r]);
  return cells;
}

McCase mc_case(std::uint64_t seed, std::size_t n_rows) {
  const std::vector<std::vector<Ids>> tables = {
      {{0}, {1}, {2}, {0, 1}, {1, 2}}, {{0}, {2}, {3}, {0, 2}, {2, 3}}, {{1}, {3}, {0, 1}, {1, 3}}};
  const std::vector<std::vector<Ids>> factored = {{{0, 1, 2}}, {}, {{0, 1, 3}}};
  McCase c;
  for (std::size_t k = 0; k < 3; ++k) {
    // Four raw features; the support lists per class come from the two tables above.
    testing::BankCase b = bank_case(seed * 10 + k, 4, tables[k], factored[k], n_rows);
    b.bank.f0 = 0.2 * static_cast<double>(k);
    // Only class 0's rows and weights are kept, so every bank is scored on one shared design.
    if (k == 0) {
      c.design = std::move(b.rows);
      c.w = std::move(b.w);
    }
    c.banks.push_back(std::move(b.bank));
  }
  c.models.resize(3);
  test_support::TestRng rng(seed + 77);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::vector<std::uint32_t> cells = row_cells(c.design, r);
    // p holds exp of each class score, and sum is their total.
    double p[3];
    double sum = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
      double s = c.banks[k].f0;
      for (std::size_t e = 0; e < c.banks[k].tables.size() + c.banks[k].factored.size(); ++e) {
        s += effect_value(c.banks[k], e, cells);
      }
      p[k] = std::exp(s);
      sum += p[k];
    }
    // u falls in one of three bands of widths p[0], p[1], p[2]. For example, with p = {1, 2, 1}
    // and u = 2.5, u is not below 1 but is below 3, so the label is 1.
    const double u = rng.unit() * sum;
    c.labels.push_back(u < p[0] ? 0u : (u < p[0] + p[1] ? 1u : 2u));
  }
  return c;
}

// Row (i*7) % n visits every row once when n shares no factor with 7, as with 20, 30, 60, 240 and
// 300. For n = 20 the order starts 0, 7, 14, 1, 8. The scrambled order matters because folds are
// dealt by position.
std::vector<std::size_t> all_rows(std::size_t n) {
  std::vector<std::size_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = (i * 7) % n;  // a permutation (n not a multiple of 7)
  return rows;
}

// The limit is a byte budget for the fold state; the default 2^40 keeps the size check from
// refusing.
Result<PruneReport> walk(const McCase& c, std::span<const std::size_t> sel, std::size_t n_folds,
                         const PruneConfig& cfg, std::uint64_t limit = std::uint64_t{1} << 40) {
  // A disabled stage clock, so the walk prints no timings.
  StageClock quiet("[mc-walk]", false);
  return prune_class_banks(c.banks, c.models, c.design, c.labels, c.w, sel, n_folds, cfg, limit, quiet);
}

// ---- a plain oracle of the shared walk --------------------------------------
// Every class total is summed afresh over the alive candidates for each
// evaluation; the candidate rule is checked by scanning.

struct OracleStep {
  FeatureSet dropped;
  double mean;
};

// Brute-force reference for the walk. The candidates are the union of every bank's supports in
// FeatureSet order. Each round scores every eligible set by the mean fold deviance after removing
// it, drops the lowest, and repeats until nothing is eligible.
std::vector<OracleStep> oracle_walk(const McCase& c, const std::vector<std::size_t>& sel, std::size_t n_folds,
                                    bool prune_main_effects) {
  std::set<FeatureSet> all;
  for (const auto& b : c.banks) {
    for (const auto& t : b.tables) all.insert(t.u);
    for (const auto& e : b.factored) all.insert(e.u);
  }
  const std::vector<FeatureSet> sets(all.begin(), all.end());
  // Never more folds than selected rows. Selection position p goes to fold p % F, so with 3 folds
  // positions 0, 3, 6 share fold 0.
  const std::size_t F = std::min(n_folds, sel.size());
  std::vector<std::vector<std::size_t>> folds(F);
  for (std::size_t p = 0; p < sel.size(); ++p) folds[p % F].push_back(sel[p]);
  // A set never counts as inside itself or inside a set of equal or lower order; only a proper
  // subset does.
  auto strictly_inside = [](const FeatureSet& small, const FeatureSet& big) {
    if (small.order() >= big.order()) return false;
    for (auto id : small.ids()) {
      if (!big.contains(id)) return false;
    }
    return true;
  };
  // For each fold, every class score is rebuilt as f0 plus the values of alive supports only.
  // Positions 0..len-1 index the fold's own vectors. The per-fold deviances are averaged over F.
  auto mean_without = [&](const std::set<FeatureSet>& alive) {
    double sum = 0.0;
    for (const auto& rows : folds) {
      std::vector<std::vector<float>> raw(3);
      std::vector<std::uint32_t> labels, positions;
      std::vector<float> w;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::vector<std::uint32_t> cells = row_cells(c.design, rows[i]);
        for (std::size_t k = 0; k < 3; ++k) {
          const explain::TableBank& b = c.banks[k];
          double s = b.f0;
          for (std::size_t e = 0; e < b.tables.size() + b.factored.size(); ++e) {
            const FeatureSet& u = e < b.tables.size() ? b.tables[e].u : b.factored[e - b.tables.size()].u;
            if (alive.contains(u)) s += effect_value(b, e, cells);
          }
          raw[k].push_back(static_cast<float>(s));
        }
        labels.push_back(c.labels[rows[i]]);
        w.push_back(c.w[rows[i]]);
        positions.push_back(static_cast<std::uint32_t>(i));
      }
      // The multiclass deviance of this fold with the current alive set.
      sum += *engine::boost::multiclass_deviance_for_rows(raw, labels, w, positions);
    }
    return sum / static_cast<double>(F);
  };
  std::set<FeatureSet> alive(sets.begin(), sets.end());
  std::vector<OracleStep> steps;
  // Each round finds the best removable set; the returned steps are in drop order.
  for (;;) {
    std::optional<OracleStep> best;
    for (const FeatureSet& u : sets) {
      // Main effects stay when prune_main_effects is false.
      if (!alive.contains(u) || (!prune_main_effects && u.order() == 1)) continue;
      bool covered = false;
      // A set is eligible only when no alive proper superset remains, so {0} cannot go before {0,
      // 1} or {0, 2}.
      for (const FeatureSet& o : alive) covered = covered || strictly_inside(u, o);
      if (covered) continue;
      std::set<FeatureSet> without = alive;
      without.erase(u);
      const double m = mean_without(without);
      // The lowest mean wins, and ties go to the smaller FeatureSet, so the oracle's choice is
      // deterministic.
      if (!best || m < best->mean || (m == best->mean && u < best->dropped)) best = OracleStep{u, m};
    }
    // No eligible set is left, so the walk ends.
    if (!best) break;
    alive.erase(best->dropped);
    steps.push_back(*best);
  }
  return steps;
}

// Checks a report's shape independently of the oracle. path[0] holds every candidate, and each
// later point drops exactly one. Box counts and the per-arity counts for arities 0 to 7 never rise
// along the path. A candidate is dropped unless it is a sticky main effect. kept keeps candidate
// order, and table_scores line up with the candidates, with selected matching kept.
void expect_path_invariants(const std::vector<FeatureSet>& candidates, const PruneReport& rep, bool main_effects) {
  ASSERT_FALSE(rep.path.empty());
  EXPECT_EQ(rep.path[0].n_tables, candidates.size());
  std::vector<FeatureSet> order;
  for (std::size_t p = 1; p < rep.path.size(); ++p) {
    EXPECT_EQ(rep.path[p].n_tables + 1, rep.path[p - 1].n_tables);
    EXPECT_LE(rep.path[p].n_boxes, rep.path[p - 1].n_boxes);
    for (int a = 0; a < 8; ++a) EXPECT_LE(rep.path[p].n_tables_by_arity[a], rep.path[p - 1].n_tables_by_arity[a]);
    order.push_back(*rep.path[p].dropped);
  }
  for (const FeatureSet& u : candidates) {
    const bool dropped = std::find(order.begin(), order.end(), u) != order.end();
    // The walk runs to exhaustion, so every non-main candidate, and every main effect when those
    // are pruned, appears in the drop order.
    EXPECT_EQ(dropped, main_effects || u.order() != 1) << fmt::format("{}", u);
  }
  std::vector<FeatureSet> kept_in_order;
  for (const FeatureSet& u : candidates) {
    if (std::find(rep.dropped.begin(), rep.dropped.end(), u) == rep.dropped.end()) kept_in_order.push_back(u);
  }
  EXPECT_EQ(rep.kept, kept_in_order);
  // rep.dropped must list the drops in the same order as the path.
  EXPECT_TRUE(std::equal(rep.dropped.begin(), rep.dropped.end(), order.begin()));
  ASSERT_EQ(rep.table_scores.size(), candidates.size());
  for (std::size_t j = 0; j < candidates.size(); ++j) {
    EXPECT_EQ(rep.table_scores[j].u, candidates[j]);
    EXPECT_EQ(rep.table_scores[j].selected,
              std::find(rep.kept.begin(), rep.kept.end(), candidates[j]) != rep.kept.end());
  }
}

// Covers both main-effect settings and two seeds, with 240 rows dealt into 3 folds.
TEST(MulticlassPrune, SharedWalkMatchesThePlainOracleAndKeepsItsInvariants) {
  for (const bool main_effects : {false, true}) {
    for (const std::uint64_t seed : {1u, 2u}) {
      const McCase c = mc_case(seed, 240);
      const std::vector<std::size_t> sel = all_rows(240);
      PruneConfig cfg;
      cfg.prune_main_effects = main_effects;
      const auto rep = walk(c, sel, 3, cfg);
      ASSERT_TRUE(rep.ok()) << rep.error().display();
      std::vector<FeatureSet> candidates;
      for (const EffectInfo& e : multiclass_candidates(c.banks)) candidates.push_back(e.u);
      expect_path_invariants(candidates, *rep, main_effects);
      const std::vector<OracleStep> oracle = oracle_walk(c, sel, 3, main_effects);
      // path has one more point than the oracle has steps: the leading full point with nothing
      // dropped.
      ASSERT_EQ(oracle.size() + 1, rep->path.size());
      for (std::size_t s = 0; s < oracle.size(); ++s) {
        EXPECT_EQ(*rep->path[s + 1].dropped, oracle[s].dropped) << "seed " << seed << " step " << s;
        // The relative tolerance of 1e-5 allows for summing the same float scores in a different
        // order.
        EXPECT_NEAR(rep->path[s + 1].mean_deviance, oracle[s].mean, 1e-5 * std::fabs(oracle[s].mean));
      }
    }
  }
}

// Each support appears once among the candidates even when several classes hold it. Its variance
// is the sum over the classes that hold it, and its boxes come from its factored forms.
TEST(MulticlassPrune, CandidatesCountEachFeatureSetOnce) {
  const McCase c = mc_case(3, 40);
  const std::vector<EffectInfo> cand = multiclass_candidates(c.banks);
  auto find = [&](const Ids& ids) {
    const auto at = std::find_if(cand.begin(), cand.end(), [&](const EffectInfo& e) { return e.u == fs(ids); });
    EXPECT_NE(at, cand.end());
    return *at;
  };
  // The candidates come back sorted by support.
  EXPECT_TRUE(std::is_sorted(cand.begin(), cand.end(), [](const auto& a, const auto& b) { return a.u < b.u; }));
  // Held by class 1 only: its variance; a table costs no boxes.
  EXPECT_EQ(find({0, 2}).variance, c.banks[1].tables[3].variance);
  EXPECT_EQ(find({0, 2}).boxes, 0u);
  // {0, 1}: a table in classes 0 and 2, summed in class order from 0.0.
  EXPECT_EQ(find({0, 1}).variance, (0.0 + c.banks[0].tables[3].variance) + c.banks[2].tables[2].variance);
  // Factored in one class: its three boxes.
  EXPECT_EQ(find({0, 1, 2}).boxes, 3u);

  // A set that is a table in one bank and factored in another is one
  // candidate: both variances, the factored side's boxes.
  std::vector<explain::TableBank> banks = c.banks;
  // {0, 1, 2} is now factored in classes 0 and 1, so its boxes add to 3 + 3 = 6 and its variance
  // to (0.0 + v) + v = 2v exactly.
  banks[1].factored.push_back(banks[0].factored[0]);  // {0, 1, 2}
  // A copy of class 0's {0} table is relabelled {0, 1, 3}, a support that class 2 already holds
  // factored.
  explain::EffectTable t = banks[0].tables[0];
  t.u = fs({0, 1, 3});
  t.variance = 0.5;
  banks[0].tables.push_back(t);
  const std::vector<EffectInfo> mixed = multiclass_candidates(banks);
  // No new support was added, so the candidate count is unchanged.
  EXPECT_EQ(mixed.size(), cand.size());
  for (const EffectInfo& e : mixed) {
    if (e.u == fs({0, 1, 2})) {
      EXPECT_EQ(e.boxes, 6u);
      EXPECT_EQ(e.variance, 2.0 * c.banks[0].factored[0].variance);
    }
    if (e.u == fs({0, 1, 3})) {
      EXPECT_EQ(e.boxes, 3u);
      EXPECT_EQ(e.variance, 0.5 + c.banks[2].factored[0].variance);
    }
  }
}

// Checks how selection rows are dealt into folds, what the walk reports with a single fold, and
// that removing a candidate touches only the classes that hold it.
TEST(MulticlassPrune, FoldsDealtInSelectionOrder) {
  const McCase c = mc_case(4, 30);
  // A fold state over every candidate with a byte limit that never refuses.
  auto state = [&](std::vector<std::size_t> sel, std::size_t n_folds) {
    return MulticlassFoldState::build(c.banks, c.models, c.design, c.labels, c.w, sel,
                                      n_folds, multiclass_candidates(c.banks), std::uint64_t{1} << 40)
        .value();
  };
  // The deviance with nothing removed, using the initial totals and no candidate.
  auto full = [](const MulticlassFoldState& s) { return s.deviance(s.initial_totals(), std::nullopt).value(); };
  // Rows 5 and 3 with two folds: fold 0 holds row 5, fold 1 row 3.
  const FoldDeviance two = full(state({5, 3}, 2));
  ASSERT_EQ(two.per_fold.size(), 2u);
  // Each fold's deviance equals that of a one-fold state built on that fold's row alone.
  EXPECT_EQ(two.per_fold[0], full(state({5}, 1)).per_fold[0]);
  EXPECT_EQ(two.per_fold[1], full(state({3}, 1)).per_fold[0]);
  // n_folds 0 is one fold; more folds than rows is one fold per row.
  EXPECT_EQ(state({1, 2, 3}, 0).n_folds(), 1u);
  EXPECT_EQ(state({1, 2, 3}, 9).n_folds(), 3u);

  // One fold: every se and se_gain 0, mean_gain the fold's difference.
  PruneConfig cfg;
  // n_folds 0 again gives a single fold.
  const auto rep = walk(c, std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}, 0, cfg);
  ASSERT_TRUE(rep.ok());
  for (const PrunePoint& p : rep->path) EXPECT_EQ(p.se, 0.0);
  for (const PruneTableScore& s : rep->table_scores) {
    EXPECT_EQ(s.se_gain, 0.0);
    // Under the default config main effects are sticky, so sticky is set exactly on the order-1
    // scores.
    EXPECT_EQ(s.sticky, s.order == 1);
  }

  // Dropping a set held by class 1 only changes class 1's totals only.
  const MulticlassFoldState s = state(all_rows(30), 2);
  const std::vector<EffectInfo> cand = multiclass_candidates(c.banks);
  // The index of {0, 2} in the candidate list, the same index that remove takes.
  const std::size_t j = static_cast<std::size_t>(
      std::find_if(cand.begin(), cand.end(), [](const EffectInfo& e) { return e.u == fs({0, 2}); }) - cand.begin());
  ClassTotals totals = s.initial_totals();
  s.remove(totals, j);
  for (std::size_t f = 0; f < 2; ++f) {
    // Totals are indexed by fold, then class; classes 0 and 2 never held {0, 2}, so their totals
    // stay as they were.
    EXPECT_EQ(totals[f][0], s.initial_totals()[f][0]);
    EXPECT_NE(totals[f][1], s.initial_totals()[f][1]);
    EXPECT_EQ(totals[f][2], s.initial_totals()[f][2]);
  }
}

// Refusals of bad input, each checked by its exact message.
TEST(MulticlassPrune, Refusals) {
  const McCase c = mc_case(5, 20);
  PruneConfig cfg;
  constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<std::size_t> sel;
    std::size_t labels, weights;
    std::string want;
    std::vector<std::pair<std::size_t, float>> bad_w = {};
  };
  // The selection is checked against the labels length, then the weights length, then the 20
  // design rows. The fourth and fifth cases show that the first bad weight in selection order is
  // the one reported.
  const std::vector<Case> cases = {
      {{0, 20}, 20, 25, "invalid input: selection row 20 out of labels range"},
      {{0, 19}, 20, 19, "invalid input: selection row 19 out of w range"},
      {{0, 25}, 30, 30, "invalid input: prune selection row 25 out of column range"},
      // A selection row's weight is named by its design row, the first in the
      // caller's order; weights of rows outside the selection are not read.
      {{0, 7, 9}, 20, 20, "invalid input: prune_multiclass_to_tables: weight[7] must be finite and >= 0, got NaN",
       {{7, kNaNf}, {9, -1.0f}, {3, kNaNf}}},
      {{9, 7}, 20, 20, "invalid input: prune_multiclass_to_tables: weight[9] must be finite and >= 0, got -1",
       {{7, kNaNf}, {9, -1.0f}}},
      {{0, 5}, 20, 20, "invalid input: prune_multiclass_to_tables: weight[5] must be finite and >= 0, got inf",
       {{5, std::numeric_limits<float>::infinity()}}},
  };
  // Each case pads labels with 0 and weights with 1.0 to the given lengths, then plants its bad
  // weights.
  for (const Case& k : cases) {
    McCase d = c;
    d.labels.resize(k.labels, 0);
    d.w.resize(k.weights, 1.0f);
    for (const auto& [row, w] : k.bad_w) d.w[row] = w;
    const auto r = walk(d, k.sel, 2, cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), k.want);
  }
  McCase unread = c;
  unread.w[3] = kNaNf;
  // Row 3's NaN weight is outside the selection, so the walk succeeds.
  EXPECT_TRUE(walk(unread, std::vector<std::size_t>{0, 5, 9, 12}, 2, cfg).ok());
  // The fold state's size is checked before anything is allocated.
  const auto big = walk(c, all_rows(20), 2, cfg, 1000);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind(), ErrorKind::InvalidInput);
  EXPECT_NE(big.error().message().find("multiclass pruning with 16 candidate-class contributions over 3 classes on "
                                       "20 held-out rows needs "),
            std::string::npos)
      << big.error().message();
  EXPECT_NE(big.error().message().find("above the limit of 1000 bytes"), std::string::npos);

  // The driver refuses an empty selection and labels that are not classes
  // before explaining anything.
  engine::MultiClassModel m;
  // Three default class models, enough to reach the driver's checks.
  m.classes.resize(3);
  const explain::RefMeasure measure = explain::RefMeasure::product_marginals(1.0f);
  const auto empty = prune_multiclass_to_tables(m, c.design, c.labels, c.w, measure, {}, 2, cfg);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(),
            "invalid input: prune_multiclass_to_tables requires a non-empty held-out selection set");
  std::vector<std::uint32_t> bad = c.labels;
  bad[7] = 3;
  bad[9] = 4;
  const std::vector<std::size_t> sel = {0, 1};
  // Labels are checked over every row, not only the selection {0, 1}, and the first bad one, row
  // 7, is reported.
  const auto refused = prune_multiclass_to_tables(m, c.design, bad, c.w, measure, sel, 2, cfg);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "invalid input: labels[7] = 3 is not below the class count 3");
}

// Covers banks holding only main effects, and how a table that is zero everywhere scores.
TEST(MulticlassPrune, MainEffectsOnlyAndVanishingContributions) {
  // Banks with only main effects while they are sticky: one point, nothing
  // dropped, every candidate kept.
  McCase c = mc_case(7, 60);
  for (explain::TableBank& b : c.banks) {
    // Keeps only the order-1 tables. Afterwards class 0 holds {0}, {1}, {2}, class 1 holds {0},
    // {2}, {3}, and class 2 holds {1}, {3}.
    std::erase_if(b.tables, [](const explain::EffectTable& t) { return t.u.order() > 1; });
    b.factored.clear();
  }
  // A table that is 0 everywhere changes no narrowed score: its gain is 0.
  explain::EffectTable zero = c.banks[2].tables[0];
  zero.u = fs({2});
  zero.axes = {testing::axis_of(c.banks[2], 2)};
  zero.values = explain::Tensor::try_zeros(std::vector<std::size_t>{zero.axes[0].cells}).value();
  zero.support = zero.values;
  c.banks[2].tables.push_back(zero);
  PruneConfig cfg;
  const auto rep = walk(c, all_rows(60), 3, cfg);
  ASSERT_TRUE(rep.ok()) << rep.error().display();
  // With main effects sticky nothing is removable, so the path is just the full point.
  EXPECT_EQ(rep->path.size(), 1u);
  EXPECT_TRUE(rep->dropped.empty());
  EXPECT_EQ(rep->kept.size(), rep->table_scores.size());
  EXPECT_EQ(rep->delta_vs_full, 0.0);
  cfg.prune_main_effects = true;
  // With main effects pruned the walk drops every candidate.
  const auto all = walk(c, all_rows(60), 3, cfg);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->path.back().n_tables, 0u);
  for (const PruneTableScore& s : all->table_scores) {
    if (s.u == fs({2})) {
      EXPECT_NE(s.mean_gain, 0.0);  // classes 0 and 1 hold {2} with values
    }
  }
  // After stripping, index 2 in class 0 and index 1 in class 1 are their {2} tables, so only the
  // zero table still carries {2}.
  c.banks[0].tables.erase(c.banks[0].tables.begin() + 2);  // {2} of class 0
  c.banks[1].tables.erase(c.banks[1].tables.begin() + 1);  // {2} of class 1
  const auto only_zero = walk(c, all_rows(60), 3, cfg);
  ASSERT_TRUE(only_zero.ok());
  for (const PruneTableScore& s : only_zero->table_scores) {
    if (s.u == fs({2})) {
      EXPECT_EQ(s.mean_gain, 0.0);
    }
  }
}

// The whole report must compare equal under arenas of 1, 3 and 8 threads.
TEST(MulticlassPrune, SameReportForAnyThreadCount) {
  const McCase c = mc_case(6, 300);
  PruneConfig cfg;
  cfg.prune_main_effects = true;
  cfg.se_rule = 1.0;
  std::optional<PruneReport> first;
  for (const int threads : {1, 3, 8}) {
    tbb::task_arena arena(threads);
    const auto rep = arena.execute([&] { return walk(c, all_rows(300), 4, cfg); });
    ASSERT_TRUE(rep.ok()) << rep.error().display();
    if (!first) {
      first = *rep;
    } else {
      EXPECT_EQ(*rep, *first) << threads << " threads";
    }
  }
}

// ---- the driver on a fitted three-class model --------------------------------

Fitted fitted() {
  // A 400-row, three-class fit whose label score is c0, plus 2 when c1 > 2 or minus 1 otherwise,
  // plus 2 on a random draw. For example, c0 = 3 and c1 = 1 with no bonus give 2, which is class
  // 0.
  return fit_three_classes({.n_rows = 400, .seed = 11, .n_axes = 3, .n_bins = 6, .n_trees = 8, .max_order = 2},
                           [](const auto& c, std::size_t i, test_support::TestRng& rng) -> std::uint32_t {
                             const int s = c[0][i] + (c[1][i] > 2 ? 2 : -1) + (rng.unit() < 0.2 ? 2 : 0);
                             return s <= 2 ? 0 : (s <= 4 ? 1 : 2);
                           });
}

// Checks that the driver keeps one shared set of supports in every class's bank.
TEST(MulticlassPrune, DriverRetainsTheSharedKeepSetInEveryClass) {
  const Fitted f = fitted();
  const explain::RefMeasure measure = explain::RefMeasure::product_marginals(1.0f);
  std::vector<std::size_t> sel;
  // Every third row, 134 rows in all.
  for (std::size_t i = 0; i < 400; i += 3) sel.push_back(i);
  PruneConfig cfg;
  cfg.se_rule = 1.0;
  const auto r = prune_multiclass_to_tables(f.model, f.design, f.labels, f.w, measure, sel, 3, cfg);
  ASSERT_TRUE(r.ok()) << r.error().display();
  const auto& [tables, rep] = *r;
  EXPECT_EQ(tables.class_labels, f.model.class_labels);
  ASSERT_EQ(tables.classes.size(), 3u);
  const std::vector<explain::TableBank> banks =
      multiclass_class_banks(f.model, f.design, measure, f.w).value();
  // Each class bank keeps exactly its own tables whose support is in the shared kept set, in the
  // bank's order.
  for (std::size_t k = 0; k < 3; ++k) {
    const explain::TableBank& got = tables.classes[k].bank;
    EXPECT_EQ(got.f0, banks[k].f0);  // no re-anchoring
    std::vector<FeatureSet> want;
    for (const auto& t : banks[k].tables) {
      if (std::find(rep.kept.begin(), rep.kept.end(), t.u) != rep.kept.end()) want.push_back(t.u);
    }
    std::vector<FeatureSet> have;
    for (const auto& t : got.tables) have.push_back(t.u);
    EXPECT_EQ(have, want) << "class " << k;
  }
  EXPECT_EQ(rep.path.front().n_tables, rep.table_scores.size());
  EXPECT_EQ(rep.kept.size() + rep.dropped.size(), rep.table_scores.size());
  const auto mains = std::count_if(rep.table_scores.begin(), rep.table_scores.end(),
                                   [](const PruneTableScore& s) { return s.order == 1; });
  // Main effects stay under the default config, so the path holds one point per non-main candidate
  // plus the full point.
  EXPECT_EQ(rep.path.size(), rep.table_scores.size() - static_cast<std::size_t>(mains) + 1);  // mains stay
  std::uint32_t want_version = 0;
  // The combined schema version is the largest of the class versions.
  for (const auto& cls : tables.classes) want_version = std::max(want_version, cls.schema_version);
  EXPECT_EQ(tables.schema_version, want_version);
}

}  // namespace
}  // namespace norva::prune
