#pragma once
// Hand-sized banks for the pruning tests: numeric raw features whose model
// grids equal their merged grids (bin b is merged cell b), dense tables and
// factored effects on the supports the test names, random rows, and targets
// drawn around the bank's own score so that some tables help and some hurt.

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/data/binned.hpp"
#include "core/explain/table_bank.hpp"
#include "core/prune/fold_scoring.hpp"
#include "core/scoring/score_bank.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::prune::testing {

using Ids = std::vector<std::uint32_t>;

inline explain::FeatureSet fs(const Ids& ids) {
  std::vector<FeatureId> v;
  for (auto i : ids) v.push_back(FeatureId{i});
  return explain::FeatureSet(std::span<const FeatureId>(v));
}

struct BankCase {
  explain::TableBank bank;
  data::BinnedMatrix rows;
  std::vector<float> y, w;
};

inline data::BorderGrid grid_of(std::size_t n_borders) {
  data::BorderGrid g;
  for (std::size_t k = 0; k < n_borders; ++k) g.borders.push_back(static_cast<float>(k + 1));
  g.n_bins = static_cast<std::uint16_t>(n_borders + 2);
  g.missing_bin = 0;
  return g;
}

inline explain::AxisId axis_of(const explain::TableBank& bank, std::uint32_t raw) {
  explain::AxisId a;
  a.raw = raw;
  a.borders = bank.merged_grids[raw].borders;
  a.cells = bank.merged_grids[raw].n_bins;
  return a;
}

/// Tables on `tables`, factored effects (3 boxes) on `factored`; `signal`
/// scales how much of each table the target really carries (per table, in
/// [0, 2], so dropping some tables helps).
inline BankCase bank_case(std::uint64_t seed, std::size_t n_raw, const std::vector<Ids>& tables,
                          const std::vector<Ids>& factored, std::size_t n_rows, double noise = 0.3) {
  test_support::TestRng rng(seed);
  BankCase c;
  explain::TableBank& bank = c.bank;
  for (std::size_t r = 0; r < n_raw; ++r) bank.merged_grids.push_back(grid_of(1 + r % 3));
  bank.f0 = 0.5;
  for (const Ids& ids : tables) {
    explain::EffectTable t;
    t.u = fs(ids);
    std::size_t cells = 1;
    std::vector<std::size_t> shape;
    for (auto id : ids) {
      t.axes.push_back(axis_of(bank, id));
      shape.push_back(t.axes.back().cells);
      cells *= shape.back();
    }
    std::vector<double> v(cells);
    for (double& x : v) x = rng.unit() * 2.0 - 1.0;
    t.values = *explain::Tensor::from_vec(shape, v);
    t.support = *explain::Tensor::from_vec(shape, std::vector<double>(cells, 1.0));
    t.variance = rng.unit();
    bank.tables.push_back(std::move(t));
  }
  for (const Ids& ids : factored) {
    explain::FactoredEffect e;
    e.u = fs(ids);
    for (auto id : ids) {
      e.axes.push_back(axis_of(bank, id));
      e.per_axis_w.push_back(std::vector<double>(e.axes.back().cells, 1.0 / e.axes.back().cells));
    }
    for (int b = 0; b < 3; ++b) {
      explain::FactoredBox box;
      for (std::size_t k = 0; k < (std::size_t{1} << ids.size()); ++k) box.p.push_back(rng.unit() - 0.5);
      for (const auto& a : e.axes) {
        std::vector<bool> low(a.cells);
        for (std::size_t k = 0; k < a.cells; ++k) low[k] = rng.unit() < 0.5;
        box.low.push_back(std::move(low));
      }
      e.boxes.push_back(std::move(box));
    }
    e.variance = rng.unit();
    bank.factored.push_back(std::move(e));
  }
  data::BinnedMatrix& m = c.rows;
  m.n_rows = static_cast<std::uint32_t>(n_rows);
  for (std::size_t r = 0; r < n_raw; ++r) {
    m.grids.push_back(bank.merged_grids[r]);
    m.provenance.push_back({FeatureId{static_cast<std::uint32_t>(r)}, AxisKind::numeric()});
    std::vector<std::uint8_t> col(n_rows);
    for (auto& b : col) b = static_cast<std::uint8_t>(rng.between(0, m.grids[r].n_bins - 1));
    m.columns.push_back(std::move(col));
  }
  // The target carries each effect with its own strength.
  const std::size_t n_eff = bank.tables.size() + bank.factored.size();
  std::vector<double> strength(n_eff);
  for (double& s : strength) s = rng.unit() * 2.0;
  std::vector<std::uint32_t> cells(n_raw);
  for (std::size_t i = 0; i < n_rows; ++i) {
    for (std::size_t r = 0; r < n_raw; ++r) cells[r] = m.columns[r][i];
    double target = bank.f0;
    for (std::size_t e = 0; e < n_eff; ++e) {
      const double v = e < bank.tables.size() ? *bank.tables[e].eval(cells)
                                              : *bank.factored[e - bank.tables.size()].eval(cells);
      target += strength[e] * v;
    }
    c.y.push_back(static_cast<float>(target + noise * (rng.unit() * 2.0 - 1.0)));
    c.w.push_back(0.5f + static_cast<float>(rng.unit()));
  }
  return c;
}

/// Rows p of the case go to fold p mod n_folds.
inline std::vector<PruneFold> folds_of(const BankCase& c, std::size_t n_folds) {
  std::vector<PruneFold> folds(n_folds);
  for (auto& f : folds) {
    f.rows.grids = c.rows.grids;
    f.rows.provenance = c.rows.provenance;
    f.rows.columns.assign(c.rows.columns.size(), {});
  }
  for (std::size_t i = 0; i < c.rows.n_rows; ++i) {
    PruneFold& f = folds[i % n_folds];
    for (std::size_t a = 0; a < c.rows.columns.size(); ++a) f.rows.columns[a].push_back(c.rows.columns[a][i]);
    f.y.push_back(c.y[i]);
    f.w.push_back(c.w[i]);
    ++f.rows.n_rows;
  }
  return folds;
}

}  // namespace norva::prune::testing
