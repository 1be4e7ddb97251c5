#pragma once
// Per-leaf coefficients of the log-link deviances as functions of the leaf
// values. For a member row with base raw score b, weight w and target y in
// leaf l, the raw score is b + v_l and the row's weighted unit deviance
// separates into a few exponentials of v_l and a linear term:
//
//   Poisson, Gamma (k = +1, −1):  D(v) = d0 + Σ_l (A_l·e^(k·v_l) − B_l·v_l)
//   Tweedie (power ρ):            D(v) = d0 + Σ_l (A_l·e^((1−ρ)·v_l) + B_l·e^((2−ρ)·v_l))
//
// One pass over the member rows folds A, B and d0; afterwards the deviance of
// any leaf vector costs O(leaves). From 2^18 member rows the fold runs over
// fixed 8192-row chunks whose results are added in chunk order, so the sums
// do not depend on the pool's width.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "core/error/error.hpp"
#include "core/loss/types.hpp"

namespace norva::engine::boost {

/// Member rows from which the coefficient fold runs over parallel chunks.
inline constexpr std::size_t kClosedFormParallelRows = std::size_t{1} << 18;

/// The one-exponential form (Poisson k = 1, Gamma k = −1).
struct PoissonLeafCoeffs {
  std::array<double, 256> a{};  // coefficient of e^(k·v)
  std::array<double, 256> b{};  // coefficient of −v
  double d0 = 0.0;
  double k = 1.0;
  double weight_sum = 0.0;
  float max_abs_base = 0.0f;  // largest |b| over the member rows (NaN ignored)

  /// D(v) over leaves below n_leaves, summed in leaf order from d0; slots past
  /// `leaves` count as 0.
  double deviance(std::span<const float> leaves, std::size_t n_leaves) const;
};

/// The two-exponential Tweedie form, p1 = 1 − ρ and p2 = 2 − ρ.
struct TweedieLeafCoeffs {
  std::array<double, 256> a{};  // coefficient of e^(p1·v)
  std::array<double, 256> b{};  // coefficient of e^(p2·v)
  double d0 = 0.0;
  double weight_sum = 0.0;
  double p1 = 0.0;
  double p2 = 0.0;
  float max_abs_base = 0.0f;

  double deviance(std::span<const float> leaves, std::size_t n_leaves) const;
};

/// Either form.
using ClosedCoeffs = std::variant<PoissonLeafCoeffs, TweedieLeafCoeffs>;

/// Sequential Poisson fold over the common prefix of the four lists.
Result<PoissonLeafCoeffs> poisson_leaf_coeffs_serial(std::span<const float> y, std::span<const float> w,
                                                     std::span<const float> base,
                                                     std::span<const std::uint8_t> membership);
/// Sequential Gamma fold; the lists must be equally long.
Result<PoissonLeafCoeffs> gamma_leaf_coeffs_serial(std::span<const float> y, std::span<const float> w,
                                                   std::span<const float> base,
                                                   std::span<const std::uint8_t> membership);
/// Sequential Tweedie fold with power rho; the lists must be equally long.
Result<TweedieLeafCoeffs> tweedie_leaf_coeffs_serial(std::span<const float> y, std::span<const float> w,
                                                     std::span<const float> base,
                                                     std::span<const std::uint8_t> membership, float rho);

/// The Poisson or Gamma fold (`loss` picks which): one sequential pass below
/// 2^18 rows, chunked sums from there on. The lists must be equally long.
Result<PoissonLeafCoeffs> chunked_leaf_coeffs(loss::LossId loss, std::span<const float> y, std::span<const float> w,
                                              std::span<const float> base,
                                              std::span<const std::uint8_t> membership);
/// The Tweedie fold with the same switch to chunked sums.
Result<TweedieLeafCoeffs> tweedie_leaf_coeffs(std::span<const float> y, std::span<const float> w,
                                              std::span<const float> base, std::span<const std::uint8_t> membership,
                                              float rho);

/// The fold of the tag's objective (Poisson, Gamma or Tweedie with its power).
Result<ClosedCoeffs> closed_form_coeffs(const loss::ObjectiveTag& tag, std::span<const float> y,
                                        std::span<const float> w, std::span<const float> base,
                                        std::span<const std::uint8_t> membership);

}  // namespace norva::engine::boost
