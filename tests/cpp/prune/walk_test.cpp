/*
 * Checks prune_bank's backward walk against a slow oracle that recomputes fold deviances for every
 * candidate, and checks the invariants every path must keep. Other tests pin the drop-one table
 * scores, the tie rule, the screened walk over 1000 effects, thread independence and the refusals.
 * The last tests cover choose_point, which picks a path index from objective and standard-error
 * rule, and superset_frontier, which counts strict supersets and lists strict subsets.
 */
#include "core/prune/walk.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "tests/cpp/prune/prune_fixture.hpp"

namespace norva::prune {
namespace {

using testing::bank_case;
using testing::BankCase;
using testing::folds_of;
using testing::fs;
using testing::Ids;

// ---- a plain oracle of the walk ---------------------------------------------
// Scores are summed afresh over the alive effects for every candidate, the
// candidate rule is checked by scanning, and ties go to the smaller set.

struct OracleStep {
  // Support removed at this step.
  FeatureSet dropped;
  // Mean over folds of each fold's weighted mean deviance once the step's set is gone.
  double mean;
};

// Effect index e covers tables first, then factored effects numbered after them.
double effect_value(const explain::TableBank& bank, std::size_t e, const std::vector<std::uint32_t>& cells) {
  if (e < bank.tables.size()) return *bank.tables[e].eval(cells);
  return *bank.factored[e - bank.tables.size()].eval(cells);
}

// Each step tries every alive candidate that is allowed and not covered by an alive strict
// superset. It sums f0 and the other alive effects per row and drops the candidate with the lowest
// mean deviance, the smaller set on ties, until none is left or max_steps is reached.
std::vector<OracleStep> oracle_walk(const explain::TableBank& bank, const std::vector<PruneFold>& folds,
                                    const loss::Loss& loss, bool prune_main_effects, std::size_t max_steps) {
  const std::size_t n_eff = bank.tables.size() + bank.factored.size();
  std::vector<FeatureSet> sets;
  for (const auto& t : bank.tables) sets.push_back(t.u);
  for (const auto& e : bank.factored) sets.push_back(e.u);
  // values[f][e][r]; the fixture's bins are merged cells.
  std::vector<std::vector<std::vector<double>>> values(folds.size());
  for (std::size_t f = 0; f < folds.size(); ++f) {
    values[f].assign(n_eff, {});
    for (std::size_t r = 0; r < folds[f].rows.n_rows; ++r) {
      std::vector<std::uint32_t> cells;
      for (const auto& col : folds[f].rows.columns) cells.push_back(col[r]);
      for (std::size_t e = 0; e < n_eff; ++e) values[f][e].push_back(effect_value(bank, e, cells));
    }
  }
  // Strict superset test: equal order returns false, so a set never covers itself.
  auto contains = [](const FeatureSet& big, const FeatureSet& small) {
    if (small.order() >= big.order()) return false;
    for (auto id : small.ids()) {
      if (!big.contains(id)) return false;
    }
    return true;
  };
  std::vector<bool> alive(n_eff, true);
  std::vector<OracleStep> steps;
  while (steps.size() < max_steps) {
    std::optional<std::size_t> best;
    double best_mean = 0.0;
    for (std::size_t c = 0; c < n_eff; ++c) {
      // Order-one effects are never candidates while main effects are sticky.
      if (!alive[c] || (!prune_main_effects && sets[c].order() == 1)) continue;
      bool covered = false;
      // A candidate is skipped while any alive strict superset remains.
      for (std::size_t o = 0; o < n_eff; ++o) covered = covered || (alive[o] && contains(sets[o], sets[c]));
      if (covered) continue;
      double sum = 0.0;
      for (std::size_t f = 0; f < folds.size(); ++f) {
        std::vector<float> raw;
        double wsum = 0.0;
        for (std::size_t r = 0; r < folds[f].rows.n_rows; ++r) {
          double s = bank.f0;
          for (std::size_t e = 0; e < n_eff; ++e) {
            if (alive[e] && e != c) s += values[f][e][r];
          }
          // Raw scores are summed in double and then narrowed to float for the loss.
          raw.push_back(static_cast<float>(s));
          wsum += folds[f].w[r];
        }
        // Dividing by the fold's weight sum turns the total deviance into a weighted mean, so
        // folds of different size count equally.
        sum += double(*loss.deviance(folds[f].y, raw, folds[f].w)) / wsum;
      }
      const double mean = sum / static_cast<double>(folds.size());
      // Strictly lower mean wins; on an exact tie the smaller FeatureSet wins.
      if (!best || mean < best_mean || (mean == best_mean && sets[c] < sets[*best])) {
        best = c;
        best_mean = mean;
      }
    }
    // No candidate left, so the walk ends.
    if (!best) break;
    alive[*best] = false;
    steps.push_back({sets[*best], best_mean});
  }
  return steps;
}

// Zero tensor of t's extents, making an effect contribute 0 on every row.
explain::Tensor zeros_like(const explain::Tensor& t) {
  const auto ext = t.extents();
  return *explain::Tensor::try_zeros(std::vector<std::size_t>(ext.begin(), ext.end()));
}

// ---- path invariants ----------------------------------------------------------

void expect_path_invariants(const explain::TableBank& bank, const PruneReport& rep, bool prune_main_effects) {
  std::vector<FeatureSet> all;
  for (const auto& t : bank.tables) all.push_back(t.u);
  for (const auto& e : bank.factored) all.push_back(e.u);
  ASSERT_FALSE(rep.path.empty());
  // The first point holds every effect and has no dropped set.
  EXPECT_EQ(rep.path[0].n_tables, all.size());
  EXPECT_FALSE(rep.path[0].dropped.has_value());
  std::vector<FeatureSet> order;
  for (std::size_t p = 1; p < rep.path.size(); ++p) {
    // Each step removes exactly one effect, and box and per-arity counts never grow.
    EXPECT_EQ(rep.path[p].n_tables + 1, rep.path[p - 1].n_tables);
    EXPECT_LE(rep.path[p].n_boxes, rep.path[p - 1].n_boxes);
    for (int a = 0; a < 8; ++a) EXPECT_LE(rep.path[p].n_tables_by_arity[a], rep.path[p - 1].n_tables_by_arity[a]);
    order.push_back(*rep.path[p].dropped);
  }
  // No table is dropped while a strict superset is alive.
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (const FeatureSet& other : all) {
      // other is a strict superset only if it has higher order and holds every id of the dropped
      // set.
      bool superset = other.order() > order[i].order();
      for (auto id : order[i].ids()) superset = superset && other.contains(id);
      if (!superset) continue;
      const auto at = std::find(order.begin(), order.end(), other);
      // That superset must have been dropped at an earlier step.
      EXPECT_TRUE(at != order.end() && at < order.begin() + static_cast<std::ptrdiff_t>(i))
          << "dropped a table while a superset was alive";
    }
  }
  // Sticky main effects stay; the walk ends when only they are left.
  for (const FeatureSet& u : all) {
    const bool dropped = std::find(order.begin(), order.end(), u) != order.end();
    if (!prune_main_effects && u.order() == 1) {
      EXPECT_FALSE(dropped);
    } else {
      EXPECT_TRUE(dropped);
    }
  }
  // kept ∪ dropped = all, kept in bank order, dropped a prefix of the walk.
  std::vector<FeatureSet> both = rep.kept;
  both.insert(both.end(), rep.dropped.begin(), rep.dropped.end());
  std::sort(both.begin(), both.end());
  std::vector<FeatureSet> sorted_all = all;
  std::sort(sorted_all.begin(), sorted_all.end());
  EXPECT_EQ(both, sorted_all);
  // dropped must be exactly the first entries of the walk order.
  EXPECT_TRUE(std::equal(rep.dropped.begin(), rep.dropped.end(), order.begin()));
  std::vector<FeatureSet> kept_in_bank_order;
  for (const FeatureSet& u : all) {
    if (std::find(rep.dropped.begin(), rep.dropped.end(), u) == rep.dropped.end()) kept_in_bank_order.push_back(u);
  }
  EXPECT_EQ(rep.kept, kept_in_bank_order);
  // One score per effect in bank order, selected exactly when kept.
  ASSERT_EQ(rep.table_scores.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(rep.table_scores[i].u, all[i]);
    EXPECT_EQ(rep.table_scores[i].selected,
              std::find(rep.kept.begin(), rep.kept.end(), all[i]) != rep.kept.end());
  }
}

const std::vector<Ids> kTables = {{0}, {1}, {2}, {3}, {0, 1}, {1, 2}, {2, 3}, {0, 3}, {0, 1, 2}, {4}, {1, 4}};
const std::vector<Ids> kFactored = {{1, 2, 4}, {0, 1, 3}, {0, 2, 3, 4}};

TEST(PruneBank, PathMatchesThePlainOracleAndKeepsItsInvariants) {
  for (const bool main_effects : {false, true}) {
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
      // Seeds 1 to 3, 5 raw features, 400 rows, each walked with and without sticky main effects.
      const BankCase c = bank_case(seed, 5, kTables, kFactored, 400);
      const std::vector<PruneFold> folds = folds_of(c, 3);
      PruneConfig cfg;
      cfg.prune_main_effects = main_effects;
      const loss::Loss loss = loss::Loss::squared_error();
      auto r = prune_bank(c.bank, {}, folds, loss, cfg);
      ASSERT_TRUE(r.ok()) << r.error().display();
      const PruneReport& rep = r->second;
      expect_path_invariants(c.bank, rep, main_effects);
      const std::vector<OracleStep> oracle = oracle_walk(c.bank, folds, loss, main_effects, 1000);
      // The oracle runs to exhaustion, so the path has one more point, the full set.
      ASSERT_EQ(oracle.size() + 1, rep.path.size());
      for (std::size_t s = 0; s < oracle.size(); ++s) {
        EXPECT_EQ(*rep.path[s + 1].dropped, oracle[s].dropped) << "seed " << seed << " step " << s;
        // Drops must match exactly; means only to a relative 1e-9, since the two sum in different
        // orders.
        EXPECT_NEAR(rep.path[s + 1].mean_deviance, oracle[s].mean, 1e-9 * std::fabs(oracle[s].mean));
      }
      // The retained bank holds exactly the kept effects.
      std::vector<FeatureSet> retained;
      for (const auto& t : r->first.tables) retained.push_back(t.u);
      for (const auto& e : r->first.factored) retained.push_back(e.u);
      EXPECT_EQ(retained, rep.kept);
      const std::size_t chosen = *choose_point(rep.path, cfg);
      EXPECT_EQ(rep.delta_vs_full, rep.path.front().mean_deviance - rep.path[chosen].mean_deviance);
      // Because dropped is a prefix of the walk, its length equals the chosen path index.
      EXPECT_EQ(rep.dropped.size(), chosen);
    }
  }
}

