#pragma once
// Inverse links, computed in f32. The clamps keep NaN: a NaN raw score gives a
// NaN prediction under every link.

#include <cmath>

#include "core/loss/types.hpp"

namespace norva::loss {

/// Clamp that passes NaN through (std::fmax/fmin would drop it).
inline float clamp_keep_nan(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }

/// exp(r) with r clamped to [-30, 30].
inline float inverse_log(float r) { return std::exp(clamp_keep_nan(r, -30.0f, 30.0f)); }

/// 1 / (1 + exp(-r)) in the form that cannot overflow, the exponent's
/// argument clamped to [-30, 30].
inline float inverse_logit(float r) {
  if (r >= 0.0f) {
    const float e = std::exp(clamp_keep_nan(-r, -30.0f, 30.0f));
    return 1.0f / (1.0f + e);
  }
  const float e = std::exp(r < -30.0f ? -30.0f : r);  // NaN takes this branch and stays NaN
  return e / (1.0f + e);
}

/// The prediction of raw score r under `link`.
inline float inverse_link(Link link, float r) {
  switch (link) {
    case Link::Identity: return r;
    case Link::Log: return inverse_log(r);
    case Link::Logit: return inverse_logit(r);
  }
  return r;
}

}  // namespace norva::loss
