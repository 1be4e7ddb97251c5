#pragma once
// Value types that travel with the objectives: links, objective ids and tags,
// per-row gradients and hessians, and per-leaf sums.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace norva::loss {

/// Link between raw score and prediction; the value is persisted.
enum class Link : std::uint8_t { Identity = 0, Log = 1, Logit = 2 };

/// The objective; the value is persisted.
enum class LossId : std::uint8_t { SquaredError = 0, Logistic = 1, Poisson = 2, Gamma = 3, Tweedie = 4, Softmax = 5 };

/// The objective as stored with every model; `tweedie_rho` is present exactly for Tweedie.
struct ObjectiveTag {
  Link link = Link::Identity;
  LossId loss = LossId::SquaredError;
  std::optional<float> tweedie_rho;
  friend bool operator==(const ObjectiveTag&, const ObjectiveTag&) = default;
};

/// The default evaluation metric of an objective: tag 0 to 4 in `LossId`
/// order; tag 4 (Tweedie) carries the power.
struct MetricId {
  std::uint8_t tag = 0;
  std::optional<float> tweedie_rho;
  friend bool operator==(const MetricId&, const MetricId&) = default;
};

/// Per-row first and second derivatives of the loss w.r.t. the raw score.
/// Owned by the caller and reused from round to round.
struct GradHess {
  std::vector<float> g;
  std::vector<float> h;
};

/// Gradient and hessian sums per leaf id (a leaf id is a u8).
struct LeafGradHessSums {
  std::array<double, 256> g_sum{};
  std::array<double, 256> h_sum{};
};

}  // namespace norva::loss