TEST(PruneBank, TableScoresAreDropOneGainsAgainstTheFullSet) {
  const BankCase c = bank_case(7, 5, kTables, kFactored, 300);
  const std::vector<PruneFold> one = folds_of(c, 1);
  PruneConfig cfg;
  auto r = prune_bank(c.bank, {}, one, loss::Loss::squared_error(), cfg);
  ASSERT_TRUE(r.ok());
  for (const PruneTableScore& s : r->second.table_scores) {
    EXPECT_EQ(s.se_gain, 0.0);  // one fold
    // Exactly the order-one effects are marked sticky.
    EXPECT_EQ(s.sticky, s.order == 1);
  }
  EXPECT_EQ(r->second.path[0].se, 0.0);
  // An effect that is 0 on every held-out row has a gain of exactly 0.
  BankCase z = c;
  z.bank.tables[5].values = zeros_like(z.bank.tables[5].values);
  auto rz = prune_bank(z.bank, {}, folds_of(z, 2), loss::Loss::squared_error(), cfg);
  ASSERT_TRUE(rz.ok());
  // Dropping an all-zero table leaves the scores bit-identical, so its gain is exactly 0.
  EXPECT_EQ(rz->second.table_scores[5].mean_gain, 0.0);
}

TEST(PruneBank, EqualDeviancesDropTheSmallerFeatureSetFirst) {
  // {1,3} and {2} are zero on every row: dropping either leaves the scores
  // bit-identical, so their means tie and {1,3} < {2} goes first.
  BankCase c = bank_case(5, 4, {{0}, {2}, {1, 3}}, {}, 200);
  for (std::size_t i : {1u, 2u}) c.bank.tables[i].values = zeros_like(c.bank.tables[i].values);
  // The target is the bank itself: dropping {0} can only hurt.
  std::vector<double> s(c.rows.n_rows);
  ASSERT_TRUE(scoring::score_bank_binned(s, c.bank, {}, c.rows).ok());
  for (std::size_t i = 0; i < s.size(); ++i) c.y[i] = static_cast<float>(s[i]);
  PruneConfig cfg;
  // Main effects prunable, so {2} is a candidate and ties with {1,3}.
  cfg.prune_main_effects = true;
  auto r = prune_bank(c.bank, {}, folds_of(c, 2), loss::Loss::squared_error(), cfg);
  ASSERT_TRUE(r.ok());
  ASSERT_GE(r->second.path.size(), 3u);
  EXPECT_EQ(*r->second.path[1].dropped, fs({1, 3}));
  EXPECT_EQ(*r->second.path[2].dropped, fs({2}));
}

