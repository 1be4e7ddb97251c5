#pragma once
// Seeded random table models for the table tests, with a naive per-row
// scorer that follows the plain definitions:
//
//   raw 0 .. n_numeric-1   numeric, model borders 1, 2, .., merged borders a
//                          random subset of them
//   raw n_numeric          (with_joint) categorical on two channels: the
//                          x/y/z encoders of the merged-grid fixture, 4 joint cells
//
// Tables of order 1 to 3 (some banded, some sparse) and factored effects of
// order 3 to 4 are drawn over those features; every model passes validation.

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "core/cat/joint_axis.hpp"
#include "core/cat/queries.hpp"
#include "core/table_model/table_model.hpp"
#include "tests/cpp/explain/merged_fixtures.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::table_model::testing {

using explain::AxisId;
using explain::EffectTable;
using explain::FactoredBox;
using explain::FactoredEffect;
using explain::FeatureSet;
using explain::TableBank;
using explain::Tensor;
using test_support::TestRng;

struct FixtureOptions {
  std::uint64_t seed = 1;
  std::size_t n_numeric = 4;
  bool with_joint = true;
  bool single_channel = false;  // the categorical feature keeps channel 0 alone, a plain axis
  std::size_t n_rows = 500;
  std::size_t order1 = 3;
  std::size_t order2 = 3;
  std::size_t order3 = 1;
  std::size_t n_factored = 2;
  std::size_t boxes = 5;
  bool banded = true;  // band one axis of the first order-2 table
  bool sparse = true;  // store the first order-2 table sparse
};

/// Plain axes carry their merged borders; the joint axis its two channels.
inline AxisId axis_for(const TableBank& bank, std::uint32_t raw, bool joint) {
  AxisId a;
  a.raw = raw;
  const data::BorderGrid& g = bank.merged_grids[raw];
  if (joint) {
    a.cells = g.n_bins;
    a.joint_channels = std::vector<TsEncodingId>{TsEncodingId{0}, TsEncodingId{1}};
  } else {
    a.borders = g.borders;
    a.cells = static_cast<std::uint32_t>(g.borders.size() + 2);
  }
  return a;
}

inline Tensor random_dense(TestRng& rng, const std::vector<std::size_t>& shape, double lo, double hi) {
  std::size_t n = 1;
  for (auto e : shape) n *= e;
  std::vector<double> v(n);
  for (double& x : v) x = lo + (hi - lo) * rng.unit();
  return *Tensor::from_vec(shape, std::move(v));
}

inline Tensor to_sparse(const Tensor& dense) {
  Tensor::Sparse entries;
  const std::vector<double>& v = *dense.dense();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != 0.0) entries.push_back({i, v[i]});
  }
  return Tensor::from_parts({dense.extents().begin(), dense.extents().end()}, std::move(entries));
}

/// Random pick of `order` distinct raw ids, ascending.
inline std::vector<std::uint32_t> pick_raws(TestRng& rng, std::size_t n_raw, std::size_t order) {
  std::vector<std::uint32_t> all(n_raw);
  for (std::size_t i = 0; i < n_raw; ++i) all[i] = static_cast<std::uint32_t>(i);
  for (std::size_t i = 0; i < order; ++i) std::swap(all[i], all[i + rng.between(0, n_raw - 1 - i)]);
  std::vector<std::uint32_t> out(all.begin(), all.begin() + order);
  std::sort(out.begin(), out.end());
  return out;
}

inline FeatureSet feature_set(const std::vector<std::uint32_t>& raws) {
  std::vector<FeatureId> ids;
  for (auto r : raws) ids.push_back(FeatureId{r});
  return FeatureSet(std::span<const FeatureId>(ids));
}

struct Fixture {
  TableModel model;
  data::BinnedMatrix matrix;
};

