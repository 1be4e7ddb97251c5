#pragma once
// The table budget of a keep-set: at most `max_tables` tables of arity
// min_arity..=8 stay, ranked by held-out gain, then variance (both
// descending, IEEE total order), then feature set ascending; then every kept
// table that strictly contains a dropped one goes too (the superset cascade,
// shared with the box budget). Tables below min_arity are never touched.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "core/explain/feature_set.hpp"

namespace norva::prune {

using explain::FeatureSet;
using GainMap = std::map<FeatureSet, double>;

struct TableBudgetReport {
  std::uint64_t max_tables = 0;  ///< 0 = off
  std::uint8_t min_arity = 1;    ///< after the clamp to 1..=8
  std::uint64_t tables_before = 0;
  std::uint64_t tables_after = 0;
  std::array<std::uint32_t, 8> arity_before{};
  std::array<std::uint32_t, 8> arity_after{};
  bool engaged = false;
  std::vector<FeatureSet> dropped;          ///< ranking order
  std::vector<FeatureSet> cascade_dropped;  ///< removal order
  friend bool operator==(const TableBudgetReport&, const TableBudgetReport&) = default;
};

/// Moves from `kept` to `cascade` every member that strictly contains a
/// member of `dropped` or of `cascade`, until none is left.
void superset_cascade(std::set<FeatureSet>& kept, std::span<const FeatureSet> dropped,
                      std::vector<FeatureSet>& cascade);

/// The trimmed keep-set (in FeatureSet order when engaged, the caller's list
/// unchanged otherwise) and the report. Never fails.
std::pair<std::vector<FeatureSet>, TableBudgetReport> apply_table_budget(std::span<const FeatureSet> keep,
                                                                         const std::map<FeatureSet, double>& variances,
                                                                         std::size_t max_tables,
                                                                         std::uint8_t min_arity,
                                                                         const GainMap& box_rank);

}  // namespace norva::prune
