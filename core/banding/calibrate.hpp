#pragma once
// Price calibration: at a price λ every table takes the frontier point with
// the least loss + λ × cells; a larger price gives coarser tables. The
// calibration looks for the largest price whose selection keeps the combined
// move within the budget:
//
//   s_max = the steepest frontier step (floored at the least normal double)
//   lo = 1e-12 × s_max: infeasible -> none
//   hi = 2 × s_max:     feasible   -> take it (2 rounds)
//   else bisect geometrically, mid = sqrt(lo × hi), until hi / lo < 1.05 or
//   26 rounds; the last feasible selection wins
//
// Every selection then passes down the sub-table lattice, widest tables
// first: a sub-table is banded at least as finely as each of its super-tables
// on every axis they share.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/banding/banded.hpp"
#include "core/banding/fidelity.hpp"
#include "core/banding/frontier.hpp"
#include "core/error/error.hpp"

namespace norva::banding {

struct Selection {
  std::vector<std::vector<std::uint8_t>> states;  // per table, after the lattice pass
  std::vector<bool> at_last;                      // per frontier: chose its last point
};

struct Calibration {
  Selection selection;
  double mse = 0.0;
  double price = 0.0;
  std::uint32_t rounds = 0;
};

/// What a selection reads: the frontiers, the tables and their lattice.
struct SelectionContext {
  std::span<const Frontier> frontiers;
  std::span<const Inter> inters;
  std::span<const std::vector<std::uint64_t>> subs;  // per table, its sub-tables
};

/// Every table's point at price λ, then the lattice pass.
Result<Selection> select_states(const SelectionContext& ctx, double price);

/// The calibrated selection, or none when even the lowest price misses the budget.
Result<std::optional<Calibration>> calibrate_price(const SelectionContext& ctx, const Fidelity& fidelity,
                                                   double budget);

}  // namespace norva::banding
