/*
 * Blends a level's weighted mean with a prior and turns an Auto smoothing request into a fixed
 * strength. resolve_smooth interns the pooled labels, and resolve_smooth_levels sums weight and
 * weighted target per level, measures within-level spread row by row, and passes the level stats
 * to batch_auto_strength. That function compares between-level spread to within-level spread to
 * choose m, which auto_strength_to_smooth rounds to f32. shrunken_encoding then applies m to one
 * level.
 */
#include "core/cat/shrink.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/util/checked.hpp"
#include "core/util/float.hpp"
#include "core/util/num_text.hpp"

namespace norva::cat {

namespace {
constexpr double kTiny = 1e-12;
constexpr double kMaxStrength = 1e6;
constexpr double kCredibleZ = 9.0;
constexpr double kCredibleOffset = 0.0266;
}  // namespace

// Example: sum_wy=6, sum_w=2, base=1, m=2 gives (6+2)/(2+2)=2.0, while m=0 gives the raw mean 3.0.
// A level with zero weight and m=0 makes the denominator 0 and is refused.
Result<float> shrunken_encoding(double sum_wy, double sum_w, float base, Smooth smooth) {
  if (!std::isfinite(sum_wy) || !std::isfinite(sum_w) || sum_w < 0.0 || !std::isfinite(base)) {
    return NrError::invalid_input(fmt::format("invalid categorical shrinkage inputs: sum_wy={}, sum_w={}, base={}",
                                              util::num(sum_wy), util::num(sum_w), util::num(base)));
  }
  // Auto has to be turned into Fixed by resolve_smooth before it reaches here.
  if (smooth.tag == Smooth::Tag::Auto) {
    return NrError::invalid_config("Smooth::Auto requires the full encoder-fit variance estimator");
  }
  if (!std::isfinite(smooth.m) || smooth.m < 0.0f) {
    return NrError::invalid_config(fmt::format("Smooth::Fixed m must be finite and >= 0, got {}", util::num(smooth.m)));
  }
  const double m = static_cast<double>(smooth.m);
  const double d = sum_w + m;
  if (!(d > 0.0)) return NrError::invalid_input("categorical shrinkage denominator sum_w + m must be > 0");
  const double enc = (sum_wy + static_cast<double>(base) * m) / d;
  if (!util::fits_f32(enc)) return NrError::invalid_input("categorical shrinkage output is not finite");
  return static_cast<float>(enc);
}

namespace detail {

double batch_auto_strength(std::span<const LevelStat> levels, double within, double total, double b) {
  const double k = static_cast<double>(levels.size());
  // With three or more levels, sigma2 is the within-level variance with k degrees of freedom
  // removed. Only levels with z above 9 estimate the between-level variance tau2, and m = sigma2 /
  // tau2, capped at 1e6. With no such level, m is the cap.
  if (levels.size() >= 3) {
    const double sigma2 = within / std::max(total - k, kTiny);
    if (sigma2 <= kTiny) return 0.0;
    // Credible levels: z = w (mean - b)^2 / sigma2 strictly above 9.
    double a_sum = 0.0;
    double b_sum = 0.0;
    for (const LevelStat& l : levels) {
      const double dev = l.mean - b;
      const double z = l.w * (dev * dev) / sigma2;
      if (z > kCredibleZ) {
        a_sum += z - 1.0;
        b_sum += l.w;
      }
    }
    if (b_sum <= 0.0) return kMaxStrength;
    // Example: k=3, sigma2=1, one credible level with w=10 and mean-b=1.5. Then z=22.5,
    // a_sum=21.5, product=21.5-0.0798=21.4202, tau2=2.14202, and m≈0.467.
    const double product = (a_sum - kCredibleOffset * k) * sigma2;
    const double tau2 = product / b_sum;
    if (product <= 0.0 || tau2 <= kTiny) return kMaxStrength;
    return std::min(sigma2 / tau2, kMaxStrength);
  }
  // With fewer than three levels, m is the ratio of weighted within spread to weighted between
  // spread around b. No between spread gives the cap when there is noise, and 0 when there is
  // none.
  double between_sum = 0.0;
  for (const LevelStat& l : levels) {
    const double dev = l.mean - b;
    between_sum += l.w * (dev * dev);
  }
  const double between = between_sum / total;
  const double within_mean = within / total;
  if (between <= kTiny) return within_mean > kTiny ? kMaxStrength : 0.0;
  return std::min(within_mean / between, kMaxStrength);
}

Result<Smooth> auto_strength_to_smooth(double m) {
  const float mf = static_cast<float>(m);
  // The check runs after rounding to float, so a finite double beyond the float range becomes
  // infinite and is refused.
  if (std::isnan(mf) || mf < 0.0f || std::isinf(mf)) {
    return NrError::invalid_input("Smooth::Auto produced a non-finite shrinkage strength");
  }
  return Smooth::fixed(mf);
}

Result<Smooth> resolve_smooth_levels(const InternedLevels& levels, std::span<const CatRowTerm> terms, Smooth smooth,
                                     float base) {
  if (smooth.tag == Smooth::Tag::Fixed) return smooth;
  const std::size_t n_levels = levels.labels.size();
  // Only rows present in both ids and terms are aggregated.
  const std::size_t rows = std::min(levels.ids.size(), terms.size());
  NR_ASSIGN_OR_RETURN(std::vector<double> sum_w, util::try_alloc<double>(n_levels, "auto-smooth level sums"));
  NR_ASSIGN_OR_RETURN(std::vector<double> sum_wy, util::try_alloc<double>(n_levels, "auto-smooth level sums"));
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint32_t id = levels.ids[i];
    if (id >= n_levels) return NrError::internal("auto-smooth level missing from aggregate");
    sum_w[id] += terms[i].w;
    sum_wy[id] += terms[i].wy;
  }
  // Levels enter the sums in ascending label order.
  std::vector<LevelStat> stats;
  std::vector<double> mean(n_levels, 0.0);
  double total = 0.0;
  // Summing in ascending label order makes the floating-point result independent of the order in
  // which levels first appeared. Levels with no positive weight are left out and keep mean 0.
  for (std::uint32_t id : levels_by_label(levels.labels)) {
    if (!(sum_w[id] > 0.0)) continue;
    mean[id] = sum_wy[id] / sum_w[id];
    stats.push_back({sum_w[id], mean[id]});
    total += sum_w[id];
  }
  if (stats.empty() || !(total > 0.0)) {
    return NrError::invalid_input("Smooth::Auto requires positive categorical weight");
  }
  double within = 0.0;
  for (std::size_t i = 0; i < rows; ++i) {
    const CatRowTerm& t = terms[i];
    // Rows with non-positive weight have no ratio wy/w and add nothing to the within sum.
    if (!(t.w > 0.0)) continue;
    const double dev = t.wy / t.w - mean[levels.ids[i]];
    within += t.w * (dev * dev);
  }
  return auto_strength_to_smooth(batch_auto_strength(stats, within, total, static_cast<double>(base)));
}

}  // namespace detail

Result<Smooth> resolve_smooth(std::span<const std::string_view> pooled, std::span<const CatRowTerm> terms,
                              Smooth smooth, float base) {
  // A Fixed strength returns before interning, so it costs no allocation.
  if (smooth.tag == Smooth::Tag::Fixed) return smooth;
  NR_ASSIGN_OR_RETURN(InternedLevels levels, intern_levels(pooled));
  return detail::resolve_smooth_levels(levels, terms, smooth, base);
}

}  // namespace norva::cat