TEST(PruneBank, ScreenedWalkAboveAThousandEffectsFollowsTheOracle) {
  std::vector<Ids> singles;
  for (std::uint32_t r = 0; r < 1000; ++r) singles.push_back({r});
  const BankCase c = bank_case(11, 1000, singles, {}, 40, 0.05);
  const std::vector<PruneFold> folds = folds_of(c, 2);
  PruneConfig cfg;
  cfg.prune_main_effects = true;
  const loss::Loss loss = loss::Loss::squared_error();
  auto r = prune_bank(c.bank, {}, folds, loss, cfg);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->second.path.size(), 1001u);
  // The oracle recomputes every candidate from scratch, so only its first two steps are compared.
  const std::vector<OracleStep> oracle = oracle_walk(c.bank, folds, loss, true, 2);
  for (std::size_t s = 0; s < oracle.size(); ++s) EXPECT_EQ(*r->second.path[s + 1].dropped, oracle[s].dropped);
}

TEST(PruneBank, IdenticalForAnyThreadCount) {
  const BankCase c = bank_case(9, 5, kTables, kFactored, 20000);
  const std::vector<PruneFold> folds = folds_of(c, 3);
  PruneConfig cfg;
  cfg.lambda_boxes = 1e-4;
  std::optional<std::pair<explain::TableBank, PruneReport>> first;
  for (int threads : {1, 2, 5}) {
    tbb::task_arena arena(threads);
    auto r = arena.execute([&] { return prune_bank(c.bank, {}, folds, loss::Loss::squared_error(), cfg); });
    ASSERT_TRUE(r.ok()) << r.error().display();
    if (!first) {
      first = std::move(*r);
    } else {
      // Report and kept tables must match the first run for 2 and 5 threads.
      EXPECT_EQ(r->second, first->second) << threads << " threads";
      EXPECT_EQ(r->first.tables, first->first.tables);
    }
  }
}

