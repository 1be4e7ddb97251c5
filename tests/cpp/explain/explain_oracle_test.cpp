// The explanation against the functional ANOVA on the merged grid, computed
// by brute force:
//
//   F(x)            the ensemble (with its correction) at the representative
//                   bins of merged cells x, one cell per raw feature
//   E_w[F | x_v]    F averaged over the features outside v under the product
//                   of the reference weights
//   f_u(x_u)        = Σ_{v ⊆ u} (−1)^{|u|−|v|} E_w[F | x_v]
//
// Every purified table must equal f_u, f0 must equal E_w[F], and every u
// without a table must have f_u = 0.

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <vector>

#include "core/explain/cell_budget.hpp"
#include "core/explain/driver.hpp"
#include "core/explain/merged_grids.hpp"
#include "tests/cpp/explain/explain_fixtures.hpp"

namespace norva::explain {
namespace {

using testing::EnsembleOptions;
using testing::make_ensemble;
using testing::model_value;

// Budget for every oracle test: overflow is an error instead of a sparse or factored fallback, and
// the caps are high, so each table stays dense. The sparse test below shows the other case, where
// a bank cap of one cell turns every table sparse.
TableCellBudget all_dense() { return {OverflowPolicy::error(), 2'000'000, 32'000'000}; }

// Reference weights by their closed forms, from the rows' merged cells.
std::vector<std::vector<double>> oracle_weights(const MergedGrids& merged, const data::BinnedMatrix& rows,
                                                const RefMeasure& measure, const std::vector<float>* mass) {
  // One weight vector per merged axis, in axis order. Each vector sums to one whenever the row
  // mass is positive, because the numerators sum to the denominator. For example, ProductMarginals
  // with laplace 1 on a 4-cell axis holding half the mass gives (0.5 + 0.25) / 2 = 0.375.
  std::vector<std::vector<double>> out;
  for (const MergedAxis& axis : merged.axes) {
    const auto n = static_cast<std::size_t>(axis.cell_count());
    std::vector<double> p(n, 0.0);
    double total = 0.0;
    const auto cells = axis.cell_for_every_row(rows).value();
    for (std::size_t r = 0; r < cells.size(); ++r) {
      // Without a mass vector each row counts once, so pi becomes the row frequency of the cell.
      const double m = mass ? (*mass)[r] : 1.0;
      p[cells[r]] += m;
      total += m;
    }
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double pi = total > 0.0 ? p[i] / total : 0.0;
      // P is the total of the pi: 1 when any mass is present and 0 when all of it is zero. With
      // zero mass the ProductMarginals form falls back to 1/n.
      const double P = total > 0.0 ? 1.0 : 0.0;
      switch (measure.tag) {
        case RefMeasure::Tag::Uniform: w[i] = 1.0 / n; break;
        case RefMeasure::Tag::ProductMarginals:
          w[i] = (measure.laplace * pi + 1.0 / n) / (measure.laplace * P + 1.0);
          break;
        // Every tag other than Uniform and ProductMarginals takes the floor form, which blends the
        // marginal with floor/n.
        default: w[i] = (pi + measure.floor / n) / (P + measure.floor); break;
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

// Axis r of the merged grid is treated as raw feature r throughout, as the bit masks in
// expect_matches_anova assume.
struct Grid {
  std::vector<std::size_t> counts;  // cells per raw feature
  std::vector<double> f;            // F at every full tuple, row-major
  std::vector<std::vector<double>> w;
};

// Evaluates the model once per full tuple, so the cost is the product of the cell counts.
Grid full_grid(const engine::Model& model, const MergedGrids& merged, std::vector<std::vector<double>> w) {
  Grid g;
  g.w = std::move(w);
  std::size_t total = 1;
  for (const MergedAxis& a : merged.axes) {
    g.counts.push_back(static_cast<std::size_t>(a.cell_count()));
    total *= g.counts.back();
  }
  std::vector<std::size_t> x(g.counts.size(), 0);
  std::vector<std::uint8_t> bins(merged.n_axes, 0);
  // Row-major decode with the last axis fastest. For example, counts {3, 4} and t = 7 give x = {1,
  // 3}.
  for (std::size_t t = 0; t < total; ++t) {
    std::size_t rest = t;
    for (std::size_t r = g.counts.size(); r-- > 0;) {
      x[r] = rest % g.counts[r];
      rest /= g.counts[r];
    }
    // A failed write is recorded as a test failure, but the model is still evaluated on whatever
    // bins are present.
    for (std::size_t r = 0; r < x.size(); ++r) EXPECT_TRUE(merged.axes[r].write_rep_bins(x[r], bins).ok());
    g.f.push_back(model_value(model, bins));
  }
  return g;
}

// E_w[F | x_v] at every tuple of the features in `v` (a bit mask over raw ids),
// indexed row-major over those features.
std::vector<double> conditional_mean(const Grid& g, unsigned v) {
  std::vector<std::size_t> sub_counts;
  for (std::size_t r = 0; r < g.counts.size(); ++r) {
    if (v & (1u << r)) sub_counts.push_back(g.counts[r]);
  }
  // An empty v gives n_sub = 1, the multiplicative identity.
  const std::size_t n_sub = std::accumulate(sub_counts.begin(), sub_counts.end(), std::size_t{1}, std::multiplies<>());
  std::vector<double> num(n_sub, 0.0);
  std::vector<double> den(n_sub, 0.0);
  std::vector<std::size_t> x(g.counts.size(), 0);
  for (std::size_t t = 0; t < g.f.size(); ++t) {
    std::size_t rest = t;
    for (std::size_t r = g.counts.size(); r-- > 0;) {
      x[r] = rest % g.counts[r];
      rest /= g.counts[r];
    }
    double weight = 1.0;
    std::size_t key = 0;
    for (std::size_t r = 0; r < x.size(); ++r) {
      if (v & (1u << r)) {
        // The key runs row-major over v's features in ascending raw order, the same order
        // anova_effect uses.
        key = key * g.counts[r] + x[r];
      } else {
        weight *= g.w[r][x[r]];
      }
    }
    num[key] += weight * g.f[t];
    den[key] += weight;
  }
  // Dividing by den keeps the result a mean even when the outside weights do not sum to one. It
  // gives NaN if every outside weight of a slot is zero.
  for (std::size_t k = 0; k < n_sub; ++k) num[k] /= den[k];
  return num;
}

// f_u at every tuple of u, by inclusion-exclusion over the subsets of u.
std::vector<double> anova_effect(const Grid& g, unsigned u) {
  std::vector<std::size_t> u_feats;
  for (std::size_t r = 0; r < g.counts.size(); ++r) {
    if (u & (1u << r)) u_feats.push_back(r);
  }
  std::size_t n_u = 1;
  for (std::size_t r : u_feats) n_u *= g.counts[r];
  std::vector<double> out(n_u, 0.0);
  // Walks every subset of u downward with (v - 1) & u, for example 5, 4, 1, 0 for u = 0b101. It
  // breaks only after handling v = 0, so the empty set is included. For u = 0 the single pass
  // yields E_w[F].
  for (unsigned v = u;; v = (v - 1) & u) {
    const std::vector<double> mean = conditional_mean(g, v);
    // The parity of the size difference gives the inclusion–exclusion sign.
    const int sign = (__builtin_popcount(u) - __builtin_popcount(v)) % 2 == 0 ? 1 : -1;
    for (std::size_t k = 0; k < n_u; ++k) {
      // Project the tuple of u onto v.
      std::size_t rest = k;
      std::vector<std::size_t> xu(u_feats.size());
      for (std::size_t i = u_feats.size(); i-- > 0;) {
        xu[i] = rest % g.counts[u_feats[i]];
        rest /= g.counts[u_feats[i]];
      }
      std::size_t key = 0;
      for (std::size_t i = 0; i < u_feats.size(); ++i) {
        if (v & (1u << u_feats[i])) key = key * g.counts[u_feats[i]] + xu[i];
      }
      out[k] += sign * mean[key];
    }
    if (v == 0) break;
  }
  return out;
}

struct MeasureCase {
  const char* name;
  RefMeasure measure;
  // Decides whether the row masses feed both the bank and the oracle weights.
  bool with_mass;
};

const MeasureCase kMeasures[] = {
    {"product laplace 1", RefMeasure::product_marginals(1.0f), false},
    {"uniform", RefMeasure::uniform(), false},
    {"exposure floor 1e-3", RefMeasure::exposure_marginals(1e-3f), true},
};

void expect_matches_anova(const testing::Ensemble& e, const TableBank& bank, const RefMeasure& measure,
                          bool with_mass) {
  const MergedGrids merged = MergedGrids::from_model(e.model).value();
  const Grid g = full_grid(e.model, merged, oracle_weights(merged, e.rows, measure, with_mass ? &e.mass : nullptr));
  // The tolerance scales with the largest |F|. For example, a peak of 40 gives 1e-9 × 41 ≈ 4.1e-8.
  const double scale = 1.0 + std::fabs(*std::max_element(g.f.begin(), g.f.end(), [](double a, double b) {
                         return std::fabs(a) < std::fabs(b);
                       }));
  const double tol = 1e-9 * scale;
  EXPECT_NEAR(bank.f0, anova_effect(g, 0)[0], tol);
  std::map<unsigned, const EffectTable*> by_mask;
  for (const EffectTable& t : bank.tables) {
    unsigned mask = 0;
    // Bit f of the mask is raw id f, so raw ids must stay below 32.
    for (const FeatureId f : t.u.ids()) mask |= 1u << f.value;
    by_mask[mask] = &t;
  }
  // Every nonempty subset of the axes, for example 1 to 7 for three axes.
  const unsigned all = (1u << merged.axes.size()) - 1;
  for (unsigned u = 1; u <= all; ++u) {
    const std::vector<double> want = anova_effect(g, u);
    const auto it = by_mask.find(u);
    if (it == by_mask.end()) {
      for (const double v : want) EXPECT_NEAR(v, 0.0, tol) << "u mask " << u << " has no table";
      continue;
    }
    // Compares cell by cell, which relies on the dense layout following the same row-major order
    // over u as the oracle.
    const std::vector<double> got = it->second->values.dense_values().value();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], tol) << "u mask " << u << " cell " << k;
  }
}

TEST(ExplainOracle, PurifiedTablesAreTheFunctionalAnova) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    for (const bool correction : {false, true}) {
      EnsembleOptions o;
      o.seed = seed;
      o.correction = correction;
      // Seeds 3 and 6 drop the fourth feature, so both grid widths are covered.
      o.four_features = seed % 3 != 0;
      const testing::Ensemble e = make_ensemble(o);
      for (const MeasureCase& mc : kMeasures) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " correction " << correction << " " << mc.name);
        const std::optional<std::span<const float>> mass =
            mc.with_mass ? std::optional<std::span<const float>>(e.mass) : std::nullopt;
        // The boolean argument is the verification switch; the pool-width test below names it
        // verify.
        auto bank = explain_bank_with_mass(e.model, e.rows, mc.measure, all_dense(), true, mass);
        ASSERT_TRUE(bank.ok()) << bank.error().display();
        expect_matches_anova(e, *bank, mc.measure, mc.with_mass);
        EXPECT_EQ(bank->w, mc.measure);
        // The error policy of all_dense leaves no room for factored effects.
        EXPECT_TRUE(bank->factored.empty());
      }
    }
  }
}

