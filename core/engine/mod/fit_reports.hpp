#pragma once
// The records a fit produces besides its model: the per-round event handed to
// the observer, and the runtime-only reports a fit leaves on its model (the
// per-bag fit report and the report of the gated step-cap detector). A model
// only carries the reports (and copies them with itself); the boosting loop
// fills them and the ensemble merges them.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace norva::engine {

/// Progress of one completed round of a single-output fit, handed to the observer.
struct RoundEvent {
  std::optional<double> eval_deviance;  ///< mean validation deviance; absent without validation rows
  double train_deviance = 0.0;          ///< mean training deviance
  std::uint32_t bag = 0;                ///< the config's bag_index
  std::uint32_t rounds_trained = 0;     ///< rounds completed, this one included (first event: 1)
  std::uint32_t n_trees = 0;            ///< the configured number of rounds
  friend bool operator==(const RoundEvent&, const RoundEvent&) = default;
};

/// Why boosting ended; the value is the one-byte code.
enum class StopReason : std::uint8_t { MaxTrees = 0, EarlyStopping = 1, NoSplit = 2, Callback = 3 };

/// The name shown to Python: "max_trees", "early_stopping", "no_split", "callback".
constexpr std::string_view stop_reason_text(StopReason r) {
  switch (r) {
    case StopReason::MaxTrees:
      return "max_trees";
    case StopReason::EarlyStopping:
      return "early_stopping";
    case StopReason::NoSplit:
      return "no_split";
    case StopReason::Callback:
      return "callback";
  }
  return "max_trees";  // unreachable for a valid code
}

/// One bag's fit summary; never persisted.
struct BagFitReport {
  std::uint32_t trees_kept = 0;      // after truncation to the best round; saturated at u32::MAX
  std::uint32_t rounds_trained = 0;  // the round that found no split is not counted
  StopReason stop_reason = StopReason::MaxTrees;
  std::vector<double> train_deviance_history;  // filled only while an observer is attached
  std::vector<double> eval_deviance_history;   // empty without validation rows
  friend bool operator==(const BagFitReport&, const BagFitReport&) = default;
};

/// What the step-cap gate saw and did; present only when the gate was armed.
struct DeltaStepGateReport {
  bool engaged = false;                        // the gate lowered the step cap during the fit
  std::optional<std::uint32_t> engaged_round;  // 0-based; absent when never engaged
  std::uint32_t bags_engaged = 0;              // a single fit: 1 or 0
  std::uint32_t bags_total = 0;                // a single fit: 1
  /// Smallest raw score minus offset minus initial score seen on the training
  /// rows over the rounds inspected; +inf when no row was seen.
  double min_log_rate_ratio = std::numeric_limits<double>::infinity();
  double log_threshold = 0.0;  // ln of the collapse threshold
  double capped_step = 0.0;    // step cap applied after engagement
  std::uint64_t rounds_checked = 0;

  /// The report of two fits together (an ensemble's bags, folded left to
  /// right): engagement of either, the earliest engaged round, summed counts,
  /// the smaller ratio (a NaN yields the other side); `log_threshold` and
  /// `capped_step` stay those of `a`.
  static DeltaStepGateReport merge(const DeltaStepGateReport& a, const DeltaStepGateReport& b) {
    DeltaStepGateReport out = a;
    out.engaged = a.engaged || b.engaged;
    if (b.engaged_round && (!a.engaged_round || *b.engaged_round < *a.engaged_round)) {
      out.engaged_round = b.engaged_round;
    }
    // Counts saturate rather than wrap.
    constexpr std::uint32_t kTop32 = std::numeric_limits<std::uint32_t>::max();
    constexpr std::uint64_t kTop64 = std::numeric_limits<std::uint64_t>::max();
    out.bags_engaged = a.bags_engaged > kTop32 - b.bags_engaged ? kTop32 : a.bags_engaged + b.bags_engaged;
    out.bags_total = a.bags_total > kTop32 - b.bags_total ? kTop32 : a.bags_total + b.bags_total;
    out.rounds_checked = a.rounds_checked > kTop64 - b.rounds_checked ? kTop64 : a.rounds_checked + b.rounds_checked;
    out.min_log_rate_ratio = std::fmin(a.min_log_rate_ratio, b.min_log_rate_ratio);
    return out;
  }

  friend bool operator==(const DeltaStepGateReport&, const DeltaStepGateReport&) = default;
};

}  // namespace norva::engine
