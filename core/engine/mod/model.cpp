// Tree constructors, single-row lookup, raw-feature counts and the schema
// version a model's trees require.

#include "core/engine/mod/model.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace norva::engine {

// Counts the distinct raw features behind the splits; a split whose axis lies outside provenance
// is skipped, not counted. The first kMaxDepth distinct ids go to the inline array and later ones
// to the vector, and n counts both, so each new id is searched in both. For example, axes that map
// to raws 4, 7, 4 give 2.
std::size_t distinct_raw_count(std::span<const Split> splits, std::span<const AxisProvenance> provenance) {
  // A tree has at most eight levels, so a linear scan over a small inline
  // array beats any set; longer split lists (never valid) spill to a vector.
  std::uint32_t inline_ids[kMaxDepth];
  std::vector<std::uint32_t> spill;
  std::size_t n = 0;
  for (const Split& s : splits) {
    if (s.axis >= provenance.size()) continue;
    const std::uint32_t raw = provenance[s.axis].raw.value;
    const std::uint32_t* const begin = inline_ids;
    const std::uint32_t* const end = inline_ids + std::min<std::size_t>(n, kMaxDepth);
    if (std::find(begin, end, raw) != end) continue;
    if (std::find(spill.begin(), spill.end(), raw) != spill.end()) continue;
    if (n < kMaxDepth) {
      inline_ids[n] = raw;
    } else {
      spill.push_back(raw);
    }
    ++n;
  }
  return n;
}

// Checks, in order, the depth range, that every split axis is in provenance, the distinct raw
// budget and the leaf count. A failed depth range or budget check is a FeatureBudget invariant,
// while a wrong leaf count is a shape mismatch.
Result<ObliviousTree> ObliviousTree::try_new(std::vector<Split> splits, std::vector<float> leaves,
                                             std::span<const AxisProvenance> provenance) {
  const std::size_t depth = splits.size();
  if (depth < 1 || depth > kMaxDepth) return NrError::invariant(Invariant::FeatureBudget);
  for (const Split& s : splits) {
    if (s.axis >= provenance.size()) {
      return NrError::internal(fmt::format("split axis {} absent from provenance", s.axis));
    }
  }
  // Every axis is inside the provenance here, so the count sees every split.
  const std::size_t distinct = distinct_raw_count(splits, provenance);
  if (distinct > kMaxDepth || distinct > depth) return NrError::invariant(Invariant::FeatureBudget);
  const std::size_t slots = leaf_slots(static_cast<unsigned>(depth));
  if (leaves.size() != slots) {
    return NrError::shape_mismatch(
        fmt::format("tree at depth {} needs {} leaf slots, got {}", depth, slots, leaves.size()));
  }
  ObliviousTree t;
  t.splits = std::move(splits);
  t.leaves = std::move(leaves);
  t.depth = static_cast<std::uint8_t>(depth);
  return t;
}

// Each level l sets bit l of the leaf index. Missing bin 0 follows missing_left, and any other bin
// sets the bit when it is at most bin_le. For example, splits (axis 0, bin_le 3) and (axis 1,
// bin_le 5) on bins [2, 7] give bits 1 and 0, so index 1.
Result<float> ObliviousTree::lookup(std::span<const std::uint8_t> row) const {
  std::size_t index = 0;
  for (std::size_t l = 0; l < splits.size(); ++l) {
    const Split& s = splits[l];
    if (s.axis >= row.size()) {
      return NrError::shape_mismatch(fmt::format("row has no axis {} for tree lookup", s.axis));
    }
    const std::uint8_t b = row[s.axis];
    const bool bit = b == 0 ? s.missing_left : b <= s.bin_le;
    index |= static_cast<std::size_t>(bit) << l;
  }
  if (index >= leaves.size()) {
    return NrError::internal(fmt::format("oblivious leaf index {} escaped 0..{}", index, leaves.size()));
  }
  return leaves[index];
}

// Builds a tree from stored parts. The depth must equal the split count and lie in 1..=kMaxDepth,
// and the leaves must fill every slot; each failure is a serialization error. No provenance is
// read, so split axes and the raw budget are left unchecked.
Result<ObliviousTree> finish_oblivious_tree(std::vector<Split> splits, std::vector<float> leaves, std::uint8_t depth) {
  if (depth != splits.size()) {
    return NrError::serialization(
        fmt::format("oblivious tree depth {} != splits len {}", static_cast<unsigned>(depth), splits.size()));
  }
  if (depth < 1 || depth > kMaxDepth) {
    return NrError::serialization(
        fmt::format("oblivious tree depth {} outside 1..={}", static_cast<unsigned>(depth), kMaxDepth));
  }
  const std::size_t slots = ObliviousTree::leaf_slots(depth);
  if (leaves.size() != slots) {
    return NrError::serialization(fmt::format("oblivious tree at depth {} needs {} leaf slots, got {}",
                                              static_cast<unsigned>(depth), slots, leaves.size()));
  }
  ObliviousTree t;
  t.splits = std::move(splits);
  t.leaves = std::move(leaves);
  t.depth = depth;
  return t;
}

namespace {

// Version 5 is the ceiling of the rule, so a walk can stop at the first tree
// that needs it.
constexpr std::uint32_t kBaseVersion = 2;
constexpr std::uint32_t kTopVersion = 5;

// More than 4 raws or a depth above 6 needs the top version. Exactly 4 raws needs 4, and a depth
// of 4 to 6 with fewer raws needs 3; anything else needs 2. For example, depth 5 on 2 raws gives
// 3, and depth 7 gives 5.
std::uint32_t tree_version(const ObliviousTree& tree, std::span<const AxisProvenance> provenance) {
  const std::size_t r = distinct_raw_count(tree.splits, provenance);
  const unsigned d = tree.depth;
  if (r > 4 || d > 6) return kTopVersion;
  if (r == 4) return 4;
  if (d >= 4) return 3;
  return kBaseVersion;
}

}  // namespace

// The model needs the highest version any of its trees needs, or 2 with no trees. The walk stops
// early once a tree needs the top version.
std::uint32_t Model::required_schema_version() const {
  std::uint32_t v = kBaseVersion;
  for (const WeightedTree& wt : trees) {
    v = std::max(v, tree_version(wt.tree, provenance));
    if (v == kTopVersion) break;
  }
  return v;
}

// The highest version over all class models, or 2 with no classes.
std::uint32_t MultiClassModel::required_schema_version() const {
  std::uint32_t v = kBaseVersion;
  for (const Model& m : classes) v = std::max(v, m.required_schema_version());
  return v;
}

}  // namespace norva::engine
