/*
 * Keeps the per-row raw scores of the boosting loop in step with its trees. It can add one new
 * tree's leaves to every row, or to a covered list and a walked list of rows, and it can rebuild
 * the scores of a whole weighted tree list from scratch. Each entry point validates its lists,
 * spans and leaf ids first. Then for_positions writes rows in chunks, and add_leaf updates each
 * raw score together with its optional f64 mean. The recompute template serves the f64, f32 and
 * caller-buffer variants alike.
 */
#include "core/engine/boost/loop/raw_update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/engine/boost/loop/tree_walk.hpp"
#include "core/loss/link.hpp"
#include "core/util/checked.hpp"
#include "core/util/float.hpp"
#include "core/util/parallel.hpp"

namespace norva::engine::boost {
namespace {

// Passed to map_row_chunks in place of util::kParallelRows, it is a row count no list can exceed,
// so for_positions uses it to keep a pass on one thread.
constexpr std::size_t kNeverParallel = std::numeric_limits<std::size_t>::max();

// exp(leaf l) in f64 for the first min(|leaves|, 256) leaves, 1.0 for the rest.
std::array<double, 256> mu_factors(const ObliviousTree& tree) {
  // Only uint8 leaf ids index this array, so 256 slots cover every id a leaf map can hold.
  std::array<double, 256> f;
  f.fill(1.0);
  const std::size_t n = std::min<std::size_t>(tree.leaves.size(), f.size());
  for (std::size_t l = 0; l < n; ++l) f[l] = std::exp(static_cast<double>(tree.leaves[l]));
  return f;
}

// One row gains `leaf`; its mean follows (see the header).
inline void add_leaf(float& raw, double* mu, float leaf, double factor) {
  // Trace near the clamp: raw 29.9 plus leaf 0.2 gives 30.1, so mu becomes exp(30) directly. A
  // later leaf of -0.5 starts from old 30.1, so mu is again recomputed as exp(29.6) instead of
  // being multiplied.
  const float old = raw;
  const float now = old + leaf;
  raw = now;
  // A null mu means the caller keeps no mean buffer, and only the raw score moves.
  if (mu == nullptr) return;
  if (std::fabs(old) >= 30.0f || std::fabs(now) >= 30.0f) {
    *mu = static_cast<double>(std::exp(loss::clamp_keep_nan(now, -30.0f, 30.0f)));
  } else {
    *mu *= factor;
  }
}

// Largest row of a list plus one (0 when empty), and whether the list is
// strictly ascending, which makes its rows distinct and safe to write from
// several threads.
struct ListShape {
  std::size_t bound = 0;
  bool ascending = true;
};

// Example: rows {3, 7, 5} give bound 8 and ascending false, because 5 <= 7. A list {2, 2} is also
// not ascending, since the check is strict.
ListShape shape_of(std::span<const std::uint32_t> rows) {
  ListShape s;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    s.bound = std::max<std::size_t>(s.bound, std::size_t{rows[i]} + 1);
    if (i > 0 && rows[i] <= rows[i - 1]) s.ascending = false;
  }
  return s;
}

// The largest leaf id among map[0..count) reaches past the leaf list.
bool map_escapes(std::span<const std::uint8_t> map, std::size_t count, std::size_t n_leaves) {
  // Above 255 leaves every uint8 id is already below the leaf count, so no id can escape.
  if (n_leaves > 255) return false;
  std::uint8_t top = 0;
  for (std::size_t i = 0; i < count; ++i) top = std::max(top, map[i]);
  // Example: n_leaves 4 and map {0, 3, 4} give top 4 >= 4, so the map escapes; count 0 never
  // escapes.
  return count > 0 && top >= n_leaves;
}

// Runs body(i) for i in [0, count): in chunks, in parallel when allowed.
template <class Body>
void for_positions(std::size_t count, bool parallel, Body body) {
  // The body cannot fail: every fault was ruled out before the pass.
  util::map_row_chunks(count, parallel ? util::kParallelRows : kNeverParallel, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) body(i);
  });
}

template <class Out>
Status recompute(std::optional<std::span<const float>> offsets, const data::BinnedMatrix& matrix,
                 std::span<const WeightedTree> trees, float f0, const std::vector<bool>& drop_mask,
                 std::span<Out> out) {
  // Offsets may be longer than the matrix; only the first n_rows are read.
  const std::size_t n = matrix.n_rows;
  if (offsets && offsets->size() < n) return NrError::internal("refit offset row escaped");
  // Every kept tree's walk is prepared before any row is scored, so a walk failure leaves out
  // untouched.
  std::vector<WeightedWalk> kept;
  NR_TRY(util::try_reserve(kept, trees.size(), "ensemble raw"));
  for (std::size_t j = 0; j < trees.size(); ++j) {
    if (j < drop_mask.size() && drop_mask[j]) continue;
    NR_ASSIGN_OR_RETURN(TreeWalk walk, prepare_walk_all(trees[j].tree, matrix, n));
    kept.push_back({walk, static_cast<double>(trees[j].weight)});
  }
  const float* off = offsets ? offsets->data() : nullptr;
  return util::map_row_chunks(n, util::kParallelRows, [&](std::size_t begin, std::size_t end) -> Status {
    for (std::size_t r = begin; r < end; ++r) {
      double s = static_cast<double>(f0);
      if (off != nullptr) s += static_cast<double>(off[r]);
      for (const WeightedWalk& t : kept) s += static_cast<double>(t.walk.value(r)) * t.weight;
      // The check runs even for the f64 output, so both variants reject a sum that would not round
      // to a finite f32.
      if (!util::within_f32(s)) return NrError::internal("AGBM raw score is not finite/representable as f32");
      out[r] = static_cast<Out>(s);
    }
    return {};
  });
}

}  // namespace

