#pragma once
// The rate-collapse gate of a fit's leaf step cap.
//
// For a log-link loss, raw - offset - initial score is the log of a row's
// predicted rate over the starting rate. Once some training row's value falls
// below ln(collapse_threshold), every later round caps its leaf steps at
// `capped_step`. The gate is checked at the start of every round, before the
// gradients, and never disengages.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "core/engine/mod/config.hpp"
#include "core/engine/mod/fit_reports.hpp"
#include "core/loss/loss.hpp"

namespace norva::engine::boost {

/// One fit's gate: armed or not, and what it has seen.
struct DeltaStepGateState {
  bool armed = false;
  double log_threshold = 0.0;
  double capped_step = 0.0;
  bool engaged = false;
  std::uint32_t engaged_round = 0;
  double min_log_rate_ratio = std::numeric_limits<double>::infinity();
  std::uint64_t rounds_checked = 0;

  /// Inspects round t's raw scores on the training rows (rows outside `raw`
  /// are skipped; a row past the offsets has offset 0); returns whether the
  /// gate engaged in this call. Does nothing once engaged or when unarmed.
  bool observe(std::uint32_t t, std::span<const float> raw, std::optional<std::span<const float>> offsets,
               double init_score, std::span<const std::uint32_t> train_rows);

  /// The model's report of a single fit (one bag); none when unarmed.
  std::optional<DeltaStepGateReport> report() const;
};

/// The gate of a fit whose leaf step cap is `step_cap` (the config's
/// max_delta_step, else the loss's own cap, else none). Unarmed when the config
/// sets max_delta_step, when the policy is Off, or when Auto finds no gated step
/// on the loss.
DeltaStepGateState resolve_delta_step_gate(const Config& config, const loss::Loss& loss,
                                           std::optional<double> step_cap);

}  // namespace norva::engine::boost
