#include "core/monotone/repair_rows.hpp"

#include <algorithm>
#include <cmath>

#include "core/loss/row_kernels.hpp"
#include "core/prune/row_inputs.hpp"
#include "core/util/float.hpp"
#include "core/util/row_checks.hpp"

namespace norva::monotone {

Status check_repair_rows(std::uint64_t n_rows, std::span<const double> h, std::span<const float> y,
                         std::span<const float> weight, std::optional<std::span<const float>> offsets) {
  NR_TRY(prune::check_row_length("h", h.size(), n_rows));
  NR_TRY(prune::check_row_lengths(n_rows, y, weight, offsets));
  return util::check_each_row(h, "h", "finite and >= 0", util::finite_nonneg<double>);
}

Status check_reanchor_rows(std::span<const float> y, std::span<const float> weight, const loss::Loss& loss) {
  const std::size_t n = std::min(y.size(), weight.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(y[i])) return loss::detail::not_finite("reanchor", "y", i, y[i]);
    if (!loss::detail::weight_ok(weight[i])) return loss::detail::bad_weight("reanchor", i, weight[i]);
  }
  // A target outside the loss's domain (a negative count, a Gamma zero, a
  // logistic 2) is finite, so it would shift the intercept without a word.
  // The finite pass above keeps its texts; this one only meets the domain.
  return prune::check_row_values(loss, y.first(n), weight.first(n), std::nullopt, std::nullopt);
}

}  // namespace norva::monotone
