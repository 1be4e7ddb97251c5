/*
 * Folds the member rows of a log-link objective into per-leaf coefficients and evaluates the
 * closed-form deviance from them. Each family hands fold_rows a per-row lambda. fold_rows
 * validates the row, then the lambda adds the row's terms into slots a[leaf] and b[leaf] and into
 * the shared constant d0. The public entry points first check that the four lists line up. They
 * then fold either in one sequential pass or in chunks on the pool, adding the chunk results in
 * order through add_chunk. closed_form_coeffs picks the family from the objective tag and wraps
 * the result in the ClosedCoeffs variant.
 */
#include "core/engine/boost/leaf/loglink_coeffs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "core/util/num_text.hpp"
#include "core/util/parallel.hpp"

namespace norva::engine::boost {
namespace {

// ">= 0" accepts both zeros and refuses NaN, the infinities and every negative value.
bool finite_non_negative(float x) { return std::isfinite(x) && x >= 0.0f; }

// The first bad row aborts the whole fold, and the error names the family, the rule it broke and
// the offending value.
NrError row_error(std::string_view name, std::string_view what, float v) {
  return NrError::invalid_input(fmt::format("{}: {}, got {}", name, what, util::num(v)));
}

// The row loop of every family, over the first n rows in member order: each
// row is checked (target, then base score, then weight), widened to f64 and
// handed to add(coeffs, leaf, y, b, 2w); the weight sum and max |b| follow.
// Gamma targets must be > 0, the others' >= 0.
template <bool kPositiveY, class C, class Add>
Result<C> fold_rows(C c, std::string_view name, std::span<const float> y, std::span<const float> w,
                    std::span<const float> base, std::span<const std::uint8_t> membership, std::size_t n, Add&& add) {
  // Membership values are u8, so every leaf index lands inside the 256-slot coefficient arrays
  // without a bounds check.
  for (std::size_t i = 0; i < n; ++i) {
    const float yi = y[i];
    if constexpr (kPositiveY) {
      if (!(std::isfinite(yi) && yi > 0.0f)) return row_error(name, "y must be finite and > 0", yi);
    } else {
      if (!finite_non_negative(yi)) return row_error(name, "y must be finite and >= 0", yi);
    }
    if (!std::isfinite(base[i])) return row_error(name, "base raw must be finite", base[i]);
    if (!finite_non_negative(w[i])) return row_error(name, "weight must be finite and >= 0", w[i]);
    const double wd = static_cast<double>(w[i]);
    // The weight is passed doubled because the unit deviances carry a factor of 2, so every
    // coefficient already includes it.
    add(c, membership[i], static_cast<double>(yi), static_cast<double>(base[i]), wd + wd);
    c.weight_sum += wd;
    // The largest |base| lets the closed-form refinement tell whether base scores plus leaf values
    // could reach the score clamp.
    c.max_abs_base = std::fmax(c.max_abs_base, std::fabs(base[i]));
  }
  return c;
}

Result<PoissonLeafCoeffs> poisson_fold(std::span<const float> y, std::span<const float> w,
                                       std::span<const float> base, std::span<const std::uint8_t> membership,
                                       std::size_t n) {
  PoissonLeafCoeffs c;
  c.k = 1.0;
  return fold_rows<false>(c, "poisson", y, w, base, membership, n,
                          [](PoissonLeafCoeffs& acc, std::uint8_t l, double yd, double b, double w2) {
                            // For Poisson, 2w·(y ln y − y(b+v) − y + e^(b+v)) splits into A =
                            // 2w·e^b on e^v and B = 2w·y on −v, with the rest in d0. Example: w=1,
                            // y=2, b=0 adds 2 to A, 4 to B and 2(2 ln 2 − 2) ≈ −1.23 to d0.
                            const double t = yd > 0.0 ? yd * std::log(yd) : 0.0;  // 0·ln 0 taken as 0
                            acc.a[l] += w2 * std::exp(b);
                            acc.b[l] += w2 * yd;
                            acc.d0 += w2 * (t - b * yd - yd);
                          });
}

Result<PoissonLeafCoeffs> gamma_fold(std::span<const float> y, std::span<const float> w, std::span<const float> base,
                                     std::span<const std::uint8_t> membership) {
  PoissonLeafCoeffs c;
  c.k = -1.0;
  return fold_rows<true>(c, "gamma", y, w, base, membership, y.size(),
                         [](PoissonLeafCoeffs& acc, std::uint8_t l, double yd, double b, double w2) {
                           // For Gamma with μ = e^(b+v), 2w·(y/μ − 1 − ln(y/μ)) gives A =
                           // 2w·y·e^(−b) on e^(−v). The +2w·v term enters as B = −2w against −v.
                           // The ln y term is why targets must be strictly positive.
                           acc.a[l] += w2 * yd * std::exp(-b);
                           acc.b[l] += -w2;
                           acc.d0 += w2 * (b - std::log(yd) - 1.0);
                         });
}

Result<TweedieLeafCoeffs> tweedie_fold(std::span<const float> y, std::span<const float> w, std::span<const float> base,
                                       std::span<const std::uint8_t> membership, float rho) {
  TweedieLeafCoeffs c;
  c.p1 = 1.0 - static_cast<double>(rho);
  c.p2 = 2.0 - static_cast<double>(rho);
  return fold_rows<false>(c, "tweedie", y, w, base, membership, y.size(),
                          [](TweedieLeafCoeffs& acc, std::uint8_t l, double yd, double b, double w2) {
                            // For Tweedie, 2w·(y^(2−ρ)/(p1·p2) − y·μ^p1/p1 + μ^p2/p2) with μ =
                            // e^(b+v) puts A on e^(p1·v) and B on e^(p2·v), and the y-only term
                            // goes to d0. A zero target skips the d0 term rather than taking the
                            // log of 0.
                            acc.a[l] += -(w2 * yd * std::exp(acc.p1 * b)) / acc.p1;
                            acc.b[l] += (w2 * std::exp(acc.p2 * b)) / acc.p2;
                            if (yd > 0.0) acc.d0 += w2 * std::exp(acc.p2 * std::log(yd)) / (acc.p1 * acc.p2);
                          });
}

bool equal_lengths(std::span<const float> y, std::span<const float> w, std::span<const float> base,
                   std::span<const std::uint8_t> membership) {
  return y.size() == w.size() && y.size() == base.size() && y.size() == membership.size();
}

// Adds one chunk's sums into the accumulator (chunks are added in chunk order).
template <class C>
void add_chunk(C& acc, const C& part) {
  // Sums are added slot by slot over all 256 leaves, including slots no row used.
  for (std::size_t l = 0; l < acc.a.size(); ++l) {
    acc.a[l] += part.a[l];
    acc.b[l] += part.b[l];
  }
  acc.d0 += part.d0;
  acc.weight_sum += part.weight_sum;
  acc.max_abs_base = std::fmax(acc.max_abs_base, part.max_abs_base);
}

// The fold over 8192-row chunks on the pool, combined left to right from zero.
template <class C, class Fold>
Result<C> chunked_fold(std::size_t n, C acc, Fold&& fold) {
  NR_ASSIGN_OR_RETURN(const std::vector<C> parts,
                      util::map_row_chunks(n, 0, [&](std::size_t begin, std::size_t end) { return fold(begin, end); }));
  for (const C& part : parts) add_chunk(acc, part);
  return acc;
}

}  // namespace

// Evaluates D(v) for a candidate leaf vector; slots from n_leaves on are not summed even if rows
// were folded into them. Example: n_leaves=2 and leaves={0.5} give slot 0 A_0·e^(0.5k) − 0.5·B_0,
// while slot 1 uses v=0 and adds A_1.
double PoissonLeafCoeffs::deviance(std::span<const float> leaves, std::size_t n_leaves) const {
  double total = d0;
  for (std::size_t l = 0; l < n_leaves && l < a.size(); ++l) {
    const double v = l < leaves.size() ? static_cast<double>(leaves[l]) : 0.0;
    total += a[l] * std::exp(k * v) - b[l] * v;
  }
  return total;
}

// This is the same walk for the two-exponential form, where a slot at v = 0 contributes A_l + B_l.
double TweedieLeafCoeffs::deviance(std::span<const float> leaves, std::size_t n_leaves) const {
  double total = d0;
  for (std::size_t l = 0; l < n_leaves && l < a.size(); ++l) {
    const double v = l < leaves.size() ? static_cast<double>(leaves[l]) : 0.0;
    total += a[l] * std::exp(p1 * v) + b[l] * std::exp(p2 * v);
  }
  return total;
}

Result<PoissonLeafCoeffs> poisson_leaf_coeffs_serial(std::span<const float> y, std::span<const float> w,
                                                     std::span<const float> base,
                                                     std::span<const std::uint8_t> membership) {
  // Unlike the Gamma and Tweedie folds, unequal lengths are not an error here; the fold stops at
  // the shortest list.
  return poisson_fold(y, w, base, membership, std::min({y.size(), w.size(), base.size(), membership.size()}));
}

Result<PoissonLeafCoeffs> gamma_leaf_coeffs_serial(std::span<const float> y, std::span<const float> w,
                                                   std::span<const float> base,
                                                   std::span<const std::uint8_t> membership) {
  if (!equal_lengths(y, w, base, membership)) return NrError::internal("gamma closed-form coeff length mismatch");
  return gamma_fold(y, w, base, membership);
}

Result<TweedieLeafCoeffs> tweedie_leaf_coeffs_serial(std::span<const float> y, std::span<const float> w,
                                                     std::span<const float> base,
                                                     std::span<const std::uint8_t> membership, float rho) {
  if (!equal_lengths(y, w, base, membership)) return NrError::internal("tweedie closed-form coeff length mismatch");
  return tweedie_fold(y, w, base, membership, rho);
}

Result<PoissonLeafCoeffs> chunked_leaf_coeffs(loss::LossId loss, std::span<const float> y, std::span<const float> w,
                                              std::span<const float> base,
                                              std::span<const std::uint8_t> membership) {
  if (!equal_lengths(y, w, base, membership)) return NrError::internal("closed-form coeff length mismatch");
  // Any loss other than Gamma takes the Poisson fold, and closed_form_coeffs routes only Poisson
  // and Gamma here.
  const bool gamma = loss == loss::LossId::Gamma;
  auto fold = [&](std::size_t begin, std::size_t end) {
    const std::size_t len = end - begin;
    const auto ys = y.subspan(begin, len);
    const auto ws = w.subspan(begin, len);
    const auto bs = base.subspan(begin, len);
    const auto ms = membership.subspan(begin, len);
    return gamma ? gamma_leaf_coeffs_serial(ys, ws, bs, ms) : poisson_leaf_coeffs_serial(ys, ws, bs, ms);
  };
  const std::size_t n = y.size();
  // Below the row threshold, one sequential pass is returned directly, so small inputs never touch
  // the pool and sum strictly in row order.
  if (n < kClosedFormParallelRows) return fold(0, n);
  // The chunked path starts from a zero accumulator that already carries k, because add_chunk sums
  // a, b, d0 and weight_sum but never copies k from the parts.
  PoissonLeafCoeffs acc;
  acc.k = gamma ? -1.0 : 1.0;
  return chunked_fold(n, acc, fold);
}

Result<TweedieLeafCoeffs> tweedie_leaf_coeffs(std::span<const float> y, std::span<const float> w,
                                              std::span<const float> base, std::span<const std::uint8_t> membership,
                                              float rho) {
  auto fold = [&](std::size_t begin, std::size_t end) {
    const std::size_t len = end - begin;
    return tweedie_leaf_coeffs_serial(y.subspan(begin, len), w.subspan(begin, len), base.subspan(begin, len),
                                      membership.subspan(begin, len), rho);
  };
  // The lengths are checked before any subspan is taken, so mismatched lists never reach the chunk
  // fold.
  if (!equal_lengths(y, w, base, membership)) return NrError::internal("tweedie closed-form coeff length mismatch");
  const std::size_t n = y.size();
  if (n < kClosedFormParallelRows) return fold(0, n);
  // The exponents are set on the accumulator because add_chunk does not carry p1 and p2 over from
  // the parts.
  TweedieLeafCoeffs acc;
  acc.p1 = 1.0 - static_cast<double>(rho);
  acc.p2 = 2.0 - static_cast<double>(rho);
  return chunked_fold(n, acc, fold);
}

Result<ClosedCoeffs> closed_form_coeffs(const loss::ObjectiveTag& tag, std::span<const float> y,
                                        std::span<const float> w, std::span<const float> base,
                                        std::span<const std::uint8_t> membership) {
  switch (tag.loss) {
    case loss::LossId::Poisson:
    case loss::LossId::Gamma: {
      NR_ASSIGN_OR_RETURN(PoissonLeafCoeffs c, chunked_leaf_coeffs(tag.loss, y, w, base, membership));
      return ClosedCoeffs(std::move(c));
    }
    case loss::LossId::Tweedie: {
      // A Tweedie tag without its power is an internal error; no default ρ is assumed.
      if (!tag.tweedie_rho) return NrError::internal("tweedie closed refine reached without rho");
      NR_ASSIGN_OR_RETURN(TweedieLeafCoeffs c, tweedie_leaf_coeffs(y, w, base, membership, *tag.tweedie_rho));
      return ClosedCoeffs(std::move(c));
    }
    default:
      // No other loss has a closed form here.
      return NrError::internal("closed-form coefficients requested for a loss without a log link");
  }
}

}  // namespace norva::engine::boost