TEST(PruneBank, Refusals) {
  const BankCase c = bank_case(3, 5, kTables, kFactored, 100);
  PruneConfig cfg;
  const loss::Loss loss = loss::Loss::squared_error();
  EXPECT_EQ(prune_bank(c.bank, {}, {}, loss, cfg).error().display(),
            "invalid input: prune_bank requires at least one held-out fold");
  std::vector<PruneFold> folds = folds_of(c, 2);
  // One weight short: fold 1 has 50 targets but 49 weights.
  folds[1].w.pop_back();
  EXPECT_EQ(prune_bank(c.bank, {}, folds, loss, cfg).error().display(),
            "shape mismatch: prune fold: y=50 w=49 but matrix n_rows=50");
  // 14 effects x 100 rows x 8 bytes = 11200 bytes.
  const auto big = prune_bank(c.bank, {}, folds_of(c, 2), loss, cfg, 11199);
  EXPECT_EQ(big.error().display(),
            "invalid input: pruning 14 effects on 100 held-out rows needs 11200 bytes of drop-one state (effects x "
            "rows x 8), above the limit of 11199 bytes; use fewer selection rows");
  // A limit equal to the 11200 bytes needed is accepted.
  EXPECT_TRUE(prune_bank(c.bank, {}, folds_of(c, 2), loss, cfg, 11200).ok());
  // 2^40 effects by 2^40 rows needs 2^83 bytes, more than even an all-ones 64-bit limit can allow,
  // so the check refuses.
  EXPECT_FALSE(check_drop_one_state(1ull << 40, 1ull << 40, ~0ull).ok());
}

