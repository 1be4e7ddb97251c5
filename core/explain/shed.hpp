#pragma once
// Factored shedding: the effect of a support u of order k = 3..8 held as boxes
// (see factored.hpp), centred under the product of per-axis weights, with
// everything centring removes handed down without loss.
//
// Centring a box along axis i, with lo/hi the weight of its mask's low/high
// cells on that axis, E/I the corner pair differing in bit i only:
//
//   H = p[I]·lo[i] + hi[i]·p[E];   captured_i[D] = H;   p[E] −= H;  p[I] −= H
//
// captured_i is a box over the other k − 1 axes. It goes
//
//   k = 3   into the dense raw table of the remaining pair of features
//   k ≥ 4   as a deposit: a box of order k − 1 waiting for its own support,
//           which the caller sheds later (orders are walked 8 down to 3)
//
// so the centred boxes plus what was handed down always add up to the input.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/axis_id.hpp"
#include "core/explain/factored.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/merged_grids.hpp"
#include "core/explain/raw_bank.hpp"
#include "core/explain/weights.hpp"

namespace norva::explain {

/// Boxes handed down to supports of order 3..7, waiting for their support to
/// be shed. A box arriving with the masks of a box already waiting for the
/// same support is added into that box: shedding merges them anyway, in the
/// same order, so the result is unchanged while the waiting boxes stay one
/// per distinct mask list.
class PendingDeposits {
 public:
  /// Hands down corners `p` with the masks of `low` except position `skip`
  /// (a position past the end keeps them all).
  void deposit(const FeatureSet& target, std::vector<double> p, std::span<const std::vector<bool>> low,
               std::size_t skip);
  /// Takes u's boxes out, in the order their masks first arrived.
  std::vector<FactoredBox> take(const FeatureSet& u);
  /// The boxes waiting for u.
  std::span<const FactoredBox> boxes(const FeatureSet& u) const;
  /// The supports of order k holding boxes, ascending.
  std::vector<FeatureSet> supports_of_order(std::size_t k) const;
  bool empty() const { return waiting_.empty(); }
  /// The lowest support holding boxes; call only when not empty.
  const FeatureSet& first() const { return waiting_.begin()->first; }
  /// Corner values held by all waiting boxes.
  std::uint64_t corners() const { return corners_; }

 private:
  struct Waiting {
    std::vector<FactoredBox> boxes;
    std::unordered_multimap<std::size_t, std::size_t> by_hash;  // mask-list hash -> box
  };
  std::map<FeatureSet, Waiting> waiting_;
  std::uint64_t corners_ = 0;
};

/// Weight of the cells on the low (mask true) and high side of each axis.
struct SideWeights {
  std::vector<double> lo;
  std::vector<double> hi;
};

/// Side weights of a box's masks against one weight list per axis.
Result<SideWeights> side_weights(std::span<const std::vector<bool>> masks,
                                 std::span<const std::vector<double>> per_axis_w);

/// Centres the 2^k corners `p` in place along axes 0..k-1 in turn; returns
/// the k captured marginals (2^(k-1) values each, over the other axes).
Result<std::vector<std::vector<double>>> center_box_capturing(std::span<double> p, std::span<const double> lo,
                                                              std::span<const double> hi);

/// Merges boxes with equal masks (when `merge`), centres every box and sheds
/// what it loses into `raw_tables` (order 3) or `deposits` (order 4 and up).
/// A raw table of u itself is left in place. The effect carries variance
/// 0.0. On error the tables and deposits keep what was added.
Result<FactoredEffect> shed_boxes_into_raw(FeatureSet u, std::vector<std::vector<double>> per_axis_w,
                                           std::vector<AxisId> axes, std::vector<FactoredBox> boxes, bool merge,
                                           const MergedGrids& merged, std::map<FeatureSet, RawTable>& raw_tables,
                                           PendingDeposits& deposits);

/// Adds the 2x2 function d[low_a[x] + 2·low_b[y]] into every cell (x, y) of a
/// rank-2 tensor.
Status add_marginal_pair(Tensor& t, const std::vector<bool>& low_a, const std::vector<bool>& low_b,
                         std::span<const double> d);

/// One tree's contribution on its support u as boxes: one box of 2^k corners
/// when every feature is split once, else one single-corner box per non-zero
/// tuple of regions.
Result<std::vector<FactoredBox>> build_tree_boxes(const engine::ObliviousTree& tree, float weight,
                                                  const FeatureSet& u, std::span<const AxisProvenance> provenance,
                                                  std::span<const MergedAxis> merged);

/// The factored effect of u: the deposits for u, then the boxes of every
/// listed tree (whose support must be u), shed into `raw` and `deposits`.
Result<FactoredEffect> factored_shed_into_raw_for(const engine::Model& model, const FeatureSet& u,
                                                  std::span<const std::size_t> trees, const MergedGrids& merged,
                                                  const WeightCache& weights, RawBank& raw,
                                                  std::vector<FactoredBox> pending, PendingDeposits& deposits);

}  // namespace norva::explain
