#pragma once
// Frontiers: per table, a greedy path through its per-axis resolution levels
// from the coarsest banding towards finer ones.
//
//   point 0: all levels 0
//   point k+1: point k with one axis raised by one level, the axis whose raise
//              buys the most loss per added cell, (L - L') / max(N' - N, 1),
//              the lowest axis on ties
//   stop: loss <= the step tolerance (complete), cells > cap (incomplete),
//         or no axis can be raised (complete)
//
// The loss of a state is the table's own cross-fitted, curvature-weighted
// mean squared move; its cells are Π min(n_i, K(l_i) + 2) (K cuts give K + 1
// bands plus the missing cell). A walk stopped at the cap continues from its
// last point when walked again under a larger cap.
//
// The sub-table lattice lists, for every table, the tables whose axes are a
// strict subset of its own.

#include <cstdint>
#include <span>
#include <vector>

#include "core/banding/banded.hpp"
#include "core/banding/fidelity.hpp"
#include "core/error/error.hpp"

namespace norva::banding {

struct FrontierPoint {
  std::vector<std::uint8_t> levels;  // one per axis of the table
  double loss = 0.0;
  double cells = 0.0;
};
using Frontier = std::vector<FrontierPoint>;

struct WalkSettings {
  double step_tolerance = 0.0;  // budget / (10 × max(tables, 1))
  std::uint8_t level_limit = 15;
};

/// The cell count of a state: Π over axes of min(n_i, K(l_i) + 2), from 1.0.
Result<double> state_cells(const Inter& inter, std::span<const std::uint8_t> levels);

/// Walks table t's frontier (extended in place) under `cap`; true when complete.
Result<bool> walk_frontier(double cap, const WalkSettings& settings, std::span<const Inter> inters,
                           const Fidelity& fidelity, std::size_t t, Frontier& frontier);

/// For every table, the ascending tables whose raw ids are fewer than its own
/// and all among them.
std::vector<std::vector<std::uint64_t>> sub_tables(std::span<const Inter> inters);

}  // namespace norva::banding
