/*
 * Checks the pruning objective, the deviance plus lambda_boxes per box plus lambda_tables per
 * table whose arity is at least table_min_arity. Also checks the fold mean and standard-error
 * helpers.
 */
#include "core/prune/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norva::prune {
namespace {

// Builds a path point with just the fields the objective reads.
PrunePoint point(double dev, std::uint32_t boxes, std::array<std::uint32_t, 8> by_arity) {
  PrunePoint p;
  p.mean_deviance = dev;
  p.n_boxes = boxes;
  p.n_tables_by_arity = by_arity;
  return p;
}

TEST(PruneObjective, PenaltyTermsByWeightAndArity) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // arity counts: 2 of arity 1, 3 of arity 2, 4 of arity 3, 1 of arity 8
  const PrunePoint p = point(0.5, 10, {2, 3, 4, 0, 0, 0, 0, 1});
  struct Case {
    double lambda_boxes, lambda_tables;
    std::uint8_t min_arity;
    double want;
  };
  const Case cases[] = {
      {0.0, 0.0, 3, 0.5},                         // no penalty: the deviance itself
      {0.25, 0.0, 3, 0.25 * 10 + 0.5},            // boxes only
      {0.0, 0.1, 3, 0.5 + 0.1 * 5},               // arity 3 and above: 4 + 1
      {0.25, 0.1, 3, (0.25 * 10 + 0.5) + 0.1 * 5},
      {0.0, 0.1, 0, 0.5 + 0.1 * 10},              // 0 counts every table, as 1 does
      {0.0, 0.1, 1, 0.5 + 0.1 * 10},
      {0.0, 0.1, 9, 0.5 + 0.1 * 1},               // above 8: only arity 8
      {0.0, 0.1, 255, 0.5 + 0.1 * 1},
      {nan, -1.0, 3, 0.5},                        // NaN or negative weights switch off
      {inf, 0.1, 3, 0.5 + 0.1 * 5},
  };
  for (const Case& c : cases) {
    PruneConfig cfg;
    cfg.lambda_boxes = c.lambda_boxes;
    cfg.lambda_tables = c.lambda_tables;
    cfg.table_min_arity = c.min_arity;
    EXPECT_EQ(cfg.objective(p), c.want) << c.lambda_boxes << " " << c.lambda_tables << " " << int(c.min_arity);
  }
}

TEST(PruneObjective, SaturatingCountAndNaNDeviance) {
  PruneConfig cfg;
  cfg.lambda_tables = 1.0;
  cfg.table_min_arity = 1;
  // Two arities at 4e9 sum to 8e9, past the 32-bit limit. The count must clamp to 4294967295
  // rather than wrap, and with lambda 1 and deviance 0 that is the whole objective.
  const std::uint32_t big = 4'000'000'000u;
  const PrunePoint p = point(0.0, 0, {big, big, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(cfg.objective(p), 4294967295.0);
  PruneConfig plain;
  // A NaN deviance stays NaN under the default config.
  EXPECT_TRUE(std::isnan(plain.objective(point(std::nan(""), 3, {}))));
}

TEST(PruneFoldStats, MeanAndStandardError) {
  // A single fold has a standard error of 0.
  EXPECT_EQ(fold_se({2.0}, 2.0), 0.0);
  const std::vector<double> v = {1.0, 2.0, 4.0};
  const double m = fold_mean(v);
  EXPECT_DOUBLE_EQ(m, 7.0 / 3.0);
  double ss = 0.0;
  for (double x : v) ss += (x - m) * (x - m);
  // For {1,2,4} the mean is 7/3 and the squared deviations sum to 14/3, so the expected error is
  // sqrt(14/3/2/3) = sqrt(7/9), about 0.88: the sample variance divided by the fold count.
  EXPECT_EQ(fold_se(v, m), std::sqrt(ss / 2.0 / 3.0));
}

}  // namespace
}  // namespace norva::prune
