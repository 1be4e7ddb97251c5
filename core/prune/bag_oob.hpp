#pragma once
// Out-of-bag evidence of an outer-bag soup in one pass over its bags. For
// every fit row r and the bags that never trained on it (out of bag at r):
//
//   full_sum[r]      Σ  bag bank score at r            (intercept included)
//   f0_sum[r]        Σ  bag bank intercept
//   group_sums[g][r] Σ  score of group g's tables alone at r
//   counts[r]        number of such bags
//
// A bank's score is its intercept plus its tables, so for groups that share
// no support the out-of-bag mean of the bank cut to groups 0..k-1 is
//
//   (f0_sum[r] + group_sums[0][r] + .. + group_sums[k-1][r]) / counts[r]
//
// and one pass serves every prefix of an admission sequence.
//
// Membership is positional: the design must be the fit design, same rows in
// the same order. Only the row count can be checked; a permuted design is
// accepted and attributes the evidence to the wrong rows.
//
// Bags run one after another in bag order; inside a bag the explanation and
// the scoring use the calling thread's pool. The sums are added row by row
// in bag order, so they do not depend on the thread count. K-class models
// run their classes as a parallel map, each class its own bag loop.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/ref_measure.hpp"

namespace norva::prune {

/// The out-of-bag sums of one soup, one entry per fit row.
struct BagOobGroupSums {
  std::vector<double> full_sum;                 ///< all zeros when the full banks were not scored
  std::vector<double> f0_sum;
  std::vector<std::vector<double>> group_sums;  ///< one vector per group, in group order
  std::vector<std::uint32_t> counts;            ///< 0: no out-of-bag evidence at the row
};

/// The evidence of every class of a K-class soup.
struct MulticlassOobEvidence {
  std::vector<BagOobGroupSums> per_class;  ///< class order
  std::vector<std::uint32_t> jury;         ///< the out-of-bag bag count per fit row, shared by all classes
};

/// Per-row means over the rows with evidence; n rows, K classes, G groups.
struct OobArms {
  std::vector<std::size_t> rows;                     ///< fit rows with a non-zero jury, ascending
  std::vector<double> counts;                        ///< their jury values
  std::vector<std::vector<double>> full;             ///< [K][n]
  std::vector<std::vector<std::vector<double>>> groups;  ///< [G][K][n]
  std::vector<std::vector<double>> f0;               ///< [K][n]
};

/// The out-of-bag sums of `soup` on its fit design. Every bag bank carries
/// the soup's correction. `with_full` false leaves full_sum at zero and the
/// other fields bit-identical.
Result<BagOobGroupSums> bag_oob_group_sums_with(const engine::Model& soup, const data::BinnedMatrix& design,
                                                const explain::RefMeasure& measure,
                                                std::optional<std::span<const float>> mass,
                                                std::span<const std::vector<explain::FeatureSet>> groups,
                                                bool with_full);

/// The same for every class model, checking that all classes saw one row draw.
Result<MulticlassOobEvidence> multiclass_bag_oob_group_sums_with(
    const engine::MultiClassModel& model, const data::BinnedMatrix& design, const explain::RefMeasure& measure,
    std::optional<std::span<const float>> mass, std::span<const std::vector<explain::FeatureSet>> groups,
    bool with_full);

/// The evidence as per-row means over the rows with a non-zero jury.
/// Fails only when memory runs out.
Result<OobArms> oob_arms_with(const MulticlassOobEvidence& evidence);

}  // namespace norva::prune