// Summing f0 and every table at each row's merged cells must give the model value at that row's
// raw bins. The tolerance is absolute and the correction is on for even seeds.
TEST(ExplainOracle, BankReproducesTheModelOnRows) {
  for (std::uint64_t seed = 11; seed <= 14; ++seed) {
    EnsembleOptions o;
    o.seed = seed;
    o.correction = seed % 2 == 0;
    const testing::Ensemble e = make_ensemble(o);
    const TableBank bank =
        explain_bank_with_mass(e.model, e.rows, RefMeasure::exposure_marginals(1e-3f), all_dense(), true, e.mass)
            .value();
    const MergedGrids merged = MergedGrids::from_model(e.model).value();
    std::vector<std::vector<std::uint32_t>> cells;
    for (const MergedAxis& a : merged.axes) cells.push_back(a.cell_for_every_row(e.rows).value());
    std::vector<std::uint32_t> x(cells.size());
    std::vector<std::uint8_t> bins(e.rows.columns.size());
    double total_support = 0.0;
    for (std::size_t r = 0; r < e.rows.n_rows; ++r) {
      for (std::size_t f = 0; f < cells.size(); ++f) x[f] = cells[f][r];
      for (std::size_t a = 0; a < bins.size(); ++a) bins[a] = e.rows.columns[a][r];
      double b = bank.f0;
      for (const EffectTable& t : bank.tables) b += t.eval(x).value();
      EXPECT_NEAR(b, model_value(e.model, bins), 1e-9) << "row " << r;
      // Masses that are exactly zero still count, and they add nothing to the total.
      total_support += e.mass[r];
    }
    // Every table's support holds the whole row mass.
    for (const EffectTable& t : bank.tables) {
      const std::vector<double> s = t.support.dense_values().value();
      EXPECT_NEAR(std::accumulate(s.begin(), s.end(), 0.0), total_support, 1e-9);
      EXPECT_FALSE(t.se_band.has_value());
    }
  }
}