inline Fixture random_fixture(const FixtureOptions& o) {
  TestRng rng(o.seed);
  Fixture f;
  TableModel& m = f.model;
  TableBank& bank = m.bank;
  const std::size_t n_raw = o.n_numeric + (o.with_joint ? 1 : 0);
  for (std::size_t r = 0; r < o.n_numeric; ++r) {
    const std::size_t nb = rng.between(1, 7);
    std::vector<float> borders;
    for (std::size_t k = 0; k < nb; ++k) borders.push_back(static_cast<float>(k + 1));
    std::vector<float> merged;
    for (float b : borders) {
      if (rng.unit() < 0.6) merged.push_back(b);
    }
    m.grids.push_back(explain::testing::grid(borders));
    m.provenance.push_back({FeatureId{static_cast<std::uint32_t>(r)}, AxisKind::numeric()});
    bank.merged_grids.push_back(explain::testing::grid(merged));
  }
  if (o.with_joint) {
    const engine::Model cat_model = explain::testing::small_model();
    const auto joint_raw = static_cast<std::uint32_t>(o.n_numeric);
    const std::size_t n_channels = o.single_channel ? 1 : 2;
    for (std::size_t a = 2; a < 2 + n_channels; ++a) {
      m.grids.push_back(cat_model.grids[a]);
      m.provenance.push_back({FeatureId{joint_raw}, cat_model.provenance[a].kind});
    }
    for (std::size_t c = 0; c < n_channels; ++c) {
      cat::CatEncoder e = cat_model.schema.cat_encoders.encoders[c];
      e.raw = FeatureId{joint_raw};
      m.schema.cat_encoders.encoders.push_back(e);
    }
    if (o.single_channel) {
      bank.merged_grids.push_back(cat_model.grids[2]);
    } else {
      data::BorderGrid placeholder;
      placeholder.n_bins = 4;
      bank.merged_grids.push_back(placeholder);
    }
  }
  for (const AxisProvenance& p : m.provenance) {
    m.schema.feature_names.push_back("f" + std::to_string(m.schema.feature_names.size()));
    m.schema.feature_kinds.push_back(p.kind);
  }
  bank.f0 = 0.125 + rng.unit();
  auto is_joint = [&](std::uint32_t raw) { return o.with_joint && !o.single_channel && raw == o.n_numeric; };

  auto add_table = [&](std::size_t order, bool banded, bool sparse) {
    EffectTable t;
    const std::vector<std::uint32_t> raws = pick_raws(rng, n_raw, order);
    t.u = feature_set(raws);
    std::vector<std::size_t> shape;
    for (auto r : raws) {
      AxisId a = axis_for(bank, r, is_joint(r));
      if (banded && shape.empty() && !a.joint_channels && a.cells >= 3) {
        // Missing cell alone, then the interval cells in two runs.
        std::vector<std::uint32_t> band(a.cells);
        band[0] = 0;
        for (std::size_t c = 1; c < a.cells; ++c) band[c] = c <= a.cells / 2 ? 1 : 2;
        a.band_of = band;
        a.cells = 3;
      }
      shape.push_back(a.cells);
      t.axes.push_back(std::move(a));
    }
    t.values = random_dense(rng, shape, -1.0, 1.0);
    t.support = random_dense(rng, shape, 0.0, 10.0);
    if (sparse) {
      // Zero some cells so that the sparse form leaves them out.
      std::vector<double>& v = *t.values.dense_mut();
      for (std::size_t i = 0; i < v.size(); i += 2) v[i] = 0.0;
      t.values = to_sparse(t.values);
    }
    t.variance = rng.unit();
    bank.tables.push_back(std::move(t));
  };
  for (std::size_t i = 0; i < o.order1; ++i) add_table(1, false, false);
  for (std::size_t i = 0; i < o.order2; ++i) add_table(2, o.banded && i == 0, o.sparse && i == 0);
  for (std::size_t i = 0; i < o.order3 && n_raw >= 3; ++i) add_table(3, false, false);
  for (std::size_t i = 0; i < o.n_factored && n_raw >= 3; ++i) {
    FactoredEffect fe;
    const std::size_t order = std::min<std::size_t>(n_raw, 3 + i % 2);
    const std::vector<std::uint32_t> raws = pick_raws(rng, n_raw, order);
    fe.u = feature_set(raws);
    for (auto r : raws) {
      fe.axes.push_back(axis_for(bank, r, is_joint(r)));
      std::vector<double> w(fe.axes.back().cells);
      for (double& x : w) x = 0.1 + rng.unit();
      fe.per_axis_w.push_back(std::move(w));
    }
    for (std::size_t b = 0; b < o.boxes; ++b) {
      FactoredBox box;
      for (std::size_t c = 0; c < (std::size_t{1} << order); ++c) box.p.push_back(rng.unit() - 0.5);
      for (const AxisId& a : fe.axes) {
        std::vector<bool> low(a.cells);
        for (std::size_t c = 0; c < a.cells; ++c) low[c] = rng.unit() < 0.5;
        box.low.push_back(std::move(low));
      }
      fe.boxes.push_back(std::move(box));
    }
    fe.variance = fe.compute_variance();
    bank.factored.push_back(std::move(fe));
  }

  // Rows: random bins on numeric axes; a seen channel tuple (or all
  // missing) on the joint feature.
  data::BinnedMatrix& x = f.matrix;
  x.grids = m.grids;
  x.provenance = m.provenance;
  x.n_rows = static_cast<std::uint32_t>(o.n_rows);
  x.columns.assign(m.grids.size(), std::vector<std::uint8_t>(o.n_rows, 0));
  const std::vector<std::vector<std::uint8_t>> tuples = {{0, 0}, {1, 1}, {2, 1}, {2, 2}};
  for (std::size_t r = 0; r < o.n_rows; ++r) {
    for (std::size_t a = 0; a < o.n_numeric; ++a) {
      x.columns[a][r] = static_cast<std::uint8_t>(rng.between(0, m.grids[a].n_bins - 1));
    }
    if (o.with_joint) {
      const auto& t = tuples[rng.between(0, 3)];
      x.columns[o.n_numeric][r] = t[0];
      if (!o.single_channel) x.columns[o.n_numeric + 1][r] = t[1];
    }
  }
  return f;
}

