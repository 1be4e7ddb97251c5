/*
 * Derives the per-round leaf settings. It resolves the fit spec's monotone map into one sign byte
 * per axis, scales the L2 penalty by the mean training hessian when asked, and multiplies the
 * sampled rows' gradients and hessians by their sample weights. reweighted_gh wraps
 * reweighted_gh_into with a fresh output.
 */
#include "core/engine/boost/loop/round_settings.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string_view>

#include "core/util/checked.hpp"

namespace norva::engine::boost {
namespace {

// The axis index of a key "f<digits>" or "f+<digits>" whose value fits 64 bits.
std::optional<std::uint64_t> axis_of_key(std::string_view key) {
  // Examples: "f12" and "f+12" give 12. "f", "f+", "f-1", "f3x" and "g3" all give nullopt.
  if (key.empty() || key.front() != 'f') return std::nullopt;
  std::string_view digits = key.substr(1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars on an unsigned type takes digits only: no sign, no space.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow past 64 bits sets ec, and trailing characters leave end short, so both reject the
  // key.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<std::vector<std::uint8_t>> resolve_monotone(const FitSpec& spec, std::size_t n_axes) {
  // Every axis starts unconstrained, and only axes named in the map are overwritten.
  NR_ASSIGN_OR_RETURN(std::vector<std::uint8_t> signs,
                      util::try_alloc<std::uint8_t>(n_axes, "monotone signs", kUnconstrained));
  for (const auto& [key, sign] : spec.monotone) {
    const std::optional<std::uint64_t> axis = axis_of_key(key);
    if (!axis) {
      return NrError::invalid_config(
          fmt::format("unknown monotone feature `{}`; expected default name f{{axis}}", key));
    }
    if (*axis >= n_axes) {
      return NrError::invalid_config(fmt::format("monotone feature `{}` is outside {} model axes", key, n_axes));
    }
    signs[*axis] = static_cast<std::uint8_t>(sign);
  }
  return signs;
}

Result<double> round_lambda(bool scale_invariant, std::span<const float> h, std::span<const std::uint32_t> train_rows,
                            double lambda) {
  // Example: lambda 1.0 with h of 2.0 and 4.0 on the two training rows gives 1.0 × 6.0 / 2 = 3.0.
  if (!scale_invariant || train_rows.empty()) return lambda;
  double sum = 0.0;
  for (const std::uint32_t r : train_rows) {
    // Rows are checked as they are summed; an out-of-range row aborts before any result is
    // returned.
    if (r >= h.size()) return NrError::internal("round_lambda: row escaped gh.h");
    sum += static_cast<double>(h[r]);
  }
  return lambda * sum / static_cast<double>(train_rows.size());
}

Status reweighted_gh_into(const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                          std::span<const double> weights, loss::GradHess& out) {
  // The length check comes before the copy, so a mismatch leaves out unchanged.
  if (weights.size() != rows.size()) return NrError::internal("MVS reweight length does not match sampled rows");
  // Reweighting in place (out is gh) needs no copy.
  if (&out != &gh) {
    // The copy spans every row, so unsampled rows keep their gradients and hessians unchanged.
    NR_TRY(util::try_grow("MVS reweight", [&] {
      out.g.assign(gh.g.begin(), gh.g.end());
      out.h.assign(gh.h.begin(), gh.h.end());
    }));
  }
  // A row listed twice is multiplied by both weights. Example: g 0.5 with weight 2 becomes 1.0.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t r = rows[i];
    const double w = weights[i];
    if (r >= out.g.size()) return NrError::internal("MVS reweight row escaped gradient");
    if (r >= out.h.size()) return NrError::internal("MVS reweight row escaped hessian");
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
