/*
 * Builds, for each (pass, axis) job, an order of the axis's master positions by agglomerative
 * merging. master_groups buckets selection rows (only the job's half on passes 0 and 1, all of
 * them on pass 2) and pseudo rows by their position on the axis. For each raw table on that axis,
 * it totals weight W and weighted value S per cell of the table's other axes, keyed by table and
 * cell. merge_order then pools adjacent positions by least pooled squared loss and records the
 * absorbed position at each step. master_cuts runs the jobs across the thread pool and files each
 * order under its pass and axis.
 */
#include "core/banding/master_cuts.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>

#include "core/banding/ix.hpp"
#include "core/util/parallel.hpp"

namespace norva::banding {
namespace {

// Cross grids up to this many cells are totalled in a dense accumulator.
constexpr std::uint64_t kDenseCross = std::uint64_t{1} << 20;
// A list this many times longer than the other is searched, not walked.
constexpr std::size_t kSearchRatio = 16;

// Comparator for lower_bound over a group sorted by key.
bool less_key(const GroupEntry& e, unsigned __int128 key) { return e.key < key; }

// Dense totals of one table's cross cells, reused across positions and tables.
struct CrossAccumulator {
  // Per cross cell: total weight, and total weight × value.
  std::vector<std::pair<double, double>> slots;
  // Set to 1 once a cell is touched at the current position, so noted lists each cell once.
  std::vector<std::uint8_t> seen;
  // Cells touched at the current position. Only these are emitted and reset, so clearing costs the
  // touched count rather than the grid size.
  std::vector<std::uint64_t> noted;
};

}  // namespace

Result<std::vector<MasterGroup>> master_groups(const MasterInputs& in, MasterJob job) {
  if (job.pass > 2) return index_error("cut pass");
  if (job.axis >= in.cell_counts.size()) return index_error("cell count");
  const std::uint64_t n = in.cell_counts[job.axis];
  // An axis with two cells or fewer yields no groups and so no merges.
  if (n <= 2) return std::vector<MasterGroup>{};
  if (job.axis >= in.positions.size()) return index_error("axis order");
  if (job.axis >= in.raw_tables.size()) return index_error("raw tables");
  const std::vector<std::uint32_t>& pos = in.positions[job.axis];
  const RowSet& sel = *in.sel;
  const RowSet& pseudo = *in.pseudo;
  const std::size_t n_sel = sel.weights.size();
  const std::size_t n_pseudo = pseudo.weights.size();
  // Each pseudo row carries an equal share of pass_totals[pass]·pseudo_share; for example, a total
  // of 1000, a share of 0.1 and 50 pseudo rows give 2 each. The max with 1 keeps an empty pseudo
  // set from dividing by zero.
  const double omega = in.pass_totals[job.pass] * in.pseudo_share / static_cast<double>(std::max<std::size_t>(n_pseudo, 1));

  // Members by position: selection rows in row order, then pseudo rows.
  if (job.axis >= sel.cells.size() || job.axis >= pseudo.cells.size()) return index_error("row cell");
  const std::vector<std::uint32_t>& sel_col = sel.cells[job.axis];
  const std::vector<std::uint32_t>& pseudo_col = pseudo.cells[job.axis];
  // Member ids number selection rows from 0 and pseudo rows from n_sel onward, so one uint32 id
  // identifies both the set and the row. Position 0 is never recorded.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> recorded;  // (position, member id)
  auto record = [&](std::uint32_t cell, std::uint64_t id) -> Status {
    if (cell >= pos.size()) return index_error("master position");
    const std::uint32_t q = pos[cell];
    if (q == 0) return {};
    if (id > std::numeric_limits<std::uint32_t>::max()) return index_error("master row");
    recorded.emplace_back(q, static_cast<std::uint32_t>(id));
    return {};
  };
  for (std::size_t r = 0; r < n_sel; ++r) {
    // Passes 0 and 1 keep only the selection rows in that half; pass 2 keeps all of them.
    if (job.pass < 2 && (r >= in.halves.size() || in.halves[r] != job.pass)) continue;
    if (r >= sel_col.size()) return index_error("row cell");
    NR_TRY(record(sel_col[r], r));
  }
  for (std::size_t j = 0; j < n_pseudo; ++j) {
    if (j >= pseudo_col.size()) return index_error("row cell");
    NR_TRY(record(pseudo_col[j], std::uint64_t{n_sel} + j));
  }
  // Counting sort by position: start holds each position's offset into members. Example: positions
  // 1, 3, 1 with n = 4 give start = {0, 0, 2, 2, 3}, so position 1 owns members[0, 2) and position
  // 3 owns members[2, 3), each in recording order.
  std::vector<std::size_t> start(static_cast<std::size_t>(n) + 1, 0);
  for (const auto& [q, id] : recorded) {
    if (q >= n) return index_error("master bucket");
    ++start[q + 1];
  }
  for (std::size_t q = 0; q < n; ++q) start[q + 1] += start[q];
  std::vector<std::uint32_t> members(recorded.size());
  {
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (const auto& [q, id] : recorded) {
      if (fill[q] >= members.size()) return index_error("master order");
      members[fill[q]++] = id;
    }
  }

  // One group per position; group 0 stays empty because position 0 is never recorded.
  std::vector<MasterGroup> groups(static_cast<std::size_t>(n));
  CrossAccumulator acc;
  std::vector<GroupEntry> triples;
  std::vector<std::uint64_t> radices;
  std::vector<std::uint64_t> other_axes;
  for (const std::size_t t : in.raw_tables[job.axis]) {
    if (t >= in.inters.size()) return index_error("raw tables");
    const Inter& inter = in.inters[t];
    if (t >= in.sel_values.size()) return index_error("selection values");
    if (t >= in.pseudo_values.size()) return index_error("pseudo values");
    const std::vector<float>& sv = in.sel_values[t];
    const std::vector<float>& pv = in.pseudo_values[t];
    radices.clear();
    other_axes.clear();
    std::uint64_t k_cells = 1;
    // Collects the table's other axes, with their cell counts as radices. An overflowing product
    // saturates and forces the sparse path.
    for (std::size_t i = 0; i < inter.axes.size() && i < inter.cells.size(); ++i) {
      if (inter.axes[i] == job.axis) continue;
      other_axes.push_back(inter.axes[i]);
      radices.push_back(inter.cells[i]);
      if (__builtin_mul_overflow(k_cells, inter.cells[i], &k_cells)) k_cells = std::numeric_limits<std::uint64_t>::max();
    }
    for (const std::uint64_t a : other_axes) {
      if (a >= sel.cells.size() || a >= pseudo.cells.size()) return index_error("row cell");
    }
    const bool dense = k_cells <= kDenseCross;
    // Dense slots grow to the largest grid seen and are reused across tables.
    if (dense && acc.slots.size() < k_cells) {
      acc.slots.resize(static_cast<std::size_t>(k_cells), {0.0, 0.0});
      acc.seen.resize(static_cast<std::size_t>(k_cells), 0);
    }
    // Putting the table index in the high 64 bits keeps keys of different tables apart and orders
    // a group's entries by table first, then by cross cell.
    const unsigned __int128 table_key = static_cast<unsigned __int128>(t) << 64;

    for (std::size_t q = 1; q < n; ++q) {
      triples.clear();
      for (std::size_t k = start[q]; k < start[q + 1]; ++k) {
        const std::uint32_t id = members[k];
        const bool is_sel = id < n_sel;
        const std::size_t row = is_sel ? id : id - n_sel;
        const RowSet& set = is_sel ? sel : pseudo;
        std::uint64_t x = 0;
        // Mixed-radix index of the row's cells on the other axes: radices {3, 4} and cells (2, 1)
        // give 2·4 + 1 = 9.
        for (std::size_t i = 0; i < other_axes.size(); ++i) {
          const std::vector<std::uint32_t>& col = set.cells[other_axes[i]];
          if (row >= col.size()) return index_error("row cell");
          x = x * radices[i] + col[row];
        }
        double w;
        double v;
        if (is_sel) {
          if (row >= sel.weights.size()) return index_error("selection weight");
          if (row >= sv.size()) return index_error("selection value");
          w = sel.weights[row];
          v = sv[row];
        } else {
          if (row >= pv.size()) return index_error("pseudo value");
          // Pseudo rows use the shared weight omega instead of a row weight.
          w = omega;
          v = pv[row];
        }
        if (dense) {
          if (x >= acc.slots.size()) return index_error("cross cell");
          if (!acc.seen[x]) {
            acc.seen[x] = 1;
            acc.noted.push_back(x);
          }
          acc.slots[x].first += w;
          acc.slots[x].second += w * v;
        } else {
          triples.push_back({table_key | x, w, w * v});
        }
      }
      MasterGroup& g = groups[q];
      if (dense) {
        // Touched cells are emitted in ascending order and their slots zeroed, leaving the
        // accumulator clean for the next position.
        std::sort(acc.noted.begin(), acc.noted.end());
        for (const std::uint64_t x : acc.noted) {
          g.push_back({table_key | x, acc.slots[x].first, acc.slots[x].second});
          acc.slots[x] = {0.0, 0.0};
          acc.seen[x] = 0;
        }
        acc.noted.clear();
      } else {
        // Sparse path: sort by key, then add each run of equal keys into one entry.
        std::stable_sort(triples.begin(), triples.end(),
                         [](const GroupEntry& a, const GroupEntry& b) { return a.key < b.key; });
        for (std::size_t k = 0; k < triples.size();) {
          GroupEntry e{triples[k].key, 0.0, 0.0};
          for (; k < triples.size() && triples[k].key == e.key; ++k) {
            e.w += triples[k].w;
            e.s += triples[k].s;
          }
          g.push_back(e);
        }
      }
    }
  }
  // Entries arrive in ascending key order only when raw_tables lists its tables in ascending
  // order; otherwise the group is sorted here, because merge_cost and pool rely on sorted keys.
  for (MasterGroup& g : groups) {
    const bool ascending = std::adjacent_find(g.begin(), g.end(), [](const GroupEntry& a, const GroupEntry& b) {
                             return a.key >= b.key;
                           }) == g.end();
    if (!ascending) {
      std::stable_sort(g.begin(), g.end(), [](const GroupEntry& a, const GroupEntry& b) { return a.key < b.key; });
    }
  }
  return groups;
}

namespace {

// The rise in weighted squared error when two cells share one mean: S_a²/W_a + S_b²/W_b −
// (S_a+S_b)²/(W_a+W_b). Example: W 1, S 1 and W 1, S 3 give 1 + 9 − 8 = 2. A cell without positive
// weight, including a NaN weight, costs 0.
double pooled_loss(const GroupEntry& a, const GroupEntry& b) {
  if (!(a.w > 0.0) || !(b.w > 0.0)) return 0.0;
  const double s = a.s + b.s;
  return a.s * a.s / a.w + b.s * b.s / b.w - s * s / (a.w + b.w);
}

}  // namespace

// Sums pooled_loss over the keys present in both groups; a key found in only one group costs
// nothing.
Result<double> merge_cost(std::span<const MasterGroup> groups, std::size_t i, std::size_t j) {
  if (i >= groups.size() || j >= groups.size()) return index_error("master group");
  const MasterGroup& a = groups[i];
  const MasterGroup& b = groups[j];
  double cost = 0.0;
  const bool a_short = a.size() <= b.size();
  const MasterGroup& shorter = a_short ? a : b;
  const MasterGroup& longer = a_short ? b : a;
  // When one group is more than 16 times the other's size (for example 49 against 3), each shorter
  // key is found by lower_bound, starting from the last hit since both are sorted; otherwise the
  // two groups are walked together.
  if (longer.size() > kSearchRatio * shorter.size()) {
    auto from = longer.begin();
    for (const GroupEntry& e : shorter) {
      from = std::lower_bound(from, longer.end(), e.key, less_key);
      if (from == longer.end()) break;
      // Arguments are passed in a-then-b order, matching the walk below.
      if (from->key == e.key) cost += a_short ? pooled_loss(e, *from) : pooled_loss(*from, e);
    }
    return cost;
  }
  std::size_t p = 0;
  std::size_t q = 0;
  while (p < a.size() && q < b.size()) {
    if (a[p].key < b[q].key) {
      ++p;
    } else if (b[q].key < a[p].key) {
      ++q;
    } else {
      cost += pooled_loss(a[p++], b[q++]);
    }
  }
  return cost;
}

namespace {

// Pools `from` into `into`: the sorted union, W and S added on equal keys.
void pool(MasterGroup& into, MasterGroup from, MasterGroup& spare) {
  MasterGroup* shorter = into.size() <= from.size() ? &into : &from;
  MasterGroup* longer = shorter == &into ? &from : &into;
  // Fast path: when every key of the much shorter group is already in the longer one, the totals
  // are added in place and the longer vector becomes into.
  if (longer->size() > kSearchRatio * shorter->size()) {
    std::vector<std::size_t> at;
    at.reserve(shorter->size());
    bool all = true;
    for (const GroupEntry& e : *shorter) {
      const auto it = std::lower_bound(longer->begin(), longer->end(), e.key, less_key);
      if (it == longer->end() || it->key != e.key) {
        all = false;
        break;
      }
      at.push_back(static_cast<std::size_t>(it - longer->begin()));
    }
    if (all) {
      for (std::size_t k = 0; k < at.size(); ++k) {
        (*longer)[at[k]].w += (*shorter)[k].w;
        (*longer)[at[k]].s += (*shorter)[k].s;
      }
      if (longer != &into) std::swap(into, *longer);
      return;
    }
  }
  // General case: a sorted merge into spare, then a swap into into, after which spare holds the
  // old buffer for reuse by the next call.
  spare.clear();
  spare.reserve(into.size() + from.size());
  std::size_t p = 0;
  std::size_t q = 0;
  while (p < into.size() || q < from.size()) {
    if (q == from.size() || (p < into.size() && into[p].key < from[q].key)) {
      spare.push_back(into[p++]);
    } else if (p == into.size() || from[q].key < into[p].key) {
      spare.push_back(from[q++]);
    } else {
      spare.push_back({into[p].key, into[p].w + from[q].w, into[p].s + from[q].s});
      ++p;
      ++q;
    }
  }
  std::swap(into, spare);
}

}  // namespace

Result<std::vector<std::uint32_t>> merge_order(std::vector<MasterGroup> groups) {
  const std::size_t n = groups.size();
  std::vector<std::uint32_t> out;
  if (n <= 2) return out;
  // Live positions start as 1..n−1, and costs[i] is the merge cost of alive[i] and alive[i+1].
  std::vector<std::size_t> alive(n - 1);
  for (std::size_t q = 1; q < n; ++q) alive[q - 1] = q;
  std::vector<double> costs(n - 2);
  for (std::size_t i = 0; i + 1 < alive.size(); ++i) {
    NR_ASSIGN_OR_RETURN(costs[i], merge_cost(groups, alive[i], alive[i + 1]));
  }
  MasterGroup spare;
  out.reserve(n - 2);
  // Each of the n − 2 steps takes the first cheapest adjacent pair, pools the right group into the
  // left, records the right position, and recomputes only the costs beside the merged group. One
  // group is left at the end.
  for (std::size_t step = 0; step < n - 2; ++step) {
    if (costs.empty()) return index_error("merge cost");
    std::size_t k = 0;
    for (std::size_t i = 1; i < costs.size(); ++i) {
      if (costs[i] < costs[k]) k = i;
    }
    if (k + 1 >= alive.size()) return index_error("alive group");
    const std::size_t p = alive[k];
    const std::size_t q = alive[k + 1];
    if (p >= n || q >= n) return index_error("master group");
    pool(groups[p], std::move(groups[q]), spare);
    groups[q] = MasterGroup{};
    out.push_back(static_cast<std::uint32_t>(q));
    alive.erase(alive.begin() + static_cast<std::ptrdiff_t>(k) + 1);
    costs.erase(costs.begin() + static_cast<std::ptrdiff_t>(k));
    if (k > 0) {
      NR_ASSIGN_OR_RETURN(costs[k - 1], merge_cost(groups, alive[k - 1], alive[k]));
    }
    if (k + 1 < alive.size()) {
      NR_ASSIGN_OR_RETURN(costs[k], merge_cost(groups, alive[k], alive[k + 1]));
    }
  }
  // Reversed so the position merged last comes first. Example with n = 4: merging 3 and then 2
  // records {3, 2} and returns {2, 3}.
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::array<std::vector<std::vector<std::uint32_t>>, 3>> master_cuts(const MasterInputs& in,
                                                                           std::span<const MasterJob> jobs,
                                                                           std::size_t n_raw) {
  // One slot per job, so workers write without sharing, and the atomic counter hands each job to
  // exactly one worker.
  std::vector<std::optional<std::vector<std::uint32_t>>> results(jobs.size());
  std::atomic<std::size_t> next{0};
  util::FirstFailure first;
  const std::size_t workers = util::pool_width();
  util::for_each_index(workers, [&](std::size_t) {
    for (;;) {
      // Once any job has failed, no new job starts.
      if (first.failed()) return;
      const std::size_t j = next.fetch_add(1, std::memory_order_relaxed);
      if (j >= jobs.size()) return;
      Result<std::vector<std::uint32_t>> order = [&]() -> Result<std::vector<std::uint32_t>> {
        NR_ASSIGN_OR_RETURN(std::vector<MasterGroup> groups, master_groups(in, jobs[j]));
        return merge_order(std::move(groups));
      }();
      if (!order.ok()) {
        first.store(j, std::move(order).error());
        return;
      }
      results[j].emplace(std::move(order).value());
    }
  });
  NR_TRY(first.status());

  std::array<std::vector<std::vector<std::uint32_t>>, 3> table;
  for (auto& pass : table) pass.resize(n_raw);
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    // Jobs are checked against n_raw here, after the work is done; axes with no job keep an empty
    // order.
    if (jobs[j].pass > 2 || jobs[j].axis >= n_raw) return index_error("cut pass");
    table[jobs[j].pass][jobs[j].axis] = std::move(*results[j]);
  }
  return table;
}

}  // namespace norva::banding
