#pragma once
// Runtime-only records a fit leaves on its model: the per-bag fit report and
// the report of the gated step-cap detector. A model only carries them (and
// copies them with itself); the boosting loop fills and merges them.

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace norva::engine {

/// Why boosting ended; the value is the one-byte code.
enum class StopReason : std::uint8_t { MaxTrees = 0, EarlyStopping = 1, NoSplit = 2, Callback = 3 };

/// One bag's fit summary; never persisted.
struct BagFitReport {
  std::uint32_t trees_kept = 0;      // saturated at u32::MAX
  std::uint32_t rounds_trained = 0;  // the round that found no split is not counted
  StopReason stop_reason = StopReason::MaxTrees;
  std::vector<double> train_deviance_history;  // filled only while an observer is attached
  std::vector<double> eval_deviance_history;   // empty without validation rows
  friend bool operator==(const BagFitReport&, const BagFitReport&) = default;
};

/// What the step-cap gate saw and did; present only when the gate was armed.
struct DeltaStepGateReport {
  bool engaged = false;
  std::optional<std::uint32_t> engaged_round;  // 0-based; absent when never engaged
  std::uint32_t bags_engaged = 0;
  std::uint32_t bags_total = 0;
  double min_log_rate_ratio = std::numeric_limits<double>::infinity();
  double log_threshold = 0.0;
  double capped_step = 0.0;
  std::uint64_t rounds_checked = 0;
  friend bool operator==(const DeltaStepGateReport&, const DeltaStepGateReport&) = default;
};

}  // namespace norva::engine
