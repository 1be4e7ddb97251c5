/*
 * Adds every weighted oblivious tree of an ensemble into a raw table keyed by the tree's feature
 * support, giving a bank of tables plus the model intercept. `accumulate_with_plan` first creates
 * the plan's empty tables, then for each tree finds or creates its support's table; the overflow
 * policy and the table and bank cell budgets decide whether that table is dense, sparse, factored
 * away or an error. Each tree is then added either by `tuple_walk`, one leaf lookup per cell tuple
 * with an optional sparse occupancy cap, or by `dense_walk`, which builds per-axis bit masks so a
 * cell's leaf index is an OR. Both walks add the same f64(leaf) × f64(weight) product.
 */
#include "core/explain/accumulate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/explain/support_steps.hpp"
#include "core/explain/tensor.hpp"
#include "core/util/checked.hpp"

namespace norva::explain {
namespace {

using Tag = OverflowPolicy::Tag;

Result<RawTable> empty_raw_table(const MergedGrids& merged, const FeatureSet& u, bool sparse) {
  NR_ASSIGN_OR_RETURN(std::vector<AxisId> axes, support_axes(merged, u.ids()));
  NR_ASSIGN_OR_RETURN(const std::vector<std::size_t> shape, support_shape(merged.axes, u.ids()));
  RawTable t;
  t.u = u;
  t.axes = std::move(axes);
  if (sparse) {
    NR_ASSIGN_OR_RETURN(t.values, Tensor::try_sparse_zeros(shape));
  } else {
    NR_ASSIGN_OR_RETURN(t.values, Tensor::try_zeros(shape));
  }
  return t;
}

// floor(cells × threshold), saturated to u64 (negative gives 0).
std::uint64_t occupancy_cap(std::uint64_t cells, double threshold) {
  // Example: 1000 cells at threshold 0.25 gives 250; 10 cells at 0.05 gives floor(0.5) = 0. A NaN
  // product also fails `cap > 0.0` and yields 0.
  const double cap = std::floor(static_cast<double>(cells) * threshold);
  if (!(cap > 0.0)) return 0;
  // The literal is 2^64; doubles at or above it cannot be converted to u64.
  if (cap >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(cap);
}

// Visits every cell tuple in row-major order, one leaf lookup per cell.
Status tuple_walk(const engine::Model& model, const MergedGrids& merged, const engine::WeightedTree& wt,
                  RawTable& table, std::optional<std::uint64_t> occupancy, const TableCellBudget& budget,
                  std::uint64_t cells) {
  const std::vector<std::size_t> shape = table.values.shape();
  const auto support = table.u.ids();
  std::vector<std::size_t> tuple(shape.size(), 0);
  const double w = static_cast<double>(wt.weight);
  const std::vector<float>& leaves = wt.tree.leaves;
  // The loop runs exactly `cells` times, and the odometer below advances `tuple` in row-major
  // order from all zeros.
  for (std::uint64_t done = 0; done < cells; ++done) {
    NR_ASSIGN_OR_RETURN(const std::uint64_t leaf,
                        leaf_index_for_tuple(model.provenance, wt.tree.splits, merged.axes, support, tuple));
    if (leaf >= leaves.size()) {
      return NrError::internal(fmt::format("oblivious leaf index {} escaped 0..{}", leaf, leaves.size()));
    }
    NR_TRY(table.values.add(tuple, static_cast<double>(leaves[leaf]) * w));
    // Checked after every add, so a sparse table fails as soon as it holds more entries than the
    // cap, rather than after the whole walk.
    if (occupancy && table.values.is_sparse() && table.values.sparse()->size() > *occupancy) {
      return NrError::table_budget(
          fmt::format("table {}: SparseFallback occupancy exceeded density_threshold before accumulation finished "
                      "(fail-before-allocate)",
                      table.u),
          cells, budget.max_table_cells);
    }
    // The last axis moves fastest: for shape {2,3}, tuple {0,2} becomes {1,0}.
    for (std::size_t k = shape.size(); k-- > 0;) {
      if (++tuple[k] < shape[k]) break;
      tuple[k] = 0;
    }
  }
  return {};
}

// Level masks per axis, then blocks of the last axis with the leading bits fixed.
Status dense_walk(const engine::Model& model, const MergedGrids& merged, const engine::WeightedTree& wt,
                  RawTable& table) {
  const std::vector<std::size_t> shape = table.values.shape();
  const auto support = table.u.ids();
  // Bit l of `masks[j][x]` holds split l's outcome for bin x of support axis j. Because each split
  // tests one axis, OR-ing one mask per axis gives the cell's leaf index.
  std::vector<std::vector<std::uint64_t>> masks(shape.size());
  for (std::size_t j = 0; j < shape.size(); ++j) {
    NR_ASSIGN_OR_RETURN(masks[j], util::try_alloc<std::uint64_t>(shape[j], "dense accumulation masks"));
  }
  for (std::size_t l = 0; l < wt.tree.splits.size(); ++l) {
    const engine::Split& s = wt.tree.splits[l];
    if (s.axis >= model.provenance.size()) return NrError::internal("split axis absent from provenance");
    const FeatureId raw = model.provenance[s.axis].raw;
    const auto it = std::find(support.begin(), support.end(), raw);
    if (it == support.end()) return NrError::internal("split raw feature absent from tree support");
    if (raw.value >= merged.axes.size()) {
      return NrError::internal(fmt::format("merged grid missing raw feature {}", raw.value));
    }
    // The position of the raw feature in the support is its axis index in the table.
    const auto j = static_cast<std::size_t>(it - support.begin());
    if (j >= masks.size()) return NrError::internal("tuple shorter than support");
    const MergedAxis& axis = merged.axes[raw.value];
    for (std::size_t x = 0; x < masks[j].size(); ++x) {
      NR_ASSIGN_OR_RETURN(const std::uint8_t b, axis.rep_model_bin_for_axis(x, s.axis));
      // Bin 0 follows `missing_left`; any other bin sets the bit when b <= bin_le, e.g. bin_le 3
      // sets it for b = 2 and clears it for b = 5.
      const bool bit = b == 0 ? s.missing_left : b <= s.bin_le;
      masks[j][x] |= static_cast<std::uint64_t>(bit) << l;
    }
  }

  // f64(leaf) × f64(weight) per leaf, the same product the tuple walk forms.
  const std::vector<float>& leaves = wt.tree.leaves;
  const double w = static_cast<double>(wt.weight);
  std::vector<double> contrib(leaves.size());
  for (std::size_t i = 0; i < leaves.size(); ++i) contrib[i] = static_cast<double>(leaves[i]) * w;

  std::vector<double>& values = *table.values.dense_mut();
  // An empty shape means the table has a single cell.
  if (shape.empty()) {
    // A support with no features only arises for a tree without splits.
    if (leaves.empty()) return NrError::internal("oblivious leaf index 0 escaped 0..0");
    values[0] += contrib[0];
    return {};
  }
  const std::size_t last = shape.size() - 1;
  const std::size_t n = shape[last];
  // With n == 0 the block loop below would never advance `start`.
  if (n == 0 || masks[last].size() < n) return NrError::internal("dense accumulation shape mismatch");
  const std::uint64_t* last_mask = masks[last].data();
  std::vector<std::size_t> counter(last, 0);
  // Cells are taken in contiguous blocks of the last axis. `counter` holds the leading axes'
  // indices, so their OR-ed bits stay fixed for the whole block.
  for (std::size_t start = 0; start < values.size(); start += n) {
    std::uint64_t bits = 0;
    for (std::size_t j = 0; j < last; ++j) {
      if (counter[j] >= masks[j].size()) return NrError::internal("dense accumulation shape mismatch");
      bits |= masks[j][counter[j]];
    }
    double* row = values.data() + start;
    for (std::size_t x = 0; x < n; ++x) {
      const std::uint64_t leaf = bits | last_mask[x];
      if (leaf >= contrib.size()) {
        return NrError::internal(fmt::format("oblivious leaf index {} escaped 0..{}", leaf, leaves.size()));
      }
      row[x] += contrib[leaf];
    }
    for (std::size_t j = last; j-- > 0;) {
      if (++counter[j] < shape[j]) break;
      counter[j] = 0;
    }
  }
  return {};
}

}  // namespace

Result<Accumulation> accumulate_with_plan(const engine::Model& model, const MergedGrids& merged,
                                          const TableCellBudget& budget, std::span<const FeatureSet> tree_supports,
                                          const AllocationPlan& plan) {
  if (tree_supports.size() != model.trees.size()) {
    return NrError::internal("tree support list does not match the ensemble");
  }
  const Tag policy = budget.policy.tag;
  const double threshold = budget.policy.density_threshold;
  // The threshold is only checked, and only used, under SparseFallback.
  if (policy == Tag::SparseFallback && !(std::isfinite(threshold) && threshold >= 0.0 && threshold <= 1.0)) {
    return NrError::invalid_config("SparseFallback density_threshold must be finite and in [0, 1]");
  }

  Accumulation out;
  out.bank.f0 = static_cast<double>(model.f0);
  for (const auto& [u, sparse] : plan) {
    NR_ASSIGN_OR_RETURN(RawTable t, empty_raw_table(merged, u, sparse));
    out.bank.tables.emplace_hint(out.bank.tables.end(), u, std::move(t));
  }

  // Counts only tables created below on demand, not the tables the plan created.
  std::uint64_t dense_cells = 0;  // dense cells created on demand
  for (std::size_t i = 0; i < model.trees.size(); ++i) {
    const FeatureSet& u = tree_supports[i];
    // A support already recorded as factored gets no table, so each of its later trees is skipped.
    if (out.factored.count(u) != 0) continue;
    if (out.bank.tables.find(u) == out.bank.tables.end()) {
      NR_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> extents, support_extents(merged.axes, u.ids()));
      NR_ASSIGN_OR_RETURN(const std::uint64_t cells, product_u64(extents));
      // Under Factored, an order-3 or higher support is recorded before any budget test, so it
      // never adds to `dense_cells`.
      if (policy == Tag::Factored && u.order() >= 3) {
        out.factored.insert(u);
        continue;
      }
      bool sparse = false;
      // Over the per-table limit: Error fails, Factored fails because this support's order is
      // below 3, and any other policy makes the table sparse.
      if (cells > budget.max_table_cells) {
        if (policy == Tag::Error) {
          return NrError::table_budget(fmt::format("table {}", u), cells, budget.max_table_cells);
        }
        if (policy == Tag::Factored) {
          return NrError::table_budget(
              fmt::format("an order-{} effect cannot be factored (only order >= {} can); raise max_table_cells; {}",
                          u.order(), 3, u),
              cells, budget.max_table_cells);
        }
        sparse = true;
      } else {
        // Example: with `max_bank_cells` 1000, on-demand dense tables of 600 and 500 cells fail on
        // the second, at a total of 1100.
        NR_ASSIGN_OR_RETURN(dense_cells,
                            util::checked_add<std::uint64_t>(dense_cells, cells, "bank cell count overflowed u64"));
        if (dense_cells > budget.max_bank_cells) {
          return NrError::table_budget("bank", dense_cells, budget.max_bank_cells);
        }
      }
      NR_ASSIGN_OR_RETURN(RawTable t, empty_raw_table(merged, u, sparse));
      out.bank.tables.emplace(u, std::move(t));
    }
    const auto it = out.bank.tables.find(u);
    if (it == out.bank.tables.end()) return NrError::internal("raw table vanished after insert");
    RawTable& table = it->second;
    const engine::WeightedTree& wt = model.trees[i];

    const std::vector<std::size_t> shape = table.values.shape();
    std::vector<std::uint64_t> extents(shape.begin(), shape.end());
    // Cells are recomputed from the table's actual shape because tables from the plan skipped the
    // count above.
    NR_ASSIGN_OR_RETURN(const std::uint64_t cells, product_u64(extents));
    // A sparse table under SparseFallback gets a capped tuple walk. Another sparse table, or a
    // dense one whose size disagrees with its shape, gets an uncapped tuple walk. Only a matching
    // dense table takes the mask walk.
    if (policy == Tag::SparseFallback && table.values.is_sparse()) {
      NR_TRY(tuple_walk(model, merged, wt, table, occupancy_cap(cells, threshold), budget, cells));
    } else if (table.values.is_sparse() || table.values.dense()->size() != cells) {
      NR_TRY(tuple_walk(model, merged, wt, table, std::nullopt, budget, cells));
    } else {
      NR_TRY(dense_walk(model, merged, wt, table));
    }
  }
  return out;
}

}  // namespace norva::explain
