#pragma once
// The settings of one banding run.

#include <cstdint>

namespace norva::banding {

struct BandConfig {
  double tolerance = 0.75;             // fidelity tolerance in units of sigma
  std::uint64_t max_select_rows = 60000;  // most training rows used for fidelity
  double pseudo_share = 0.01;          // curvature share given to all pseudo rows together
  std::uint64_t pseudo_rows = 20000;   // synthetic rows drawn from the reference measure
  std::uint64_t distil_sweeps = 40;    // backfitting sweeps of distillation
  double distil_pseudo_scale = 1.0;    // multiplier of pseudo_share inside distillation
  std::uint64_t seed = 0;              // seed of the row sampling
};

}  // namespace norva::banding
