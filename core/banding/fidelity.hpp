#pragma once
// The fidelity model of one banding run: how far banding a table at given
// per-axis levels moves the model's predictions, cross-fitted over two halves
// of the selection rows.
//
//   for half k = 0, 1:
//     band maps of every axis from half k's master cuts at the axis's level
//     block sums  (Σ c, Σ c × v) over half k's selection rows and all pseudo rows
//     for every selection row of the OTHER half: block mean (or the block's
//       prior when it has no weight) minus the row's own value = its move
//
// So every selection row gets exactly one move, from the rows of the half it
// is not in. A block without weight reads its prior: the reference-measure
// mean of the table over the block (for factored tables through per-box
// prefix sums over positions, never by enumerating cells).
//
// Blocks of tables up to 4,194,304 band cells are summed in flat scratch
// arrays reused across calls under a generation stamp (an entry counts only
// when its stamp is current, so nothing is cleared between uses); larger
// grids use hash maps.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/banding/banded.hpp"
#include "core/error/error.hpp"

namespace norva::banding {

/// Prefix sums over positions of a factored table's measure.
struct BoxPrefix {
  /// Per box, per axis: [false, true] cumulative measure of the cells whose
  /// low mask is false / true; entry k totals the positions below k.
  std::vector<std::vector<std::array<std::vector<double>, 2>>> masked;
  /// Per axis, the cumulative measure over positions.
  std::vector<std::vector<double>> cum_mass;
};

/// A once-only cell holding a table's optional BoxPrefix. Concurrent first
/// uses may each build one; the first stored is the one every reader sees.
class PrefixCell {
 public:
  const std::optional<BoxPrefix>* get() const { return value_.load(std::memory_order_acquire); }
  /// Stores `built` unless a value is there already; returns the stored one.
  const std::optional<BoxPrefix>* set(std::optional<BoxPrefix> built);

 private:
  std::atomic<const std::optional<BoxPrefix>*> value_{nullptr};
  std::mutex mu_;
  std::unique_ptr<std::optional<BoxPrefix>> owned_;
};

/// Per-worker block accumulators, reused across calls.
struct BlockScratch {
  std::vector<std::pair<double, double>> sums;  // (Σ weight, Σ weight × value)
  std::vector<std::uint32_t> sum_stamps;
  std::vector<double> priors;
  std::vector<std::uint32_t> prior_stamps;
  std::uint32_t generation = 0;

  /// Caches a block's prior under the current generation.
  Status cache_prior(std::uint64_t block, double prior);
};

/// Tables with at most this many blocks use the flat scratch arrays.
inline constexpr std::uint64_t kScratchBlocks = 4194304;

struct Fidelity {
  std::span<PrefixCell> prefix_cells;  // one per table
  std::span<const Inter> inters;
  std::span<const std::vector<float>> sel_values;     // per table, per selection row
  std::span<const std::vector<float>> pseudo_values;  // per table, per pseudo row
  const RowSet* selection = nullptr;  // weights: curvature
  const RowSet* pseudo = nullptr;
  std::span<const std::uint8_t> halves;
  /// Per half, per raw feature, the master cuts learnt on that half.
  std::array<std::span<const std::vector<std::uint32_t>>, 2> master;
  std::span<const std::vector<std::uint32_t>> positions;  // per raw feature
  std::span<const std::vector<double>> measures;          // per raw feature
  std::array<double, 2> pseudo_weight{};
  double total_weight = 0.0;

  /// The move of every selection row for table t banded at `levels`.
  Result<std::vector<double>> moves_with(std::size_t t, std::span<const std::uint8_t> levels,
                                         BlockScratch& scratch) const;
  /// Σ_i c_i × s_i² / total_weight with s the summed moves of all tables,
  /// table t at levels_per_table[t].
  Result<double> combined_mse(std::span<const std::vector<std::uint8_t>> levels_per_table) const;
  /// The position ranges and member cells of every band of table t.
  Result<BandIndex> band_index(std::size_t t, std::span<const std::vector<std::uint32_t>> maps) const;
  /// The prefix sums of a factored table.
  Result<BoxPrefix> box_prefix(std::size_t t) const;
};

/// Σ (w_r × m_r) × m_r / total_weight over the rows both lists cover, from -0.0.
double state_loss(std::span<const double> moves, std::span<const double> weights, double total_weight);

}  // namespace norva::banding
