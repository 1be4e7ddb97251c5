/*
 * Builds and runs the rate-collapse gate. resolve_delta_step_gate decides once per fit whether the
 * gate is armed and fixes its log threshold and capped step. observe is then called each round
 * with that round's raw scores, and the DeltaStepGateState fields carry what it has seen between
 * calls. Engagement latches: after the first engaging call, observe returns false without
 * scanning. report turns the final state into a one-bag summary.
 */
#include "core/engine/boost/loop/step_gate.hpp"

#include <cmath>
#include <limits>

#include "core/util/parallel.hpp"

namespace norva::engine::boost {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

DeltaStepGateState resolve_delta_step_gate(const Config& config, const loss::Loss& loss,
                                           std::optional<double> step_cap) {
  DeltaStepGateState gate;
  // A config max_delta_step already caps every step, so the gate stays unarmed.
  if (config.max_delta_step) return gate;
  std::optional<loss::GatedDeltaStep> step;
  switch (config.max_delta_step_gated.kind) {
    case GatedStepPolicy::Kind::Off: return gate;
    case GatedStepPolicy::Kind::Auto: step = loss.gated_max_delta_step(); break;
    case GatedStepPolicy::Kind::Explicit: step = config.max_delta_step_gated.step; break;
  }
  // Auto on a loss without a gated step, or an empty explicit step, leaves the gate unarmed.
  if (!step) return gate;
  gate.armed = true;
  // Kept as a log so it compares directly with raw - offset - init; a threshold of 0.01 gives
  // about -4.605.
  gate.log_threshold = std::log(static_cast<double>(step->collapse_threshold));
  gate.capped_step = static_cast<double>(step->capped_step);
  // fmin takes the cap when the gated step is NaN.
  if (step_cap) gate.capped_step = std::fmin(*step_cap, gate.capped_step);
  return gate;
}

bool DeltaStepGateState::observe(std::uint32_t t, std::span<const float> raw,
                                 std::optional<std::span<const float>> offsets, double init_score,
                                 std::span<const std::uint32_t> train_rows) {
  if (!armed || engaged) return false;
  // Each chunk keeps its first smallest value (a NaN never lowers it); taking
  // the chunks left to right with the same rule gives the sequential minimum.
  auto chunk_min = [&](std::size_t begin, std::size_t end) -> double {
    double m = kInf;
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t r = train_rows[i];
      // A listed row past the raw scores is skipped rather than failing the round.
      if (r >= raw.size()) continue;
      const double off = offsets && r < offsets->size() ? static_cast<double>((*offsets)[r]) : 0.0;
      // For example, raw -2.5, offset 0.5 and init 1.0 give -4.0.
      const double v = static_cast<double>(raw[r]) - off - init_score;
      if (v < m) m = v;
    }
    return m;
  };
  const std::vector<double> mins = util::map_row_chunks(train_rows.size(), util::kParallelRows, chunk_min);
  double m = kInf;
  for (const double c : mins) {
    if (c < m) m = c;
  }
  // Counts only calls that scanned, since engaged or unarmed calls return early.
  rounds_checked += 1;
  if (m < min_log_rate_ratio) min_log_rate_ratio = m;
  // With no usable rows, m stays infinite and the gate does not engage.
  if (m < log_threshold) {
    engaged = true;
    engaged_round = t;
    return true;
  }
  return false;
}

std::optional<DeltaStepGateReport> DeltaStepGateState::report() const {
  if (!armed) return std::nullopt;
  DeltaStepGateReport r;
  r.engaged = engaged;
  if (engaged) r.engaged_round = engaged_round;
  r.bags_engaged = engaged ? 1 : 0;
  r.bags_total = 1;
  r.min_log_rate_ratio = min_log_rate_ratio;
  r.log_threshold = log_threshold;
  r.capped_step = capped_step;
  r.rounds_checked = rounds_checked;
  return r;
}

}  // namespace norva::engine::boost