// The first run, width 1 without verification, becomes the reference, and the other seven runs are
// compared with it.
TEST(ExplainOracle, SameBankOnEveryPoolWidthAndWithVerification) {
  EnsembleOptions o;
  o.seed = 21;
  o.correction = true;
  o.n_trees = 30;
  const testing::Ensemble e = make_ensemble(o);
  std::optional<TableBank> first;
  for (const int width : {1, 2, 3, 8}) {
    for (const bool verify : {false, true}) {
      // Work run through this arena uses at most `width` threads.
      tbb::task_arena arena(width);
      auto bank = arena.execute([&] {
        return explain_bank_with_mass(e.model, e.rows, RefMeasure::product_marginals(1.0f), all_dense(), verify,
                                      e.mass);
      });
      ASSERT_TRUE(bank.ok()) << bank.error().display();
      if (!first) {
        first = std::move(*bank);
        continue;
      }
      // memcmp compares the bits, so even 0.0 against -0.0 would count as a difference.
      EXPECT_EQ(std::memcmp(&first->f0, &bank->f0, sizeof(double)), 0) << "width " << width;
      EXPECT_TRUE(first->tables == bank->tables) << "width " << width << " verify " << verify;
      // Only the number of merged grids is compared here.
      EXPECT_TRUE(first->merged_grids.size() == bank->merged_grids.size());
    }
  }
}

