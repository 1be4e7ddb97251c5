#pragma once
// Joint re-projection of a bank built under exposure marginals: the order-1
// and order-2 tables are re-expressed under the joint measure that their
// support tensors record, every row's score unchanged up to rounding.
//
// For each order-2 table Y over (i, j), with joint weights W and marginals
// w_i, w_j taken from the supports, solve
//
//   min  Σ_{a∈I, b∈J} W[a,b] (Y[a,b] − d − g[a] − h[b])²
//        + ridge (Σ w_i[a] g[a]² + Σ w_j[b] h[b]²)
//   s.t. Σ w_i[a] g[a] = 0,  Σ w_j[b] h[b] = 0
//
// (I, J: the cells of positive marginal weight) through its stationarity
// system
//
//          g            h          d    λ_i   λ_j
//   g  [ diag+ridge    W[a,b]     R_a   w_i    0  ]   [Σ_b W Y]
//   h  [ W[a,b]ᵀ       diag+ridge C_b    0    w_j ] = [Σ_a W Y]
//   d  [ R_a           C_b        M      0     0  ]   [Σ W Y  ]
//   λ  [ w_i, 0 ; 0, w_j constraint rows          ]   [ 0     ]
//
// then move g, h and d out of the pair table into the two main tables and
// the intercept. Pairs are processed strictly in bank order (several add
// into the same main tables and intercept, so the order fixes the rounding);
// finally every main table is centred under its own marginal.

#include <cstddef>
#include <span>
#include <vector>

#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/table_bank.hpp"

namespace norva::joint {

struct JointOptions {
  double ridge = 0.001;  // damping of the main-effect shifts, scaled by each cell's marginal weight
  double floor = 1e-6;   // share of the product of the marginals mixed into a pair's joint weights
};

/// A new bank under the Joint measure without a joint total; the input is
/// never changed.
Result<explain::TableBank> rejoint(const explain::TableBank& bank, JointOptions options);

/// Gaussian elimination with partial pivoting, then back substitution; the
/// matrix and right-hand side are overwritten. `u` names the pair in messages.
Result<std::vector<double>> solve_gaussian_elimination(std::vector<std::vector<double>> a, std::vector<double>& rhs,
                                                       const explain::FeatureSet& u);

/// Entry a × k + b of a row-major list of row length k, with overflow and
/// bounds checks.
Result<double> get_s(std::span<const double> values, std::size_t k, std::size_t a, std::size_t b);

/// Ascending indices i of [start, end) inside `mass` whose mass is > 0 (NaN
/// is not); indices past the list are skipped.
std::vector<std::size_t> positive_mass_cells(std::span<const double> mass, std::size_t start, std::size_t end);

}  // namespace norva::joint
