#pragma once
// Per-class intercept shifts of a K-class softmax model: one additive shift
// per class such that, on the given rows, every class's weighted total of
// predicted probabilities matches its weighted total of observed labels.
//
// The last class is the reference (its shift stays exactly 0); the other
// K-1 shifts are solved by damped Newton steps on the softmax:
//
//   evaluate at s    pred_k = sum_i w_i p_k(i),  H[u][v] = sum_i w_i p_u (1{u=v} - p_v)
//   converged        |pred_k - obs_k| <= 1e-10 W for every class
//   step             d = (H + ridge I)^-1 (obs - pred), by Cholesky; at most 20
//                    in size; halved up to 32 times until the squared total
//                    error drops; else a log-ratio step ln(obs_k / pred_k)
//   give up          after 4096 steps
//
// Every sum runs in row order (and class order), so the shifts do not depend
// on threads.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"

namespace norva::prune {

/// The K shifts (the last one 0) for the per-class raw scores `raw` (K lists
/// of at least n entries), `labels` (n class ids) and `w` (at least n
/// weights). `context` prefixes the error messages. No positive total weight,
/// or a class without positive observed weight, gives all shifts 0.
Result<std::vector<double>> multiclass_intercept_shifts(std::span<const std::vector<double>> raw,
                                                        std::span<const std::uint32_t> labels,
                                                        std::span<const float> w, std::string_view context);

}  // namespace norva::prune
