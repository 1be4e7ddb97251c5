/*
 * Computes the penalised objective of a path point, and the fold mean and standard error that fill
 * a point's mean_deviance and se.
 */
#include "core/prune/records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace norva::prune {

double PruneConfig::objective(const PrunePoint& p) const {
  // Counting starts at entry k-1: table_min_arity 3 sums entries 2..7, so arities 3 to 8, and a
  // stored 0 is read as 1.
  const std::size_t k = std::clamp<std::size_t>(table_min_arity, 1, 8);
  std::uint32_t count = 0;
  for (std::size_t a = k - 1; a < 8; ++a) {
    // On overflow the count is pinned at the u32 maximum, so later entries cannot wrap it back to
    // a small number.
    if (__builtin_add_overflow(count, p.n_tables_by_arity[a], &count)) count = std::numeric_limits<std::uint32_t>::max();
  }
  // A NaN, infinite, zero or negative weight switches its term off.
  const bool boxes_on = std::isfinite(lambda_boxes) && lambda_boxes > 0.0;
  const bool tables_on = std::isfinite(lambda_tables) && lambda_tables > 0.0;
  const double n_boxes = static_cast<double>(p.n_boxes);
  const double n_counted = static_cast<double>(count);
  if (boxes_on && tables_on) return (lambda_boxes * n_boxes + p.mean_deviance) + lambda_tables * n_counted;
  if (boxes_on) return lambda_boxes * n_boxes + p.mean_deviance;
  if (tables_on) return p.mean_deviance + lambda_tables * n_counted;
  return p.mean_deviance;
}

double fold_mean(const std::vector<double>& values) {
  // Starting from -0.0 keeps the sum of a list of -0.0 values at -0.0; an empty list gives -0.0 /
  // 0, which is NaN.
  double sum = -0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

double fold_se(const std::vector<double>& values, double mean) {
  const std::size_t n = values.size();
  if (n < 2) return 0.0;
  double ss = 0.0;
  for (double v : values) ss += (v - mean) * (v - mean);
  // Sample variance divided by n: for values 1 and 3 with mean 2, ss = 2, and 2 / 1 / 2 = 1 gives
  // se = 1.
  return std::sqrt(ss / static_cast<double>(n - 1) / static_cast<double>(n));
}

}  // namespace norva::prune
