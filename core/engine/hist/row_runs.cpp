#include "core/engine/hist/row_runs.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/util/checked.hpp"

namespace norva::engine::hist::detail {

Result<LeafRuns> group_by_leaf(std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                               std::size_t n_leaves, const Chunks& chunks, const RowChecks& checks) {
  LeafRuns out;
  out.n_runs = std::min(n_leaves, kLeafIds);
  const std::size_t n_runs = out.n_runs;
  NR_ASSIGN_OR_RETURN(out.bounds, util::try_alloc<std::size_t>(chunks.n * n_runs + 1, "histogram row runs"));
  out.bounds[chunks.n * n_runs] = chunks.n_rows;
  NR_ASSIGN_OR_RETURN(out.leaf_rows, util::try_alloc<std::size_t>(n_runs, "histogram row runs"));
  if (chunks.n == 0) return out;
  const std::uint32_t* ids = rows.data();
  const std::uint8_t* leaves = leaf_map.data();
  const std::size_t bound = checks.bound;

  if (n_leaves == 1) {
    out.order = rows;
    const bool late = checks.late_single_leaf;
    std::vector<std::uint8_t> leaf_or(chunks.n, 0);
    std::vector<std::uint8_t> shifted(chunks.n, 0);  // some row id differs from its position
    NR_TRY(util::for_each_index(chunks.n, [&](std::size_t k) -> Status {
      unsigned any = 0;
      std::size_t off = 0;
      for (std::size_t i = chunks.begin(k); i < chunks.end(k); ++i) {
        const std::uint32_t r = ids[i];
        if (r >= bound || (!late && leaves[r] != 0)) [[unlikely]] {
          return checks.error(chunks.begin(k), i);
        }
        any |= leaves[r];
        off |= r ^ i;
      }
      out.bounds[k] = chunks.begin(k);
      leaf_or[k] = static_cast<std::uint8_t>(any);
      shifted[k] = off != 0 ? 1 : 0;
      return {};
    }));
    if (std::any_of(leaf_or.begin(), leaf_or.end(), [](std::uint8_t x) { return x != 0; })) {
      return NrError::internal(std::string(checks.late_leaf_error));
    }
    out.leaf_rows[0] = chunks.n_rows;
    out.identity = std::none_of(shifted.begin(), shifted.end(), [](std::uint8_t x) { return x != 0; });
    return out;
  }

  NR_TRY(util::try_grow("histogram row runs",
                        [&] { out.storage = std::make_unique_for_overwrite<std::uint32_t[]>(chunks.n_rows); }));
  std::uint32_t* order = out.storage.get();
  NR_TRY(util::for_each_index(chunks.n, [&](std::size_t k) -> Status {
    // Counting sort of the chunk by leaf: counts, then run starts, then rows.
    // A chunk whose leaf ids never decrease (all its rows in one leaf, as
    // after the first split) is already in run order and is copied.
    std::array<std::size_t, kLeafIds> next{};
    std::uint8_t prev = 0;
    bool sorted = true;
    for (std::size_t i = chunks.begin(k); i < chunks.end(k); ++i) {
      const std::uint32_t r = ids[i];
      if (r >= bound || leaves[r] >= n_runs) [[unlikely]] {
        return checks.error(chunks.begin(k), i);
      }
      const std::uint8_t l = leaves[r];
      sorted &= l >= prev;
      prev = l;
      ++next[l];
    }
    std::size_t pos = chunks.begin(k);
    for (std::size_t l = 0; l < n_runs; ++l) {
      const std::size_t len = next[l];
      out.bounds[k * n_runs + l] = pos;
      next[l] = pos;
      pos += len;
    }
    if (sorted) {
      std::copy(ids + chunks.begin(k), ids + chunks.end(k), order + chunks.begin(k));
      return {};
    }
    for (std::size_t i = chunks.begin(k); i < chunks.end(k); ++i) {
      const std::uint32_t r = ids[i];
      order[next[leaves[r]]++] = r;
    }
    return {};
  }));
  out.order = std::span<const std::uint32_t>(order, chunks.n_rows);
  for (std::size_t k = 0; k < chunks.n; ++k) {
    for (std::size_t l = 0; l < n_runs; ++l) out.leaf_rows[l] += out.run_end(k, l) - out.run_begin(k, l);
  }
  return out;
}

namespace {

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

}  // namespace

// One worker: blocks of up to eight axes over all leaves. Several: such blocks
// cut further into leaf ranges of about equal row counts; with too few leaves
// holding rows, whole blocks whose chunks are summed in parallel, or, for a
// single chunk, narrower axis blocks.
Plan plan_units(std::size_t n_axes, std::span<const std::size_t> leaf_rows, std::size_t n_chunks) {
  const std::size_t width = util::pool_width();
  std::size_t active = 0;
  std::size_t total = 0;
  for (const std::size_t n : leaf_rows) {
    active += n != 0 ? 1 : 0;
    total += n;
  }
  Plan plan;
  std::size_t block = kBlockAxes;
  std::size_t groups = 1;
  if (width > 1 && active > 0) {
    const std::size_t want = 2 * width;
    const std::size_t blocks8 = ceil_div(n_axes, kBlockAxes);
    if (blocks8 * active >= want) {
      // Four units per worker where the leaves allow it, so that a worker
      // left with a heavy unit does not hold up the level.
      groups = std::min(active, ceil_div(2 * want, blocks8));
    } else if (n_chunks > 1) {
      plan.chunk_parallel = true;
    } else {
      groups = active;
      const std::size_t n_blocks = std::min(n_axes, ceil_div(width, groups));
      block = std::clamp<std::size_t>(ceil_div(n_axes, n_blocks), 1, kBlockAxes);
    }
  }
  // Leaf ranges: contiguous, each closed once it holds its share of the rows.
  std::vector<std::pair<std::size_t, std::size_t>> leaf_ranges;
  const std::size_t n_runs = leaf_rows.size();
  if (groups <= 1) {
    leaf_ranges.emplace_back(0, n_runs);
  } else {
    std::size_t start = 0;
    std::size_t acc = 0;
    for (std::size_t l = 0; l < n_runs; ++l) {
      acc += leaf_rows[l];
      const std::size_t closed = leaf_ranges.size() + 1;
      if (closed < groups && acc * groups >= closed * total) {
        leaf_ranges.emplace_back(start, l + 1);
        start = l + 1;
      }
    }
    if (start < n_runs) leaf_ranges.emplace_back(start, n_runs);
  }
  // Axis blocks of at most `block` axes, as equal as the count allows (20
  // axes in blocks of eight: 7, 7 and 6), so that units weigh alike.
  const std::size_t n_blocks = ceil_div(n_axes, block);
  std::size_t a = 0;
  for (std::size_t i = 0; i < n_blocks; ++i) {
    const std::size_t w = n_axes / n_blocks + (i < n_axes % n_blocks ? 1 : 0);
    for (const auto& [l0, l1] : leaf_ranges) plan.units.push_back({a, a + w, l0, l1});
    a += w;
  }
  return plan;
}

}  // namespace norva::engine::hist::detail
