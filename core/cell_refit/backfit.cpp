#include "core/cell_refit/backfit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "core/util/checked.hpp"

namespace norva::cell_refit {
namespace {

Status check_len(std::string_view what, std::size_t got, std::string_view of, std::size_t want) {
  if (got == want) return {};
  return NrError::internal(fmt::format("cell-refit solve {} len {} != {} {}", what, got, of, want));
}

}  // namespace

Result<std::vector<double>> solve_ridge_backfit(const Design& design, std::span<const double> w,
                                                std::span<const double> r, std::span<const double> m,
                                                std::span<const double> lambda,
                                                std::optional<std::span<const double>> warm_start,
                                                std::size_t max_sweeps, double tol) {
  const std::size_t n = design.n_rows();
  const std::size_t p = design.n_cols();
  NR_TRY(check_len("w", w.size(), "row count", n));
  NR_TRY(check_len("r", r.size(), "row count", n));
  NR_TRY(check_len("m", m.size(), "column count", p));
  NR_TRY(check_len("lambda", lambda.size(), "column count", p));
  if (warm_start) NR_TRY(check_len("warm start", warm_start->size(), "column count", p));

  NR_ASSIGN_OR_RETURN(std::vector<double> beta, util::try_alloc<double>(p, "cell-refit coefficient"));
  if (warm_start) std::copy(warm_start->begin(), warm_start->end(), beta.begin());

  // Running residual e = r - X beta.
  NR_ASSIGN_OR_RETURN(std::vector<double> e, util::try_alloc<double>(n, "cell-refit residual"));
  if (warm_start) {
    NR_TRY(design.matvec(beta, e));
    for (std::size_t i = 0; i < n; ++i) e[i] = r[i] - e[i];
  } else {
    std::copy(r.begin(), r.end(), e.begin());
  }

  const std::vector<std::uint32_t>& widths = design.widths();
  const std::vector<std::uint32_t>& offsets = design.offsets();
  const std::vector<std::vector<std::uint16_t>>& term_cols = design.term_cols();
  const std::size_t max_width = widths.empty() ? 0 : *std::max_element(widths.begin(), widths.end());
  NR_ASSIGN_OR_RETURN(std::vector<double> acc, util::try_alloc<double>(max_width, "cell-refit sweep buffer"));
  NR_ASSIGN_OR_RETURN(std::vector<double> delta_a, util::try_alloc<double>(max_width, "cell-refit sweep buffer"));
  NR_ASSIGN_OR_RETURN(std::vector<double> delta_b, util::try_alloc<double>(max_width, "cell-refit sweep buffer"));

  if (widths.empty() || max_sweeps == 0) return beta;

  // A term's change reaches the residual lazily: the next term's pass first
  // removes it from e, then accumulates its own weighted residual sums. The
  // previous term of the first term of a sweep is the last term of the sweep
  // before; the very first pass of the solve has none.
  bool have_prev = false;
  std::size_t prev = 0;
  double* prev_delta = delta_a.data();
  double* cur_delta = delta_b.data();
  const double* wv = w.data();
  double* ev = e.data();
  double* av = acc.data();
  for (std::size_t sweep = 0; sweep < max_sweeps; ++sweep) {
    double largest = kBackfitScaleFloor;  // largest |new coefficient|
    double change = 0.0;                  // largest |change|
    for (std::size_t t = 0; t < widths.size(); ++t) {
      const std::size_t width = widths[t];
      const std::size_t off = offsets[t];
      const std::uint16_t* cols = term_cols[t].data();
      std::fill_n(av, width, 0.0);
      if (have_prev) {
        const std::uint16_t* prev_cols = term_cols[prev].data();
        for (std::size_t i = 0; i < n; ++i) {
          ev[i] -= prev_delta[prev_cols[i]];
          av[cols[i]] += ev[i] * wv[i];
        }
      } else {
        for (std::size_t i = 0; i < n; ++i) av[cols[i]] += wv[i] * ev[i];
      }
      for (std::size_t j = 0; j < width; ++j) {
        const std::size_t k = off + j;
        // m_k beta_k + A_j is the weighted sum of the partial residuals
        // (e_i + beta_k) over the column's rows; a column without mass or
        // penalty (or with a NaN one) is set to 0.
        const double den = lambda[k] + m[k];
        const double next = den > 0.0 ? (m[k] * beta[k] + av[j]) / den : 0.0;
        cur_delta[j] = next - beta[k];
        beta[k] = next;
        // fmax ignores a NaN operand, so a NaN leaves the trackers as they are.
        largest = std::fmax(largest, std::fabs(next));
        change = std::fmax(change, std::fabs(cur_delta[j]));
      }
      prev = t;
      have_prev = true;
      std::swap(prev_delta, cur_delta);
    }
    if (tol * largest >= change) break;
  }
  // The last term's change never reaches e; e is discarded.
  return beta;
}

}  // namespace norva::cell_refit
