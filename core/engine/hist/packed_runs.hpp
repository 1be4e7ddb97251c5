#pragma once
// Levels of few axes over many leaves on a wide pool.
//
// Such a level is costly for the other builders: regrouped row ids send
// every worker reading its leaf's g, h and bins scattered over the whole row
// range, and per-chunk scratches of every leaf outweigh the chunk's own rows,
// so their ordered folds hold up the pool. Here the chunks of a wave copy
// their rows into runs by leaf, keeping list order: (g, h), the weight, and
// the bins of every axis of the level packed into one word. Then every
// (leaf, axis block) row of cells reads its contiguous runs chunk by chunk,
// sums each from zero and adds it into its cells, exactly as the regrouped
// builder does, so the histogram is bitwise the same.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/engine/hist/hist.hpp"
#include "core/engine/hist/row_runs.hpp"
#include "core/error/error.hpp"

namespace norva::engine::hist::detail {

/// Most axes whose bins fit one packed word.
inline constexpr std::size_t kPackedMaxAxes = 4;

/// Everything a packed build reads; `w` is read only when `weights` holds.
struct PackedLevel {
  std::span<const std::uint32_t> rows;
  std::span<const std::uint8_t> leaf_map;
  std::size_t n_leaves = 0;
  const float* g = nullptr;
  const float* h = nullptr;
  const float* w = nullptr;
  bool weights = false;
  std::span<const std::uint8_t* const> cols;  // one per axis position
  std::span<const std::size_t> n_bins;        // one per axis position
  const Chunks* chunks = nullptr;
  const RowChecks* checks = nullptr;
  bool count_checked = false;  // more rows than the u32 range
};

/// Adds every row into `out` (zeroed, shaped for the level); wsum cells are
/// left to the caller when the weights are not read. Rows failing the checks
/// give the error of the first failing chunk, after the errors the chunks
/// before it raise.
Status accumulate_packed(const PackedLevel& lv, Hist& out);

}  // namespace norva::engine::hist::detail
