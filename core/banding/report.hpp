#pragma once
// What a banding run tells its caller: the budget applied, how far the
// banded tables moved, how much they shrank, which categorical axes were
// reordered and, when banding was given up, why. Written as compact JSON by
// the serialize module, keys in field order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norva::banding {

struct BandingReport {
  double tolerance = 0.0;
  double budget = 0.0;           // min(noise_budget, deviance_budget), NaN operands ignored
  double noise_budget = 0.0;     // (tolerance × sigma)^2
  double deviance_budget = 0.0;  // the deviance cap
  double selected_mse = 0.0;
  double combined_mse = 0.0;
  double allocation_budget = 0.0;
  std::uint32_t calibration_rounds = 0;
  std::uint32_t tables = 0;  // interactions considered, saturating
  std::map<std::uint8_t, std::uint64_t> cells_before;  // order -> full cell count
  std::map<std::uint8_t, std::uint64_t> cells_after;   // order -> band cell count
  std::uint64_t largest_after = 0;
  std::vector<std::uint32_t> reordered;  // raw ids, ascending
  std::optional<std::string> skipped;

  friend bool operator==(const BandingReport&, const BandingReport&) = default;
};

}  // namespace norva::banding
