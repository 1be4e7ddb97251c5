#pragma once
// Distillation: the band values of the main effects and pairwise tables,
// with the intercept, refitted to the model's raw score by curvature-weighted
// least squares (backfitting), each band shrunk towards its value before
// distillation:
//
//   per sweep (S of them), pairwise tables first, then main effects:
//     v'(b) = (π(b) × anchor(b) + Σ_{rows in b} h × (target - pred + v(b))) / (D(b) + π(b))
//     pred += v' - v at every row
//   then f0 += Σ h × (target - pred) / Σ h
//
//   D(b) = Σ h over the rows in b; π(b) = (Π band masses) × scale × share × Σ h
//
// Tables of order three and more keep their values but count in every row's
// prediction. The sweeps run on the calling thread; the set-up steps are
// parallel maps whose results do not depend on the thread count.

#include "core/banding/band_config.hpp"
#include "core/banding/band_rows.hpp"
#include "core/banding/repurify.hpp"
#include "core/error/error.hpp"

namespace norva::banding {



/// Refits the order-1 and order-2 tables of `tables` and `f0` in place. A
/// zero total curvature is refused (the intercept step would divide by it).
/// On an error both are left partly updated.
Status distill(BandedMap& tables, double& f0, const BandRows& rows, std::span<const std::vector<double>> weights,
               const BandConfig& config);

}  // namespace norva::banding
