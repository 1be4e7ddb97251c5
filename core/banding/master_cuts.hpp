#pragma once
// Master cut orders: for every axis, its possible cut positions ranked from
// most to least important, learnt by greedy agglomerative merging of adjacent
// positions.
//
//   positions 1 .. n-1 of the axis (0, the missing cell, takes no part)
//   group q = the rows at position q, totalled per cross cell of every table
//             holding the axis: key (t, x), W = Σ w, S = Σ w × v
//   repeat n - 2 times: pool the adjacent pair with the least
//             Σ_keys S_i²/W_i + S_j²/W_j - (S_i + S_j)²/(W_i + W_j)
//             (leftmost on ties), recording the right group's position
//   order = the recorded positions reversed: the last survivor first
//
// Keys are (table, cross-cell index) pairs held as one 128-bit number, table
// in the high half, so keys of different tables never meet whatever the size
// of a table's cross grid.
//
// Three cut passes per axis: the selection rows of half 0, of half 1, and all
// selection rows; pseudo rows take part in every pass with weight
// H_p × pseudo_share / max(n_pseudo, 1).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/banding/banded.hpp"
#include "core/error/error.hpp"

namespace norva::banding {

/// One entry of a master group: a cross cell of one table.
struct GroupEntry {
  unsigned __int128 key = 0;  // table << 64 | cross-cell index
  double w = 0.0;
  double s = 0.0;
};
using MasterGroup = std::vector<GroupEntry>;

/// The read-only row material of the phase.
struct MasterInputs {
  std::span<const Inter> inters;
  std::span<const std::uint64_t> cell_counts;                 // per raw feature
  std::span<const std::vector<std::uint32_t>> positions;      // per raw feature
  std::span<const std::vector<std::size_t>> raw_tables;       // per raw feature, the tables holding it
  const RowSet* sel = nullptr;
  const RowSet* pseudo = nullptr;
  std::span<const std::uint8_t> halves;
  std::span<const std::vector<float>> sel_values;     // per table
  std::span<const std::vector<float>> pseudo_values;  // per table
  std::array<double, 3> pass_totals{};                // H0, H1, H
  double pseudo_share = 0.0;
};

struct MasterJob {
  std::uint8_t pass = 0;
  std::uint32_t axis = 0;
};

/// The master groups of one (pass, axis), indexed by position (n of them,
/// the missing cell's entry 0 staying empty). None for an axis of 2 cells or
/// fewer.
Result<std::vector<MasterGroup>> master_groups(const MasterInputs& in, MasterJob job);

/// The cost of pooling groups i and j (indices into `groups`).
Result<double> merge_cost(std::span<const MasterGroup> groups, std::size_t i, std::size_t j);

/// The master cut order from the groups of positions 0 .. n-1.
Result<std::vector<std::uint32_t>> merge_order(std::vector<MasterGroup> groups);

/// Every job's cut order, filed as [pass][axis] over `n_raw` axes. Workers,
/// as many as the pool has threads, take jobs in list order from a shared
/// counter; the result does not depend on which worker ran which job.
Result<std::array<std::vector<std::vector<std::uint32_t>>, 3>> master_cuts(const MasterInputs& in,
                                                                           std::span<const MasterJob> jobs,
                                                                           std::size_t n_raw);

}  // namespace norva::banding
