#pragma once
// Seeded random binned matrices, gradients and leaf maps for the histogram,
// split and growth tests.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/data/binned.hpp"
#include "core/loss/types.hpp"

namespace norva::fixture {

/// A matrix of n_rows rows with one axis per entry of `bins` (its bin count),
/// one raw feature per axis; roughly one value in ten is missing (bin 0).
inline data::BinnedMatrix random_matrix(std::uint32_t n_rows, const std::vector<std::uint16_t>& bins,
                                        std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  data::BinnedMatrix m;
  m.n_rows = n_rows;
  for (std::size_t a = 0; a < bins.size(); ++a) {
    data::BorderGrid grid;
    grid.n_bins = bins[a];
    for (int k = 0; k + 2 < bins[a]; ++k) grid.borders.push_back(static_cast<float>(k));
    std::vector<std::uint8_t> col(n_rows);
    for (auto& b : col) {
      const bool missing = rng() % 10 == 0;
      b = (missing || bins[a] < 2) ? 0 : static_cast<std::uint8_t>(1 + rng() % (bins[a] - 1));
    }
    m.columns.push_back(std::move(col));
    m.grids.push_back(std::move(grid));
    m.provenance.push_back({FeatureId{static_cast<std::uint32_t>(a)}, AxisKind::numeric()});
  }
  return m;
}

/// Gradients in (-1, 1) and hessians in (0.1, 1.1); integer-valued in
/// [-8, 8] and [1, 4] when `integral` (sums are then exact in any order).
inline loss::GradHess random_grad_hess(std::size_t n, std::uint64_t seed, bool integral = false) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  loss::GradHess gh;
  gh.g.resize(n);
  gh.h.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (integral) {
      gh.g[i] = static_cast<float>(static_cast<int>(rng() % 17) - 8);
      gh.h[i] = static_cast<float>(1 + rng() % 4);
    } else {
      gh.g[i] = u(rng);
      gh.h[i] = 0.6f + 0.5f * u(rng);
    }
  }
  return gh;
}

inline std::vector<float> random_weights(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(0.25f, 3.0f);
  std::vector<float> w(n);
  for (auto& x : w) x = u(rng);
  return w;
}

inline std::vector<std::uint8_t> random_leaf_map(std::size_t n, std::size_t n_leaves, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> m(n);
  for (auto& l : m) l = static_cast<std::uint8_t>(rng() % n_leaves);
  return m;
}

/// Scales x by a random power of two in 2^-20..2^20. Sums of such values
/// round in f64, so the order in which they are added shows in the last bits
/// (sums of same-scale f32 values are usually exact in any order).
inline float spread(float x, std::mt19937_64& rng) { return std::ldexp(x, static_cast<int>(rng() % 41) - 20); }

/// random_grad_hess with every gradient and hessian spread in scale.
inline loss::GradHess wide_grad_hess(std::size_t n, std::uint64_t seed) {
  loss::GradHess gh = random_grad_hess(n, seed);
  std::mt19937_64 rng(seed ^ 0x5eed);
  for (std::size_t i = 0; i < n; ++i) {
    gh.g[i] = spread(gh.g[i], rng);
    gh.h[i] = spread(gh.h[i], rng);
  }
  return gh;
}

/// random_weights spread in scale.
inline std::vector<float> wide_weights(std::size_t n, std::uint64_t seed) {
  std::vector<float> w = random_weights(n, seed);
  std::mt19937_64 rng(seed ^ 0x5eed);
  for (auto& x : w) x = spread(x, rng);
  return w;
}

/// Every row id in ascending order.
inline std::vector<std::uint32_t> all_rows(std::uint32_t n) {
  std::vector<std::uint32_t> r(n);
  for (std::uint32_t i = 0; i < n; ++i) r[i] = i;
  return r;
}

}  // namespace norva::fixture
