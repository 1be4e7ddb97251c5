#pragma once
// The ranked path: the out-of-bag alternative to cross-validated keep-set
// selection for a K-class outer-bag soup.
//
//   rank      supports by score (descending; ties and NaN: lower set first)
//   admit     one by one; a support of order >= 3 waits (pending) until all
//             its faces are admitted, and every admission rescans the
//             pending list from its start; with main effects pruned, a
//             pair or more pulls in its ranked main effects just before it
//   sizes     0, n and round(n^(j/(S-1))) for j = 0..S-1 (S = max(steps, 2))
//   score     prefix of each size by the softmax deviance of the soup's
//             out-of-bag predictions: running sums of per-group means, so one
//             evidence pass serves every size
//   choose    the first minimum b, moved to max(first size reaching
//             `path_fraction` of the gain, first size within `path_tolerance`
//             of the minimum) when path_fraction < 1
//
// Everything but the evidence pass (classes in parallel) and the deviance
// (row chunks) runs on the calling thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/ref_measure.hpp"

namespace norva::prune {

using explain::FeatureSet;

struct RankedSequence {
  std::vector<FeatureSet> base_list;  ///< in every prefix: the sticky main effects, FeatureSet order
  std::vector<FeatureSet> sequence;   ///< admission order
  std::vector<std::size_t> sizes;     ///< prefix lengths, ascending and distinct, 0 first and n last
};

struct RankedPathReport {
  std::vector<std::uint32_t> sizes;  ///< saturated at the u32 maximum
  std::vector<double> oob_deviance;  ///< one per size
  std::uint32_t best = 0;            ///< index into sizes
  std::uint64_t oob_rows = 0;        ///< fit rows with out-of-bag evidence
  friend bool operator==(const RankedPathReport&, const RankedPathReport&) = default;
};

/// The size grid of a sequence of n supports. Any number of steps costs at
/// most the work of a grid holding every size 0..n.
std::vector<std::size_t> ranked_path_sizes(std::size_t n, std::size_t path_steps);

/// The base list, the admission sequence and the size grid. Never fails.
RankedSequence ranked_path_sequence(std::span<const std::pair<FeatureSet, double>> ranking, std::size_t path_steps,
                                    bool prune_main_effects);

/// The chosen index into `deviances` (one per size, not empty).
std::size_t choose_ranked_prefix(std::span<const double> deviances, double path_fraction, double path_tolerance);

/// The kept supports (base list, then the chosen prefix) and the report, or
/// nothing when the model has no classes, a class lacks its bag partition or
/// membership, or fewer than `min_oob_rows` fit rows have out-of-bag
/// evidence. `labels` (class ids) and `weights` hold one entry per fit row.
Result<std::optional<std::pair<std::vector<FeatureSet>, RankedPathReport>>> multiclass_ranked_path(
    const engine::MultiClassModel& model, const data::BinnedMatrix& design, std::span<const std::uint32_t> labels,
    std::span<const float> weights, const explain::RefMeasure& measure, double path_fraction, double path_tolerance,
    std::span<const std::pair<FeatureSet, double>> ranking, std::size_t path_steps, std::size_t min_oob_rows,
    bool prune_main_effects);

}  // namespace norva::prune
