/*
 * Computes per-round leaf inputs. round_lambda scales the L2 penalty by the training rows' mean
 * hessian when scale_invariant is set. reweighted_gh_into multiplies sampled rows' g and h by
 * their weights, copying gh first unless out is gh itself. reweighted_gh does the same into fresh
 * storage.
 */
#include "core/engine/boost/round_settings.hpp"

#include <new>
#include <stdexcept>

namespace norva::engine::boost {

Result<double> round_lambda(bool scale_invariant, std::span<const float> h, std::span<const std::uint32_t> train_rows,
                            double lambda) {
  if (!scale_invariant || train_rows.empty()) return lambda;
  double sum = 0.0;
  for (const std::uint32_t r : train_rows) {
    if (r >= h.size()) return NrError::internal("round_lambda: row escaped gh.h");
    sum += static_cast<double>(h[r]);
  }
  // With lambda 1 and hessians 0.25, 0.25 and 0.5, the sum is 1.0 and the result is 1/3.
  return lambda * sum / static_cast<double>(train_rows.size());
}

Status reweighted_gh_into(const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                          std::span<const double> weights, loss::GradHess& out) {
  // Weights pair with rows by position.
  if (weights.size() != rows.size()) return NrError::internal("MVS reweight length does not match sampled rows");
  // Reweighting in place (out is gh) needs no copy.
  if (&out != &gh) {
    // Allocation failures become an error instead of an exception.
    try {
      out.g.assign(gh.g.begin(), gh.g.end());
      out.h.assign(gh.h.begin(), gh.h.end());
    } catch (const std::bad_alloc&) {
      return NrError::internal("MVS reweight allocation failed");
    } catch (const std::length_error&) {
      return NrError::internal("MVS reweight allocation failed");
    }
  }
  // Unlisted rows keep the copied values; a row listed twice is multiplied by both weights.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t r = rows[i];
    const double w = weights[i];
    if (r >= out.g.size()) return NrError::internal("MVS reweight row escaped gradient");
    if (r >= out.h.size()) return NrError::internal("MVS reweight row escaped hessian");
    // Multiplied in f64 and rounded to f32, so g 0.5 with weight 3 becomes 1.5.
    out.g[r] = static_cast<float>(static_cast<double>(out.g[r]) * w);
    out.h[r] = static_cast<float>(static_cast<double>(out.h[r]) * w);
  }
  return {};
}

Result<loss::GradHess> reweighted_gh(const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                                     std::span<const double> weights) {
  loss::GradHess out;
  NR_TRY(reweighted_gh_into(gh, rows, weights, out));
  return out;
}

}  // namespace norva::engine::boost
