#pragma once
// The box budget of a keep-set: the kept factored effects may carry at most
// `max_boxes` boxes in total. Factored supports are ranked by gain per box,
// then variance per box (both descending, IEEE total order), then feature set
// ascending, and kept greedily while the running total fits (a later, cheaper
// one may still fit); then the superset cascade of the table budget runs.
// Dense and sparse tables cost nothing and are never ranked.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "core/explain/table_bank.hpp"
#include "core/prune/table_budget.hpp"

namespace norva::prune {

using CostMap = std::map<FeatureSet, std::size_t>;

struct BoxBudgetReport {
  std::uint64_t max_boxes = 0;  ///< 0 = off
  std::uint64_t boxes_before = 0;
  std::uint64_t boxes_after = 0;
  std::uint64_t effects_before = 0;  ///< keep-set entries with a non-zero cost
  std::uint64_t effects_after = 0;
  bool engaged = false;
  std::vector<FeatureSet> dropped;          ///< ranking order
  std::vector<FeatureSet> cascade_dropped;  ///< removal order
  friend bool operator==(const BoxBudgetReport&, const BoxBudgetReport&) = default;
};

/// Boxes per factored support, summed over the banks.
CostMap box_costs(std::span<const explain::TableBank* const> banks);
/// Variance per factored support, summed over the banks.
std::map<FeatureSet, double> box_variances(std::span<const explain::TableBank* const> banks);

/// The total cost of `keep` and its number of entries with a non-zero cost.
std::pair<std::uint64_t, std::uint64_t> keepset_boxes(std::span<const FeatureSet> keep, const CostMap& costs);

/// The trimmed keep-set (FeatureSet order when engaged, the caller's list
/// unchanged otherwise) and the report. Never fails.
std::pair<std::vector<FeatureSet>, BoxBudgetReport> apply_box_budget(std::span<const FeatureSet> keep,
                                                                     const CostMap& costs,
                                                                     const std::map<FeatureSet, double>& variances,
                                                                     std::size_t max_boxes, const GainMap& box_rank);

}  // namespace norva::prune
