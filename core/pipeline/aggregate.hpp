#pragma once
// Keep-set aggregation across cross-validation folds: the fold prune reports
// of one run become one stable keep-set for the full-data ("deploy") fit,
// plus a JSON report of every decision.
//
//   full supports ─> full set U
//   fold reports ─> tallies per support (selected, compared, positive, gains)
//        │
//        ├─ sticky start: order-1 members of U (unless main effects prune)
//        ├─ stability rule: mean gain > min_mean_gain and
//        │    (kept share >= min_stability or positive share >= min_stability)
//        ├─ evidence rule (drop_z): candidates whose mean gain is not
//        │    significantly negative, best first, up to max(keep_budget, L)
//        ├─ cascade: order >= 3 supports missing a face go, pass by pass
//        └─ closure: proper subsets of kept supports that are in U come back
//
// Pure computation on the calling thread; no input is ever refused.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"
#include "core/prune/records.hpp"
#include "core/serialize/json_value.hpp"

namespace norva::pipeline {

/// A support as raw ids: one list of u32, ascending when made from a set.
using RawIds = std::vector<std::uint32_t>;

/// The thresholds and switches of one aggregation.
struct AggregateSettings {
  double min_stability = 0.5;
  double min_mean_gain = 0.0;
  std::optional<double> drop_z;  ///< the evidence rule's z; absent: rule off
  std::uint64_t keep_budget = 0;
  bool fold_fidelity = false;       ///< only copied into the report
  bool prune_main_effects = false;  ///< false: order-1 supports are sticky
};

/// The ids of a feature set, in stored order.
RawIds feature_set_ids(const explain::FeatureSet& set);

/// The keep-set and the report as a value (objects with sorted keys).
struct AggregateOutcome {
  std::vector<RawIds> keep;
  serialize::JsonValue report;
};

/// The keep-set (ascending feature-set order, each list ascending) and the
/// report value; fails only as the text form below.
Result<AggregateOutcome> aggregate_prune_selection_value(
    std::span<const RawIds> full_supports, std::span<const std::optional<prune::PruneReport>> fold_reports,
    const AggregateSettings& settings);

/// The keep-set (ascending feature-set order, each list ascending) and the
/// compact JSON report. `fold_reports` is in fold order; an absent entry is a
/// skipped fold. The only failure is the report writer's:
/// serialization "could not serialize prune selection report: {}".
Result<std::pair<std::vector<RawIds>, std::string>> aggregate_prune_selection(
    std::span<const RawIds> full_supports, std::span<const std::optional<prune::PruneReport>> fold_reports,
    const AggregateSettings& settings);

}  // namespace norva::pipeline
