#pragma once
// A boosted model's trees compiled for row scoring, in one of three flat
// layouts chosen from the trees' depths and split axes:
//
//   Packed  every tree depth <= 3, every axis <= 255: one 64-byte line per
//           tree holding its header and all 8 leaf slots.
//   Arena   some tree deeper than 3, every axis <= 255: a 32-byte header per
//           tree; the first 2^depth leaves of every tree, back to back, in
//           one shared arena.
//   Wide    some axis above 255: 32-bit axes and a leaf list per tree.
//
// Trees keep model order in every layout, and every layout sums a row the
// same way, so all of them give bit-identical scores:
//
//   acc  = f64(base); acc += f64(leaf_t) * f64(alpha_t) for t in model order
//   corr = 0.0;       corr += cell value for each correction table in order
//   score = f32(acc + corr)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"

namespace norva::scoring {

/// Levels a tree may have in any layout.
inline constexpr unsigned kMaxLevels = 8;

/// A tree of depth <= 3 on axes <= 255 in one cache line.
struct alignas(64) PackedTree {
  std::uint8_t feat[3] = {0, 0, 0};    // axis of levels 0..2 (0 beyond the depth)
  std::uint8_t bin_le[3] = {0, 0, 0};  // threshold of levels 0..2 (0 beyond the depth)
  std::uint8_t missing_mask = 0;       // bit l = missing_left of level l
  std::uint8_t depth = 0;              // 1..=3
  float alpha = 0.0f;                  // tree weight
  float leaves[8] = {};                // the whole leaf table
};
static_assert(sizeof(PackedTree) == 64);

/// Header of a tree whose leaves live in the shared arena.
struct alignas(32) ArenaTree {
  std::uint8_t feat[kMaxLevels] = {};
  std::uint8_t bin_le[kMaxLevels] = {};
  std::uint8_t missing_mask = 0;
  std::uint8_t depth = 0;  // 1..=8
  float alpha = 0.0f;
  std::uint32_t leaf_offset = 0;  // first leaf in the arena
};
static_assert(sizeof(ArenaTree) == 32);

/// A tree that splits on some axis above 255.
struct WideTree {
  std::vector<float> leaves;  // the whole leaf table
  std::uint32_t feat[kMaxLevels] = {};
  std::uint8_t bin_le[kMaxLevels] = {};
  float alpha = 0.0f;
  std::uint8_t missing_mask = 0;
  std::uint8_t depth = 0;  // 1..=8
};

enum class Layout : std::uint8_t { Packed, Arena, Wide };

/// One compiled tree as the scorers walk it, whatever its layout.
struct TreeView {
  unsigned depth = 0;
  std::uint32_t axis[kMaxLevels] = {};  // 0 beyond the stored levels
  std::uint8_t bin_le[kMaxLevels] = {};
  std::uint8_t missing_mask = 0;
  float alpha = 0.0f;
  const float* leaves = nullptr;  // 2^depth readable slots once check_row_width passed

  /// The bit of level l for bin b: the missing side for bin 0, else b <= bin_le.
  unsigned bit(std::uint8_t b, unsigned l) const {
    return b == 0 ? (missing_mask >> l) & 1u : static_cast<unsigned>(b <= bin_le[l]);
  }
};

/// A model's trees in one layout plus a copy of its correction tables.
/// Built once per scoring call, never changed, read by all tiles at once.
class ScoringBank {
 public:
  /// Compiles the trees of a validated model and copies its correction tables.
  static Result<ScoringBank> from_model(const engine::Model& model);

  /// base + the weighted leaves of all trees + the row's correction, for one
  /// row of bins with one entry per axis.
  Result<float> score_row(std::span<const std::uint8_t> row, float base) const;

  /// The tree checks every row of n_axes bins meets, in tree and level order:
  /// levels within the layout's arrays, axes below n_axes, 2^depth leaves.
  /// They depend on no bin, so a scorer makes them once for all its rows.
  Status check_row_width(std::size_t n_axes) const;

  /// Tree t (model order) in the common form.
  TreeView tree(std::size_t t) const;

  Layout layout() const { return layout_; }
  std::span<const PackedTree> packed() const { return packed_; }
  std::span<const ArenaTree> arena_trees() const { return arena_trees_; }
  std::span<const float> arena() const { return arena_; }
  std::span<const WideTree> wide() const { return wide_; }
  const std::optional<engine::CorrectionBank>& correction() const { return correction_; }
  std::size_t n_trees() const;
  /// Sorted distinct axes read by the trees' levels and the correction tables.
  std::span<const std::uint32_t> used_axes() const { return used_axes_; }

 private:
  Layout layout_ = Layout::Packed;
  std::vector<PackedTree> packed_;
  std::vector<ArenaTree> arena_trees_;
  std::vector<float> arena_;
  std::vector<WideTree> wide_;
  std::optional<engine::CorrectionBank> correction_;
  std::vector<std::uint32_t> used_axes_;
};

/// Rows one call of add_tree_sums takes at most.
inline constexpr std::size_t kTreeBlock = 1024;

/// Adds every tree to the f64 sums of rows 0 .. n-1 (n <= kTreeBlock), in
/// model order: acc[r] += f64(leaf_t) × f64(alpha_t). col_of_axis[a] points at
/// the bin of row 0 on axis a, for every axis of used_axes(); the bank must
/// have passed check_row_width for the number of axes.
void add_tree_sums(const ScoringBank& bank, const std::uint8_t* const* col_of_axis, std::size_t n, double* acc);

/// As above, adding the same products to two sums per row (the row's sums
/// from two starting values), each in model order.
void add_tree_sums(const ScoringBank& bank, const std::uint8_t* const* col_of_axis, std::size_t n, double* acc,
                   double* acc2);

/// Scores rows[k] of `matrix` into out[k]. `base`, when given, has one entry
/// per matrix row and seeds each row's sum (0.0 otherwise). The first error
/// stops the tile; entries written before it stay written.
Status score_tile(const ScoringBank& bank, const data::BinnedMatrix& matrix, std::span<const std::uint32_t> rows,
                  std::optional<std::span<const float>> base, std::span<float> out);

}  // namespace norva::scoring
