#pragma once
// The deviance of each objective as a row rule plus a summation layout, for
// callers that evaluate the deviance of many raw-score lists over the same
// rows (the pruning walk) and want to fuse making the raw scores with the sum.
//
// Loss::deviance adds each row's term in one of two layouts:
//
//   chunked (logistic, Poisson, Gamma, Tweedie):
//     rows ──8192──┬──8192──┬── ... ─┬─ rest        chunk sum: terms in row order from 0.0
//                  c_0      c_1       c_last        total: ((0.0 + c_0) + c_1) + ...
//   whole (squared error):
//     total = 0.5 × (terms of all rows in row order from 0.0)
//
// A caller that computes rule.unit_deviance(y, raw, w) per row and adds the
// terms in the same layout, then applies Rule::finish, gets Loss::deviance's
// total bit for bit. The row checks (finite inputs, the target's domain,
// weights), the weight total and the f32 range are the caller's to test; on
// any doubt it should ask Loss::deviance, which names the failing row.

#include <cstddef>
#include <type_traits>

#include "core/error/error.hpp"
#include "core/loss/log_link.hpp"
#include "core/loss/logistic.hpp"
#include "core/loss/loss.hpp"
#include "core/util/parallel.hpp"

namespace norva::loss {

/// The deviance row rule of squared error: w·(r - y)², halved at the end.
struct SquaredErrorDevianceRule {
  static constexpr bool kChunked = false;

  static bool in_domain(float) { return true; }
  static double unit_deviance(float y, float r, float w) {
    const double d = static_cast<double>(r) - static_cast<double>(y);
    const double wd = static_cast<double>(w);
    return (wd * d) * d;
  }
  static double finish(double sum) { return 0.5 * sum; }
};

/// A kernel-backed objective's row rule with its chunked layout.
template <class Rule>
struct ChunkedDevianceRule : Rule {
  static constexpr bool kChunked = true;
  explicit ChunkedDevianceRule(Rule rule) : Rule(rule) {}
  static double finish(double sum) { return sum; }
};

/// Rows per chunk of the chunked layout.
inline constexpr std::size_t kDevianceChunkRows = util::kChunkRows;

/// Calls f with the deviance rule of `loss` (one dispatch per call, none per
/// row). f must return a type constructible from an NrError.
template <class F>
auto with_deviance_rule(const Loss& loss, F&& f) -> std::invoke_result_t<F&, const SquaredErrorDevianceRule&> {
  const ObjectiveTag tag = loss.objective_tag();
  switch (tag.loss) {
    case LossId::SquaredError: return f(SquaredErrorDevianceRule{});
    case LossId::Logistic: return f(ChunkedDevianceRule<LogisticRule>(LogisticRule{}));
    case LossId::Poisson: return f(ChunkedDevianceRule<PoissonRule>(PoissonRule{}));
    case LossId::Gamma: return f(ChunkedDevianceRule<GammaRule>(GammaRule{}));
    case LossId::Tweedie:
      if (tag.tweedie_rho) return f(ChunkedDevianceRule<TweedieRule>(TweedieRule(*tag.tweedie_rho)));
      break;
    case LossId::Softmax: break;
  }
  return NrError::internal("deviance rule requested for an objective without one");
}

}  // namespace norva::loss
