#pragma once
// Early-stopping bookkeeping shared by the boosting loops.
//
// A loop records one validation value per round together with a position (a
// tree count or a round index, whichever the loop counts in). A value
// improves when it lies strictly below best × (1 − min_delta); a NaN on
// either side never improves, so a round equal to the best never counts.
// Early stopping is due once the position has moved `patience` past the
// best position:
//
//   patience = early_stopping_rounds
//            = min(early_stopping_rounds, max(50, ceil(best_at × f)))   with an adaptive factor f
//
// where ceil(best_at × f) is taken in f64 and converted with saturation
// (NaN and negatives to 0, too large to the u64 maximum).

#include <cstdint>

#include "core/engine/mod/config.hpp"

namespace norva::engine::boost {

/// Whether `value` beats `best` by the relative margin `min_delta`.
bool improves_on_best(double value, double best, double min_delta);

/// Rounds without improvement allowed after the best position `best_at`.
std::uint64_t early_stopping_patience(const Config& config, std::uint64_t best_at);

/// The best validation value of a fit and where it was reached.
struct EarlyStopTracker {
  double best = 0.0;
  std::uint64_t best_at = 0;

  /// Records `value` at position `at`; true (and the new best) when it improves.
  bool record(double value, std::uint64_t at, double min_delta);
  /// Whether the patience has run out at position `at` (a position before the best counts as 0).
  bool due(std::uint64_t at, const Config& config) const;
};

}  // namespace norva::engine::boost