Status update_raw(std::span<float> raw, std::optional<std::span<double>> mu, const data::BinnedMatrix& matrix,
                  const ObliviousTree& tree, std::optional<std::span<const std::uint8_t>> leaf_map) {
  // The length of raw sets how many rows are updated. The leaf map and mu must each reach at least
  // that far.
  const std::size_t n = raw.size();
  std::array<double, 256> factor{};
  if (mu) factor = mu_factors(tree);
  double* mu_data = mu ? mu->data() : nullptr;
  if (leaf_map) {
    const std::span<const std::uint8_t> map = *leaf_map;
    if (map.size() < n) return NrError::internal("update_raw precomputed membership row escaped");
    if (map_escapes(map, n, tree.leaves.size())) return NrError::internal("update_raw precomputed leaf escaped");
    if (mu && mu->size() < n) return NrError::internal("update_raw mu row escaped");
    // Positions 0..n are distinct rows, so this pass is always allowed to run in parallel.
    for_positions(n, true, [&](std::size_t i) {
      const std::uint8_t l = map[i];
      add_leaf(raw[i], mu_data ? mu_data + i : nullptr, tree.leaves[l], factor[l]);
    });
    return {};
  }
  // Without a map, each row's leaf comes from walking the tree over the matrix's first n rows.
  NR_ASSIGN_OR_RETURN(const TreeWalk walk, prepare_walk_all(tree, matrix, n));
  if (mu && mu->size() < n) return NrError::internal("update_raw mu walk row escaped");
  for_positions(n, true, [&](std::size_t i) {
    const std::size_t l = walk.leaf(i);
    add_leaf(raw[i], mu_data ? mu_data + i : nullptr, tree.leaves[l], factor[l]);
  });
  return {};
}

Status update_raw_split(std::span<float> raw, std::optional<std::span<double>> mu, const data::BinnedMatrix& matrix,
                        const ObliviousTree& tree, std::span<const std::uint8_t> leaf_map,
                        std::span<const std::uint32_t> covered, std::span<const std::uint32_t> walked) {
  // Both lists are checked before either is written.
  const ListShape cov = shape_of(covered);
  if (leaf_map.size() < covered.size()) {
    return NrError::internal("update_raw_split covered row escaped membership map");
  }
  if (cov.bound > raw.size()) return NrError::internal("update_raw_split covered row escaped raw");
  if (map_escapes(leaf_map, covered.size(), tree.leaves.size())) {
    return NrError::internal("update_raw_split leaf escaped");
  }
  if (mu && cov.bound > mu->size()) return NrError::internal("update_raw_split covered mu row escaped");
  const ListShape wal = shape_of(walked);
  if (wal.bound > raw.size()) return NrError::internal("update_raw_split walk row escaped raw");
  // The walk is indexed by row id up to wal.bound, so walk.leaf(r) below reads by row, while the
  // covered pass reads leaf_map by list position.
  NR_ASSIGN_OR_RETURN(const TreeWalk walk, prepare_walk_rows(tree, matrix, walked, wal.bound));
  if (mu && wal.bound > mu->size()) return NrError::internal("update_raw_split walk mu row escaped");

  std::array<double, 256> factor{};
  if (mu) factor = mu_factors(tree);
  double* mu_data = mu ? mu->data() : nullptr;
  // A list with repeated rows adds to the same row more than once: it runs in
  // list order on one thread.
  for_positions(covered.size(), cov.ascending, [&](std::size_t p) {
    const std::size_t r = covered[p];
    const std::uint8_t l = leaf_map[p];
    add_leaf(raw[r], mu_data ? mu_data + r : nullptr, tree.leaves[l], factor[l]);
  });
  for_positions(walked.size(), wal.ascending, [&](std::size_t p) {
    const std::size_t r = walked[p];
    const std::size_t l = walk.leaf(r);
    add_leaf(raw[r], mu_data ? mu_data + r : nullptr, tree.leaves[l], factor[l]);
  });
  return {};
}

Result<std::vector<double>> raw64_from_tree_alphas_kept(std::optional<std::span<const float>> offsets,
                                                        const data::BinnedMatrix& matrix,
                                                        std::span<const WeightedTree> trees, float f0,
                                                        const std::vector<bool>& drop_mask) {
  NR_ASSIGN_OR_RETURN(std::vector<double> out, util::try_alloc<double>(matrix.n_rows, "ensemble raw"));
  NR_TRY(recompute<double>(offsets, matrix, trees, f0, drop_mask, std::span<double>(out)));
  return out;
}

Result<std::vector<float>> raw_from_tree_alphas_kept(std::optional<std::span<const float>> offsets,
                                                     const data::BinnedMatrix& matrix,
                                                     std::span<const WeightedTree> trees, float f0,
                                                     const std::vector<bool>& drop_mask) {
  NR_ASSIGN_OR_RETURN(std::vector<float> out, util::try_alloc<float>(matrix.n_rows, "ensemble raw"));
  NR_TRY(recompute<float>(offsets, matrix, trees, f0, drop_mask, std::span<float>(out)));
  return out;
}

Status raw_from_tree_alphas_kept_into(std::optional<std::span<const float>> offsets, const data::BinnedMatrix& matrix,
                                      std::span<const WeightedTree> trees, float f0,
                                      const std::vector<bool>& drop_mask, std::span<float> out) {
  // Unlike the offsets, the caller's buffer must match n_rows exactly.
  if (out.size() != matrix.n_rows) {
    return NrError::shape_mismatch(fmt::format("ensemble raw out len {} != n_rows {}", out.size(), matrix.n_rows));
  }
  return recompute<float>(offsets, matrix, trees, f0, drop_mask, out);
}

}  // namespace norva::engine::boost
