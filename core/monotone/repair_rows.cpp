#include "core/monotone/repair_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/loss/row_kernels.hpp"
#include "core/prune/row_inputs.hpp"
#include "core/util/float.hpp"
#include "core/util/num_text.hpp"

namespace norva::monotone {

Status check_repair_rows(std::uint64_t n_rows, std::span<const double> h, std::span<const float> y,
                         std::span<const float> weight, std::optional<std::span<const float>> offsets) {
  NR_TRY(prune::check_row_length("h", h.size(), n_rows));
  NR_TRY(prune::check_row_lengths(n_rows, y, weight, offsets));
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (!util::finite_nonneg(h[i])) {
      return NrError::invalid_input(fmt::format("h[{}] must be finite and >= 0, got {}", i, util::num(h[i])));
    }
  }
  return {};
}

Status check_reanchor_rows(std::span<const float> y, std::span<const float> weight) {
  const std::size_t n = std::min(y.size(), weight.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(y[i])) return loss::detail::not_finite("reanchor", "y", i, y[i]);
    if (!loss::detail::weight_ok(weight[i])) return loss::detail::bad_weight("reanchor", i, weight[i]);
  }
  return {};
}

}  // namespace norva::monotone
