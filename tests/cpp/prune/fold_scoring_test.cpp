/*
 * Checks FoldScoring's drop-one deviances against a direct recomputation per row.
 * plain_fold_deviance evaluates every table and factored effect of the bank for each row, takes
 * one effect out if asked, adds the offset and divides the loss's deviance by the fold's weight
 * total. every_entry lists the no-drop baseline, each effect index, then the baseline again. The
 * first test demands bit-identical per-fold values across five objectives, with and without
 * offsets, at 1, 3 and 8 threads. The second demands that each refusal carry the plain path's
 * message for the first failing entry and fold, including an f32 overflow from dropping one of two
 * cancelling cells.
 */
#include "core/prune/fold_scoring.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/cpp/prune/prune_fixture.hpp"

namespace norva::prune {
namespace {

using testing::bank_case;
using testing::BankCase;
using testing::folds_of;
using testing::Ids;

// Effect indices follow this order: tables 0 to 5 are {0}, {1}, {2}, {0,1}, {1,2}, {0,2}, and the
// factored triple is index 6, so n_eff is 7.
const std::vector<Ids> kTables = {{0}, {1}, {2}, {0, 1}, {1, 2}, {0, 2}};
const std::vector<Ids> kFactored = {{0, 1, 2}};

struct Objective {
  const char* name;
  // The loss under test; the FoldScoring state is built with it.
  loss::Loss loss;
  // A target in the objective's domain for a uniform u in [0, 1): zeros,
  // values at or above 1 and fractional values wherever the domain has them.
  float (*target)(double u);
};

// Target ranges: squared error in [-2, 2); logistic 0, 1 or a fraction in [0.3, 0.5); poisson 0,
// whole counts 1 to 4 from floor(10u - 4), or 0.25; gamma in [0.1, 3.1); tweedie 0 or values in
// [0.5, 3).
const std::vector<Objective> kObjectives = {
    {"squared error", loss::Loss::squared_error(), [](double u) { return static_cast<float>(4.0 * u - 2.0); }},
    {"logistic", loss::Loss::logistic(),
     [](double u) { return u < 0.4 ? 0.0f : (u < 0.8 ? 1.0f : static_cast<float>(u - 0.5)); }},
    {"poisson", loss::Loss::poisson(),
     [](double u) { return u < 0.5 ? 0.0f : (u < 0.9 ? std::floor(static_cast<float>(10.0 * u) - 4.0f) : 0.25f); }},
    {"gamma", loss::Loss::gamma(), [](double u) { return static_cast<float>(0.1 + 3.0 * u); }},
    {"tweedie", *loss::Loss::tweedie(1.3f),
     [](double u) { return u < 0.5 ? 0.0f : static_cast<float>(5.0 * u - 2.0); }},
};

// The plain definition: every effect evaluated afresh, the score summed in
// effect order from f0, raw = f32(score - contribution) + offset, and the
// loss's own deviance of the fold divided by its weight total.
Result<double> plain_fold_deviance(const explain::TableBank& bank, const PruneFold& fold, const loss::Loss& loss,
                                   std::size_t drop) {
  // Tables come before factored effects, matching the index convention of the drop entries.
  const std::size_t n_eff = bank.tables.size() + bank.factored.size();
  std::vector<float> raw(fold.rows.n_rows);
  // Stays non-positive for a fold whose weights are all 0, which sends the division below to 1
  // instead.
  double total_w = -0.0;
  for (std::size_t r = 0; r < raw.size(); ++r) {
    std::vector<std::uint32_t> cells;
    // The row's cell is its bin on each axis column, in axis order.
    for (const auto& col : fold.rows.columns) cells.push_back(col[r]);
    // The sum starts at f0 and adds effects in index order in double; the kernel must reproduce
    // this order to match bit for bit.
    double s = bank.f0;
    double dropped = 0.0;
    for (std::size_t e = 0; e < n_eff; ++e) {
      const double v = e < bank.tables.size() ? *bank.tables[e].eval(cells)
                                              : *bank.factored[e - bank.tables.size()].eval(cells);
      s += v;
      if (e == drop) dropped = v;
    }
    // The dropped value is subtracted from the full sum before one rounding to f32; for kNoEffect
    // the full sum is used. The offset is then added in f32.
    raw[r] = static_cast<float>(drop == kNoEffect ? s : s - dropped);
    if (fold.offset) raw[r] += (*fold.offset)[r];
    // Zero-weight rows still count toward the total, adding nothing.
    total_w += static_cast<double>(fold.w[r]);
  }
  // A loss refusal propagates here unchanged; its text is what the refusal test expects from the
  // batch.
  NR_ASSIGN_OR_RETURN(const float dev, loss.deviance(fold.y, raw, fold.w));
  return static_cast<double>(dev) / (total_w > 0.0 ? total_w : 1.0);
}

std::vector<std::size_t> every_entry(std::size_t n_eff) {
  // With 7 effects this yields 9 entries, the baseline first and last and the 7 drops in between.
  std::vector<std::size_t> entries = {kNoEffect};
  for (std::size_t e = 0; e < n_eff; ++e) entries.push_back(e);
  entries.push_back(kNoEffect);
  return entries;
}

// Fold sizes around the kernel's 256-row blocks and the loss's 8192-row
// chunks, some rows of weight 0, with and without offsets: every per-fold
// deviance equals the plain one bit for bit, for any thread count.
TEST(DropOneDeviances, EqualThePlainDefinitionBitForBit) {
  // Sizes sit around the 256-row blocks (255, 256, 257) and the 8192-row chunks (8192, 8449 = 8192
  // + 257), plus a single-row fold; 17410 rows in all.
  const std::vector<std::size_t> fold_rows = {1, 255, 256, 257, 8192, 8449};
  std::size_t total = 0;
  for (std::size_t n : fold_rows) total += n;
  BankCase c = bank_case(31, 3, kTables, kFactored, total);
  const std::size_t n_eff = kTables.size() + kFactored.size();
  // One generator serves every objective, so each objective draws its own targets and weights.
  test_support::TestRng rng(5);
  for (const Objective& obj : kObjectives) {
    for (const bool offsets : {false, true}) {
      // Consecutive rows of the case make the folds.
      std::vector<PruneFold> folds;
      std::size_t at = 0;
      for (const std::size_t n : fold_rows) {
        PruneFold f;
        // Each fold shares the case's grids and provenance and copies its own slice of every
        // column.
        f.rows.grids = c.rows.grids;
        f.rows.provenance = c.rows.provenance;
        f.rows.n_rows = static_cast<std::uint32_t>(n);
        for (const auto& col : c.rows.columns) f.rows.columns.emplace_back(col.begin() + at, col.begin() + at + n);
        for (std::size_t r = 0; r < n; ++r) {
          f.y.push_back(obj.target(rng.unit()));
          // About one row in ten gets weight 0; the rest lie in [0.5, 1.5).
          f.w.push_back(rng.unit() < 0.1 ? 0.0f : static_cast<float>(0.5 + rng.unit()));
        }
        // Row 0 always has weight 1, so every fold, even the one-row fold, has a positive weight
        // total.
        f.w[0] = 1.0f;
        if (offsets) {
          std::vector<float> off;
          // Offsets lie in [-0.1, 0.1).
          for (std::size_t r = 0; r < n; ++r) off.push_back(static_cast<float>(0.2 * rng.unit() - 0.1));
          f.offset = std::move(off);
        }
        folds.push_back(std::move(f));
        at += n;
      }
      auto state = FoldScoring::build(c.bank, {}, folds, obj.loss, ~0ull);
      ASSERT_TRUE(state.ok()) << state.error().display();
      const std::vector<std::size_t> entries = every_entry(n_eff);
      // Each thread count runs in its own arena; the results must not depend on how the work is
      // split.
      for (const int threads : {1, 3, 8}) {
        tbb::task_arena arena(threads);
        auto got = arena.execute([&] { return state->drop_one_deviances(state->initial_scores(), entries); });
        ASSERT_TRUE(got.ok()) << obj.name << ": " << got.error().display();
        ASSERT_EQ(got->size(), entries.size());
        for (std::size_t k = 0; k < entries.size(); ++k) {
          ASSERT_EQ((*got)[k].per_fold.size(), folds.size());
          for (std::size_t f = 0; f < folds.size(); ++f) {
            const Result<double> want = plain_fold_deviance(c.bank, folds[f], obj.loss, entries[k]);
            ASSERT_TRUE(want.ok());
            EXPECT_EQ((*got)[k].per_fold[f], *want) << obj.name << (offsets ? " with offsets" : "") << ", entry "
                                                    << k << ", fold " << f << ", " << threads << " threads";
          }
          // mean and se must equal fold_mean and fold_se recomputed from the returned per-fold
          // values.
          EXPECT_EQ((*got)[k].mean, fold_mean((*got)[k].per_fold));
          EXPECT_EQ((*got)[k].se, fold_se((*got)[k].per_fold, (*got)[k].mean));
        }
      }
    }
  }
}

// Whatever the loss refuses, the batch refuses with the loss's own message,
// for the first failing entry at its first failing fold.
TEST(DropOneDeviances, RefuseWithTheLossErrorOfTheFirstFailingEntry) {
  // 600 rows split into two folds.
  const BankCase c = bank_case(8, 3, kTables, kFactored, 600);
  const std::vector<PruneFold> base = folds_of(c, 2);
  const std::size_t n_eff = kTables.size() + kFactored.size();
  struct Case {
    const char* name;
    loss::Loss loss;
    void (*edit)(std::vector<PruneFold>&);
  };
  const std::vector<Case> cases = {
      {"negative count", loss::Loss::poisson(), [](std::vector<PruneFold>& f) { f[1].y[9] = -1.0f; }},
      {"label above 1", loss::Loss::logistic(), [](std::vector<PruneFold>& f) { f[0].y[17] = 2.0f; }},
      {"NaN weight", loss::Loss::gamma(),
       [](std::vector<PruneFold>& f) { f[1].w[4] = std::numeric_limits<float>::quiet_NaN(); }},
      {"infinite target", loss::Loss::squared_error(),
       [](std::vector<PruneFold>& f) { f[1].y[0] = std::numeric_limits<float>::infinity(); }},
      {"all-zero weights", loss::Loss::poisson(),
       [](std::vector<PruneFold>& f) { f[1].w.assign(f[1].w.size(), 0.0f); }},
      {"all-zero weights, squared error", loss::Loss::squared_error(),
       [](std::vector<PruneFold>& f) { f[0].w.assign(f[0].w.size(), 0.0f); }},
      {"infinite offset", loss::Loss::tweedie(1.5f).value(),
       [](std::vector<PruneFold>& f) {
         f[1].offset = std::vector<float>(f[1].y.size(), 0.0f);
         (*f[1].offset)[33] = std::numeric_limits<float>::infinity();
       }},
  };
  for (const Case& k : cases) {
    std::vector<PruneFold> folds = base;
    for (PruneFold& f : folds) {
      // After this every target is at least 0.5, inside the positive domains of poisson, gamma and
      // tweedie; logistic targets then become 1 above 1.2 and 0 otherwise.
      for (float& y : f.y) y = std::fabs(y) + 0.5f;  // in every domain but the logistic one
      if (k.loss.objective_tag().loss == loss::LossId::Logistic) {
        for (float& y : f.y) y = y > 1.2f ? 1.0f : 0.0f;
      }
    }
    // The spoiling edit runs after the domain fix-up, so the bad value survives it.
    k.edit(folds);
    auto state = FoldScoring::build(c.bank, {}, folds, k.loss, ~0ull);
    // Building must succeed with spoiled inputs; the refusal has to surface only when deviances
    // are computed.
    ASSERT_TRUE(state.ok()) << k.name;
    std::string want;
    // The expected text is the first fold's plain error with nothing dropped, because every_entry
    // puts the baseline first.
    for (std::size_t f = 0; f < folds.size() && want.empty(); ++f) {
      const Result<double> plain = plain_fold_deviance(c.bank, folds[f], k.loss, kNoEffect);
      if (!plain.ok()) want = plain.error().display();
    }
    ASSERT_FALSE(want.empty()) << k.name;
    auto got = state->drop_one_deviances(state->initial_scores(), every_entry(n_eff));
    ASSERT_FALSE(got.ok()) << k.name;
    EXPECT_EQ(got.error().display(), want) << k.name;
  }

  // {1} holds +1e39 and {0,1} holds -1e39 where x1 = 1: the bank's score
  // stays finite, but dropping either one alone overflows f32 there. The
  // first of them in the list names its fold and row.
  BankCase huge = c;
  // Index 1 is the {1} table and index 3 the {0,1} table, by the order of kTables.
  explain::Tensor& main1 = huge.bank.tables[1].values;
  explain::Tensor& pair01 = huge.bank.tables[3].values;
  // 1e39 is finite as a double but above the largest f32 value.
  ASSERT_TRUE(main1.set(std::vector<std::size_t>{1}, 1e39).ok());
  // Every x0 at x1 = 1 gets -1e39, so each row with x1 = 1 sees the two cells cancel in the full
  // sum.
  for (std::size_t x0 = 0; x0 < pair01.shape()[0]; ++x0) {
    ASSERT_TRUE(pair01.set(std::vector<std::size_t>{x0, 1}, -1e39).ok());
  }
  const std::vector<PruneFold> folds = folds_of(huge, 2);
  const loss::Loss se = loss::Loss::squared_error();  // the state keeps a reference
  auto state = FoldScoring::build(huge.bank, {}, folds, se, ~0ull);
  ASSERT_TRUE(state.ok());
  // These entries drop neither index 1 nor index 3, so the cancellation holds and every raw score
  // stays finite.
  const std::vector<std::size_t> ok_entries = {kNoEffect, 0, 2, 4, 5, 6};
  EXPECT_TRUE(state->drop_one_deviances(state->initial_scores(), ok_entries).ok());
  // Entry 0 succeeds in both orders, so the second entry is the first to fail: dropping 3 in the
  // first order and dropping 1 in the second, and the expected text is computed for order[1].
  for (const std::vector<std::size_t>& order : {std::vector<std::size_t>{0, 3, 1}, {0, 1, 3}}) {
    std::string want;
    for (std::size_t f = 0; f < folds.size() && want.empty(); ++f) {
      const Result<double> plain = plain_fold_deviance(huge.bank, folds[f], se, order[1]);
      if (!plain.ok()) want = plain.error().display();
    }
    ASSERT_FALSE(want.empty());
    auto got = state->drop_one_deviances(state->initial_scores(), order);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), want);
  }
}

}  // namespace
}  // namespace norva::prune
