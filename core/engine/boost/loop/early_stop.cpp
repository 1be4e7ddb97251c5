/*
 * Decides when boosting stops on a validation measure. improves_on_best compares a value with the
 * best one under a relative margin. early_stopping_patience sets how far the position may move
 * past the best, optionally scaled by where the best was reached. The tracker's record must run
 * each round before due, which reads the best_at that record last set.
 */
#include "core/engine/boost/loop/early_stop.hpp"

#include <algorithm>
#include <cmath>

#include "core/util/float.hpp"

namespace norva::engine::boost {

namespace {
// For example, with best_at = 20 and factor 0.5, ceil gives 10, so the adaptive patience rises to
// 50.
constexpr std::uint64_t kAdaptiveFloor = 50;
}

bool improves_on_best(double value, double best, double min_delta) {
  // Written as one strict comparison: a NaN value or best compares false.
  return value < best * (1.0 - min_delta);
}

std::uint64_t early_stopping_patience(const Config& config, std::uint64_t best_at) {
  const std::uint64_t rounds = config.early_stopping_rounds;
  if (!config.early_stopping_adaptive) return rounds;
  // With best_at = 200 and factor 0.5, this gives 100. The patience is then min(rounds, max(50,
  // 100)), so the configured rounds stay the ceiling.
  const double scaled = std::ceil(static_cast<double>(best_at) * *config.early_stopping_adaptive);
  const std::uint64_t adaptive = std::max(kAdaptiveFloor, util::saturating_cast<std::uint64_t>(scaled));
  return std::min(rounds, adaptive);
}

bool EarlyStopTracker::record(double value, std::uint64_t at, double min_delta) {
  if (!improves_on_best(value, best, min_delta)) return false;
  best = value;
  best_at = at;
  return true;
}

bool EarlyStopTracker::due(std::uint64_t at, const Config& config) const {
  // A position at or before the best gives 0, so at == best_at is due only when the patience is 0.
  const std::uint64_t since = at > best_at ? at - best_at : 0;
  return since >= early_stopping_patience(config, best_at);
}

}  // namespace norva::engine::boost