// ---- point choice -------------------------------------------------------------

std::vector<PrunePoint> path_of(std::vector<std::pair<double, double>> dev_se) {
  std::vector<PrunePoint> path;
  std::uint32_t n = static_cast<std::uint32_t>(dev_se.size());
  for (const auto& [d, se] : dev_se) {
    PrunePoint p;
    p.n_tables = n--;
    p.mean_deviance = d;
    p.se = se;
    path.push_back(p);
  }
  return path;
}

TEST(ChoosePoint, ObjectiveAndStandardErrorRule) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> path;
    double se_rule;
    std::size_t want;
  };
  // Second case: the best point is 1 with se 0.5, so anything up to 1.5 qualifies; 1.4 at index 2
  // does and 1.6 does not, so index 2 wins.
  const std::vector<Case> cases = {
      {"se_rule 0: the last point of smallest objective", {{3, 0}, {1, 0}, {1, 0}, {2, 0}}, 0.0, 2},
      {"within one se of the best", {{3, 0}, {1, 0.5}, {1.4, 0}, {1.6, 0}}, 1.0, 2},
      {"NaN se_rule: nothing qualifies, full set", {{3, 0}, {1, 0.5}}, nan, 0},
      {"negative rule with a positive se: full set", {{3, 0}, {1, 0.5}}, -1.0, 0},
      {"NaN deviance never qualifies and is not best", {{3, 0}, {nan, 0}, {2, 0}}, 0.0, 2},
      {"full set best", {{1, 0}, {2, 0}, {3, 0}}, 0.0, 0},
  };
  PruneConfig cfg;
  for (const Case& c : cases) {
    cfg.se_rule = c.se_rule;
    const auto path = path_of(c.path);
    EXPECT_EQ(*choose_point(path, cfg), c.want) << c.name;
  }
  // An empty path is reported as an internal bug.
  EXPECT_EQ(choose_point({}, cfg).error().display(), "internal bug: prune path unexpectedly empty");
}

TEST(SupersetFrontier, CountsAndSubsetLists) {
  const std::vector<FeatureSet> sets = {fs({1}), fs({1, 2}), fs({2}), fs({1, 2, 3}), fs({3})};
  const SupersetFrontier f = superset_frontier(sets);
  // {1} has supersets {1,2} and {1,2,3}; {1,2} has one; {2} has two; {1,2,3} has none; {3} has
  // one.
  EXPECT_EQ(f.superset_count, (std::vector<std::uint32_t>{2, 1, 2, 0, 1}));
  // {1,2,3} lists every other set as a strict subset by index; {1} has none.
  EXPECT_EQ(f.subsets[3], (std::vector<std::uint32_t>{0, 1, 2, 4}));
  EXPECT_EQ(f.subsets[1], (std::vector<std::uint32_t>{0, 2}));
  EXPECT_TRUE(f.subsets[0].empty());
}

}  // namespace
}  // namespace norva::prune