// ---- naive oracle ------------------------------------------------------------

/// Merged cell of every raw feature for one row, from the plain definitions:
/// a model bin b >= 2 holds values above model border b-2, so its merged cell
/// is 1 + the merged borders at or below that border.
inline std::vector<std::uint32_t> naive_cells(const TableModel& m, const data::BinnedMatrix& x, std::size_t row) {
  const std::size_t R = m.bank.merged_grids.size();
  std::vector<std::uint32_t> cells(R, 0);
  for (std::size_t r = 0; r < R; ++r) {
    const std::vector<std::size_t> axes = data::axes_for_raw(m.provenance, FeatureId{static_cast<std::uint32_t>(r)});
    if (axes.size() >= 2) {
      const cat::JointCatAxis joint =
          *cat::JointCatAxis::build(FeatureId{static_cast<std::uint32_t>(r)},
                                    cat::channel_axes_for_raw(m.provenance, FeatureId{static_cast<std::uint32_t>(r)}),
                                    m.grids, m.schema.cat_encoders.encoders);
      std::vector<std::uint8_t> bins;
      for (const auto& ch : joint.channels) bins.push_back(x.columns[ch.axis][row]);
      cells[r] = *joint.cell_for_channel_bins(bins);
      continue;
    }
    const std::uint8_t b = x.columns[axes[0]][row];
    if (b == 0) continue;
    std::uint32_t cell = 1;
    if (b >= 2) {
      const float lower = m.grids[axes[0]].borders[b - 2];
      for (float mb : m.bank.merged_grids[r].borders) cell += mb <= lower ? 1 : 0;
    }
    cells[r] = cell;
  }
  return cells;
}

inline double naive_table(const EffectTable& t, const std::vector<std::uint32_t>& cells) {
  std::vector<std::size_t> coords;
  for (const AxisId& a : t.axes) {
    std::uint32_t c = cells[a.raw];
    if (a.band_of) c = (*a.band_of)[c];
    coords.push_back(c);
  }
  return *t.values.at(coords);
}

inline double naive_factored(const FactoredEffect& f, const std::vector<std::uint32_t>& cells) {
  double sum = 0.0;
  for (const FactoredBox& box : f.boxes) {
    std::size_t corner = 0;
    for (std::size_t j = 0; j < f.axes.size(); ++j) corner += box.low[j][cells[f.axes[j].raw]] ? (1u << j) : 0u;
    sum += box.p[corner];
  }
  return sum;
}

/// f0, then the tables, then the factored effects, in bank order.
inline double naive_score(const TableBank& bank, const std::vector<std::uint32_t>& cells) {
  double acc = bank.f0;
  for (const EffectTable& t : bank.tables) acc += naive_table(t, cells);
  for (const FactoredEffect& f : bank.factored) acc += naive_factored(f, cells);
  return acc;
}

}  // namespace norva::table_model::testing

