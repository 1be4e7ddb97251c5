/*
 * Builds the allocation plan of one explanation: it gathers candidate supports from the tree
 * supports and from each correction table's support, expands each candidate into its non-empty
 * subsets, prices each subset in cells from the merged extents, and then applies the budget. Under
 * SparseFallback an overflow only marks every table sparse. Under the other policies it is an
 * error naming the first table over the per-table limit, or else the whole bank.
 * correction_support maps each correction axis to its raw feature through the provenance.
 */
#include "core/explain/allocation_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

#include "core/explain/support_steps.hpp"
#include "core/explain/tensor.hpp"
#include "core/util/checked.hpp"

namespace norva::explain {

Result<FeatureSet> correction_support(std::span<const AxisProvenance> provenance,
                                      const engine::CorrectionTable& table, bool name_axis) {
  std::vector<FeatureId> ids;
  for (const std::uint32_t a : table.axes) {
    if (a >= provenance.size()) {
      return NrError::internal(name_axis ? fmt::format("correction axis {} absent from provenance", a)
                                         : std::string("correction axis absent from provenance"));
    }
    const FeatureId raw = provenance[a].raw;
    // The linear search keeps the ids distinct; for example, axes whose raw features are 3, 3 and
    // 1 give {1, 3} after the sort.
    if (std::find(ids.begin(), ids.end(), raw) == ids.end()) ids.push_back(raw);
  }
  std::sort(ids.begin(), ids.end());
  return FeatureSet(ids);
}

Result<AllocationPlan> table_allocation_plan(const engine::Model& model, std::span<const MergedAxis> merged,
                                             const TableCellBudget& budget,
                                             std::span<const FeatureSet> tree_supports) {
  using Tag = OverflowPolicy::Tag;
  std::set<FeatureSet> candidates(tree_supports.begin(), tree_supports.end());
  if (model.correction) {
    for (const engine::CorrectionTable& t : model.correction->tables) {
      NR_ASSIGN_OR_RETURN(FeatureSet u, correction_support(model.provenance, t, false));
      candidates.insert(std::move(u));
    }
  }

  // Every non-empty subset; bit i of the mask picks the i-th smallest feature.
  std::set<FeatureSet> planned;
  std::vector<FeatureId> picked;
  for (const FeatureSet& u : candidates) {
    const auto ids = u.ids();
    const std::size_t n = ids.size();
    if (n == 0) continue;
    // Masks run from 1 to 2^n − 1, so the empty set is skipped; a support of three features gives
    // seven subsets, and duplicates across candidates collapse in the set.
    for (std::uint64_t mask = 1; mask < (std::uint64_t{1} << n); ++mask) {
      picked.clear();
      for (std::size_t i = 0; i < n; ++i) {
        if (mask & (std::uint64_t{1} << i)) picked.push_back(ids[i]);
      }
      // Under Factored, subsets of three or more features get no table; only their pairs and
      // singletons are planned.
      if (budget.policy.tag == Tag::Factored && picked.size() >= 3) continue;
      planned.insert(FeatureSet(picked));
    }
  }

  // Cell counts in plan order; overflows are internal (grids and model disagree).
  std::vector<std::uint64_t> counts;
  counts.reserve(planned.size());
  std::uint64_t total = 0;
  for (const FeatureSet& u : planned) {
    NR_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> extents, support_extents(merged, u.ids()));
    NR_ASSIGN_OR_RETURN(const std::uint64_t cells, product_u64(extents));
    // Each table's count adds into a checked running total, so an overflowing sum becomes an error
    // instead of wrapping.
    NR_ASSIGN_OR_RETURN(total, util::checked_add<std::uint64_t>(total, cells, "decomposition cell count overflowed"));
    counts.push_back(cells);
  }

  // Limits are strict: a count equal to its limit passes.
  bool sparse = false;
  if (budget.policy.tag == Tag::SparseFallback) {
    // One table over its limit, or the total over the bank limit, switches the whole plan to
    // sparse; no error is raised under this policy.
    sparse = total > budget.max_bank_cells ||
             std::any_of(counts.begin(), counts.end(), [&](std::uint64_t c) { return c > budget.max_table_cells; });
  } else {
    std::size_t i = 0;
    // The walk follows plan (FeatureSet) order, so the error names the first oversized table, and
    // the per-table limit is tested before the bank total.
    for (const FeatureSet& u : planned) {
      if (counts[i] > budget.max_table_cells) {
        return NrError::table_budget(fmt::format("decomposition table {}", u), counts[i], budget.max_table_cells);
      }
      ++i;
    }
    if (total > budget.max_bank_cells) {
      return NrError::table_budget("complete decomposition bank", total, budget.max_bank_cells);
    }
  }

  AllocationPlan plan;
  // planned is already in map order, so each hint at end is exact; every entry gets the same
  // sparse flag.
  for (const FeatureSet& u : planned) plan.emplace_hint(plan.end(), u, sparse);
  return plan;
}

}  // namespace norva::explain
