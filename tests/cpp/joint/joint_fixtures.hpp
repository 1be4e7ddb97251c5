#pragma once
// Small banks of order-1 and order-2 tables over plain numeric axes, with
// random values and supports, for the joint re-projection tests.

#include <cstdint>
#include <random>
#include <vector>

#include "core/explain/table_bank.hpp"

namespace norva::joint::testing {

inline explain::AxisId plain_axis(std::uint32_t raw, std::uint32_t cells) {
  explain::AxisId a;
  a.raw = raw;
  for (std::uint32_t k = 0; k + 2 < cells; ++k) a.borders.push_back(static_cast<float>(k) + 0.5f);
  a.cells = cells;
  return a;
}

/// A dense table over the given axes; values and supports drawn from `rng`
/// (supports in [0, 3), a few exactly 0).
inline explain::EffectTable random_table(std::vector<explain::AxisId> axes, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> value(-1.0, 1.0), mass(0.0, 3.0);
  explain::EffectTable t;
  std::vector<FeatureId> ids;
  std::vector<std::size_t> shape;
  std::size_t n = 1;
  for (const explain::AxisId& a : axes) {
    ids.push_back(FeatureId{a.raw});
    shape.push_back(a.cells);
    n *= a.cells;
  }
  t.u = explain::FeatureSet(ids);
  t.axes = std::move(axes);
  std::vector<double> v(n), s(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = value(rng);
    s[i] = rng() % 7 == 0 ? 0.0 : mass(rng);
  }
  t.values = *explain::Tensor::from_vec(shape, std::move(v));
  t.support = *explain::Tensor::from_vec(shape, std::move(s));
  t.variance = 1.0;
  return t;
}

/// Merged grids matching `cells` (one per raw feature).
inline std::vector<data::BorderGrid> grids_for(const std::vector<std::uint32_t>& cells) {
  std::vector<data::BorderGrid> out;
  for (std::uint32_t c : cells) {
    data::BorderGrid g;
    for (std::uint32_t k = 0; k + 2 < c; ++k) g.borders.push_back(static_cast<float>(k) + 0.5f);
    g.n_bins = static_cast<std::uint16_t>(c);
    out.push_back(g);
  }
  return out;
}

/// The bank's value at one cell per raw feature: f0 + tables + factored.
inline double bank_value(const explain::TableBank& bank, const std::vector<std::uint32_t>& cells) {
  double v = bank.f0;
  for (const auto& t : bank.tables) v += *t.eval(cells);
  for (const auto& e : bank.factored) v += *e.eval(cells);
  return v;
}

}  // namespace norva::joint::testing
