// Compiling a model's trees into a scoring layout, and the single-row scorer.

#include "core/scoring/tree_bank.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <type_traits>

#include "core/engine/mod/correction.hpp"
#include "core/util/checked.hpp"

namespace norva::scoring {
namespace {

// Axes up to this value fit the u8 `feat` arrays of the Packed and Arena layouts. from_model picks
// Wide as soon as any split axis is above it.
constexpr std::uint32_t kNarrowAxisMax = 255;
// The number of levels a PackedTree stores. A model whose trees are all this deep or shallower
// gets the Packed layout.
constexpr unsigned kPackedLevels = 3;

// Copies each split's axis, threshold and missing side into the level arrays. It then copies
// exactly 8 leaves whatever the depth, so even a depth-2 tree needs a leaf table of at least 8
// entries; a shorter one is an internal error. The depth and axis checks repeat what from_model's
// layout choice already ensures.
Status build_packed(const engine::WeightedTree& wt, PackedTree& out) {
  const engine::ObliviousTree& tree = wt.tree;
  for (std::size_t l = 0; l < tree.splits.size(); ++l) {
    if (l >= kPackedLevels) return NrError::internal("tree depth escaped packed feat array");
    const engine::Split& s = tree.splits[l];
    if (s.axis > kNarrowAxisMax) return NrError::internal("packed_ok accepted a non-u8 axis");
    out.feat[l] = static_cast<std::uint8_t>(s.axis);
    out.bin_le[l] = s.bin_le;
    // Bit l is set when level l sends missing rows left. For example, missing_left on levels 0 and
    // 2 gives mask 0b101 = 5.
    out.missing_mask |= static_cast<std::uint8_t>(s.missing_left ? 1u << l : 0u);
  }
  if (tree.leaves.size() < 8) return NrError::internal("tree leaf table shorter than 2^depth");
  out.depth = tree.depth;
  out.alpha = wt.weight;
  std::copy_n(tree.leaves.begin(), 8, out.leaves);
  return {};
}

// Works like build_packed, but the leaves are appended to the shared arena. leaf_offset records
// the arena length before the append, so each tree's leaves start where the previous tree's end.
// For example, depths 4 then 5 give offsets 0 and 16 and an arena of 48 floats.
Status build_arena(const engine::WeightedTree& wt, ArenaTree& out, std::vector<float>& arena) {
  const engine::ObliviousTree& tree = wt.tree;
  for (std::size_t l = 0; l < tree.splits.size(); ++l) {
    if (l >= kMaxLevels) return NrError::internal("tree depth escaped arena feat array");
    const engine::Split& s = tree.splits[l];
    if (s.axis > kNarrowAxisMax) return NrError::internal("packed_ok accepted a non-u8 axis");
    out.feat[l] = static_cast<std::uint8_t>(s.axis);
    out.bin_le[l] = s.bin_le;
    out.missing_mask |= static_cast<std::uint8_t>(s.missing_left ? 1u << l : 0u);
  }
  // Depth must equal the split count so that the scorer's 2^depth leaf index only uses levels that
  // have stored splits. Depth must also stay within the 8-slot arrays.
  if (tree.depth > kMaxLevels || tree.depth != tree.splits.size()) {
    return NrError::internal(fmt::format("arena bank: tree depth {} inconsistent with {} splits (cap {})",
                                         static_cast<unsigned>(tree.depth), tree.splits.size(), kMaxLevels));
  }
  const std::size_t n_leaves = std::size_t{1} << tree.depth;
  if (tree.leaves.size() < n_leaves) return NrError::internal("tree leaf table shorter than 2^depth");
  // The offset is stored as u32, so the arena length before this tree's leaves must fit in u32.
  if (arena.size() > std::numeric_limits<std::uint32_t>::max()) {
    return NrError::internal("scoring leaf arena exceeded u32 addressing");
  }
  out.leaf_offset = static_cast<std::uint32_t>(arena.size());
  out.depth = tree.depth;
  out.alpha = wt.weight;
  // Only the addressable slots are copied: the arena has no spare slots.
  arena.insert(arena.end(), tree.leaves.begin(), tree.leaves.begin() + static_cast<std::ptrdiff_t>(n_leaves));
  return {};
}

// Axes keep their full 32 bits and the whole leaf vector is copied. The 2^depth leaf bound is not
// checked here; check_row_width checks it.
Status build_wide(const engine::WeightedTree& wt, WideTree& out) {
  const engine::ObliviousTree& tree = wt.tree;
  for (std::size_t l = 0; l < tree.splits.size(); ++l) {
    if (l >= kMaxLevels) return NrError::internal("tree depth escaped wide feat array");
    const engine::Split& s = tree.splits[l];
    out.feat[l] = s.axis;
    out.bin_le[l] = s.bin_le;
    out.missing_mask |= static_cast<std::uint8_t>(s.missing_left ? 1u << l : 0u);
  }
  out.leaves = tree.leaves;
  out.alpha = wt.weight;
  out.depth = tree.depth;
  return {};
}

// Copies the stored levels of a layout's header into the common form.
template <class Tree>
TreeView view_of(const Tree& t, const float* leaves) {
  TreeView v;
  v.depth = t.depth;
  for (unsigned l = 0; l < std::extent_v<decltype(Tree::feat)>; ++l) {
    v.axis[l] = t.feat[l];
    v.bin_le[l] = t.bin_le[l];
  }
  v.missing_mask = t.missing_mask;
  v.alpha = t.alpha;
  v.leaves = leaves;
  return v;
}

// The levels of one tree against a row of n_axes bins; `layout` names the
// layout in the messages.
template <class Tree>
Status check_levels(const Tree& t, std::size_t n_axes, std::string_view layout) {
  constexpr unsigned kLevels = std::extent_v<decltype(Tree::feat)>;
  for (unsigned l = 0; l < t.depth; ++l) {
    if (l >= kLevels) return NrError::internal(fmt::format("{} tree level escaped feat array", layout));
    if (t.feat[l] >= n_axes) {
      return NrError::shape_mismatch(fmt::format("row has no axis {} for {} scoring", t.feat[l], layout));
    }
  }
  return {};
}

}  // namespace

// Only the vector of the active layout is filled, so the count comes from that vector alone.
std::size_t ScoringBank::n_trees() const {
  switch (layout_) {
    case Layout::Packed: return packed_.size();
    case Layout::Arena: return arena_trees_.size();
    case Layout::Wide: return wide_.size();
  }
  return 0;
}

// All splits are scanned first to choose the layout. Any axis above 255 forces Wide, even for deep
// trees. Otherwise any depth above 3 gives Arena, and everything else gives Packed. For example,
// depths {2,3} on axes up to 40 give Packed, while depths {2,6} give Arena.
Result<ScoringBank> ScoringBank::from_model(const engine::Model& model) {
  bool narrow = true;
  bool deep = false;
  for (const engine::WeightedTree& wt : model.trees) {
    if (wt.tree.depth > kPackedLevels) deep = true;
    for (const engine::Split& s : wt.tree.splits) {
      if (s.axis > kNarrowAxisMax) narrow = false;
    }
  }
  std::vector<std::uint32_t> used;
  ScoringBank bank;
  bank.layout_ = !narrow ? Layout::Wide : (deep ? Layout::Arena : Layout::Packed);
  const std::size_t n = model.trees.size();
  NR_TRY(util::try_grow(NrError::internal("scoring bank allocation failed"), [&]() -> Status {
    switch (bank.layout_) {
      case Layout::Packed:
        bank.packed_.resize(n);
        for (std::size_t t = 0; t < n; ++t) NR_TRY(build_packed(model.trees[t], bank.packed_[t]));
        break;
      case Layout::Arena:
        bank.arena_trees_.resize(n);
        for (std::size_t t = 0; t < n; ++t) NR_TRY(build_arena(model.trees[t], bank.arena_trees_[t], bank.arena_));
        break;
      case Layout::Wide:
        bank.wide_.resize(n);
        for (std::size_t t = 0; t < n; ++t) NR_TRY(build_wide(model.trees[t], bank.wide_[t]));
        break;
    }
    // The axes the scorers read: every level below a tree's depth (a level
    // beyond its splits reads axis 0), then the correction axes.
    for (std::size_t t = 0; t < n; ++t) {
      const TreeView v = bank.tree(t);
      for (unsigned l = 0; l < std::min(v.depth, kMaxLevels); ++l) used.push_back(v.axis[l]);
    }
    if (model.correction) {
      bank.correction_ = *model.correction;
      for (const engine::CorrectionTable& ct : model.correction->tables) {
        used.insert(used.end(), ct.axes.begin(), ct.axes.end());
      }
    }
    return {};
  }));
  // Sorting and removing duplicates leaves each axis once. For example, reads {3,0,3,7} become
  // {0,3,7}.
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  bank.used_axes_ = std::move(used);
  return bank;
}

// t is not bounds-checked, so callers must keep t < n_trees(). The Arena view points into arena_,
// which stays valid because the bank never changes after from_model.
TreeView ScoringBank::tree(std::size_t t) const {
  switch (layout_) {
    case Layout::Packed: return view_of(packed_[t], packed_[t].leaves);
    case Layout::Arena: return view_of(arena_trees_[t], arena_.data() + arena_trees_[t].leaf_offset);
    case Layout::Wide: return view_of(wide_[t], wide_[t].leaves.data());
  }
  return {};
}

// Arena needs the last leaf index, leaf_offset + 2^depth - 1, inside the arena. For example,
// offset 16 at depth 5 gives index 47, which needs an arena length of at least 48. Packed needs no
// leaf check because check_levels limits it to depth 3, which uses at most the 8 stored leaves.
Status ScoringBank::check_row_width(std::size_t n_axes) const {
  switch (layout_) {
    case Layout::Packed:
      for (const PackedTree& t : packed_) NR_TRY(check_levels(t, n_axes, "packed"));
      break;
    case Layout::Arena:
      for (const ArenaTree& t : arena_trees_) {
        NR_TRY(check_levels(t, n_axes, "arena"));
        const std::size_t last = static_cast<std::size_t>(t.leaf_offset) + (std::size_t{1} << t.depth) - 1;
        if (last >= arena_.size()) {
          return NrError::internal(
              fmt::format("arena leaf index {} escaped the leaf arena (len {})", last, arena_.size()));
        }
      }
      break;
    case Layout::Wide:
      for (const WideTree& t : wide_) {
        NR_TRY(check_levels(t, n_axes, "wide"));
        if ((std::size_t{1} << t.depth) > t.leaves.size()) {
          return NrError::internal("wide leaf index escaped the tree's leaf table");
        }
      }
      break;
  }
  return {};
}

// The row width is checked on every call. Sums run in double and in model order, and the
// correction is summed on its own and added once at the end, matching the formula every layout
// shares.
Result<float> ScoringBank::score_row(std::span<const std::uint8_t> row, float base) const {
  NR_TRY(check_row_width(row.size()));
  double acc = static_cast<double>(base);
  const std::size_t n = n_trees();
  for (std::size_t t = 0; t < n; ++t) {
    const TreeView v = tree(t);
    std::size_t index = 0;
    // Level l sets bit l of the leaf index. For example, at depth 2 with bins (0, 5), missing_mask
    // 1 and bin_le[1] = 4: bit 0 is 1 (missing side) and bit 1 is 0 (5 > 4), giving index 1.
    for (unsigned l = 0; l < v.depth; ++l) index |= std::size_t{v.bit(row[v.axis[l]], l)} << l;
    acc += static_cast<double>(v.leaves[index]) * static_cast<double>(v.alpha);
  }
  double corr = 0.0;
  if (correction_) {
    // The correction tables read the row's bins by axis through this lambda, with the row length
    // as the axis count.
    NR_ASSIGN_OR_RETURN(corr, engine::correction_sum(*correction_, row.size(),
                                                     [&](std::uint32_t axis) { return row[axis]; }));
  }
  return static_cast<float>(acc + corr);
}

}  // namespace norva::scoring