namespace norva::table_model::testing {

/// A small hand-built model:
///
///   raw 0  axis 0  model borders [1, 2, 3], merged [2]      3 merged cells
///   raw 1  axis 1  model borders [10],      merged [10]     3 merged cells
///   raw 2  axes 2, 3  two channels, joint placeholder        4 joint cells
///
///   table 0  {0}     values [0.5, 1, 2]
///   table 1  {0, 1}  values 3 × 3, cell (i, j) = 0.1 i + 0.01 j
///   table 2  {1, 2}  values 3 × 4, cell (i, j) = -(i + 10 j)
///   factored 0 {0, 1, 2}: one box, low on cells 1 of raw 0, 0 and 1 of raw 1,
///              2 and 3 of raw 2; corner k worth 1000 k
inline TableModel hand_model() {
  TableModel m;
  const engine::Model cat_model = explain::testing::small_model();
  m.grids = {explain::testing::grid({1.0f, 2.0f, 3.0f}), explain::testing::grid({10.0f}), cat_model.grids[2],
             cat_model.grids[3]};
  m.provenance = {{FeatureId{0}, AxisKind::numeric()},
                  {FeatureId{1}, AxisKind::numeric()},
                  {FeatureId{2}, AxisKind::categorical(TsEncodingId{0})},
                  {FeatureId{2}, AxisKind::categorical(TsEncodingId{1})}};
  m.schema.cat_encoders = cat_model.schema.cat_encoders;
  for (const AxisProvenance& p : m.provenance) {
    m.schema.feature_names.push_back("f" + std::to_string(m.schema.feature_names.size()));
    m.schema.feature_kinds.push_back(p.kind);
  }
  TableBank& bank = m.bank;
  data::BorderGrid placeholder;
  placeholder.n_bins = 4;
  bank.merged_grids = {explain::testing::grid({2.0f}), explain::testing::grid({10.0f}), placeholder};
  bank.f0 = 0.25;

  EffectTable t0;
  t0.u = feature_set({0});
  t0.axes = {axis_for(bank, 0, false)};
  t0.values = *Tensor::from_vec(std::vector<std::size_t>{3}, {0.5, 1.0, 2.0});
  t0.support = *Tensor::from_vec(std::vector<std::size_t>{3}, {1.0, 2.0, 3.0});
  t0.variance = 0.5;

  EffectTable t1;
  t1.u = feature_set({0, 1});
  t1.axes = {axis_for(bank, 0, false), axis_for(bank, 1, false)};
  std::vector<double> v1;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) v1.push_back(0.1 * i + 0.01 * j);
  }
  t1.values = *Tensor::from_vec(std::vector<std::size_t>{3, 3}, v1);
  t1.support = *Tensor::try_zeros(std::vector<std::size_t>{3, 3});
  t1.variance = 0.25;

  EffectTable t2;
  t2.u = feature_set({1, 2});
  t2.axes = {axis_for(bank, 1, false), axis_for(bank, 2, true)};
  std::vector<double> v2;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) v2.push_back(-(i + 10.0 * j));
  }
  t2.values = *Tensor::from_vec(std::vector<std::size_t>{3, 4}, v2);
  t2.support = *Tensor::try_zeros(std::vector<std::size_t>{3, 4});
  t2.variance = 0.125;
  bank.tables = {t0, t1, t2};

  FactoredEffect f;
  f.u = feature_set({0, 1, 2});
  f.axes = {axis_for(bank, 0, false), axis_for(bank, 1, false), axis_for(bank, 2, true)};
  f.per_axis_w = {{1.0, 1.0, 1.0}, {1.0, 1.0, 1.0}, {1.0, 1.0, 1.0, 1.0}};
  FactoredBox box;
  for (int k = 0; k < 8; ++k) box.p.push_back(1000.0 * k);
  box.low = {{false, true, false}, {true, true, false}, {false, false, true, true}};
  f.boxes = {box};
  f.variance = f.compute_variance();
  bank.factored = {f};
  return m;
}

/// A matrix over the hand model's grids with the given rows of bins
/// (one u8 per binned axis).
inline data::BinnedMatrix hand_matrix(const TableModel& m, const std::vector<std::vector<std::uint8_t>>& rows) {
  data::BinnedMatrix x;
  x.grids = m.grids;
  x.provenance = m.provenance;
  x.n_rows = static_cast<std::uint32_t>(rows.size());
  x.columns.assign(m.grids.size(), {});
  for (const auto& row : rows) {
    for (std::size_t a = 0; a < row.size(); ++a) x.columns[a].push_back(row[a]);
  }
  return x;
}

}  // namespace norva::table_model::testing