TEST(ExplainOracle, SparseStorageGivesTheDenseBankBitForBit) {
  EnsembleOptions o;
  o.seed = 31;
  o.correction = true;
  const testing::Ensemble e = make_ensemble(o);
  const TableBank dense =
      explain_bank_with_mass(e.model, e.rows, RefMeasure::uniform(), all_dense(), true, std::nullopt).value();
  // A bank cap of one cell turns every planned table sparse; a density of 1
  // lets them fill up.
  const TableCellBudget tight{OverflowPolicy::sparse_fallback(1.0), 2'000'000, 1};
  const TableBank sparse =
      explain_bank_with_mass(e.model, e.rows, RefMeasure::uniform(), tight, true, std::nullopt).value();
  // Exact equality: the storage kind must not change a single bit of f0, the values, the support
  // or the variance.
  EXPECT_EQ(dense.f0, sparse.f0);
  ASSERT_EQ(dense.tables.size(), sparse.tables.size());
  for (std::size_t i = 0; i < dense.tables.size(); ++i) {
    const EffectTable& d = dense.tables[i];
    const EffectTable& s = sparse.tables[i];
    EXPECT_TRUE(s.values.is_sparse());
    EXPECT_TRUE(s.support.is_sparse());
    EXPECT_EQ(d.u, s.u);
    EXPECT_EQ(d.values.dense_values().value(), s.values.dense_values().value()) << i;
    EXPECT_EQ(d.support.dense_values().value(), s.support.dense_values().value()) << i;
    EXPECT_EQ(d.variance, s.variance) << i;
  }
}

}  // namespace
}  // namespace norva::explain
