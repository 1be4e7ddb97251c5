/*
 * Builds per-support box costs and variances by summing over banks, then trims a keep-set to a
 * total box budget. apply_box_budget first totals the keep-set through keepset_boxes. When the
 * budget is off or already met, it returns the caller's list unchanged. Otherwise it keeps every
 * zero-cost support, ranks the costed ones per box, keeps them greedily within the budget and
 * passes the dropped ones to the table budget's superset_cascade before recounting the result.
 */
#include "core/prune/box_budget.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "core/util/float.hpp"

namespace norva::prune {
namespace {

// A support missing from the map costs zero, so apply_box_budget keeps it outright and never ranks
// it.
std::size_t cost_of(const CostMap& costs, const FeatureSet& u) {
  const auto it = costs.find(u);
  return it == costs.end() ? 0 : it->second;
}

// A support with no entry ranks as if its gain or variance were 0.0.
double lookup(const std::map<FeatureSet, double>& m, const FeatureSet& u) {
  const auto it = m.find(u);
  return it == m.end() ? 0.0 : it->second;
}

}  // namespace

CostMap box_costs(std::span<const explain::TableBank* const> banks) {
  CostMap out;
  for (const explain::TableBank* bank : banks) {
    for (const explain::FactoredEffect& e : bank->factored) out[e.u] += e.boxes.size();
  }
  return out;
}

std::map<FeatureSet, double> box_variances(std::span<const explain::TableBank* const> banks) {
  std::map<FeatureSet, double> out;
  for (const explain::TableBank* bank : banks) {
    for (const explain::FactoredEffect& e : bank->factored) out[e.u] += e.variance;
  }
  return out;
}

std::pair<std::uint64_t, std::uint64_t> keepset_boxes(std::span<const FeatureSet> keep, const CostMap& costs) {
  std::uint64_t boxes = 0;
  std::uint64_t effects = 0;
  for (const FeatureSet& u : keep) {
    const std::size_t c = cost_of(costs, u);
    // The sum saturates at the largest value instead of wrapping, so an enormous keep-set still
    // compares as over any budget.
    if (__builtin_add_overflow(boxes, std::uint64_t{c}, &boxes)) boxes = std::numeric_limits<std::uint64_t>::max();
    if (c != 0) ++effects;
  }
  return {boxes, effects};
}

std::pair<std::vector<FeatureSet>, BoxBudgetReport> apply_box_budget(std::span<const FeatureSet> keep,
                                                                     const CostMap& costs,
                                                                     const std::map<FeatureSet, double>& variances,
                                                                     std::size_t max_boxes, const GainMap& box_rank) {
  BoxBudgetReport rep;
  rep.max_boxes = max_boxes;
  std::tie(rep.boxes_before, rep.effects_before) = keepset_boxes(keep, costs);
  // max_boxes 0 turns the budget off, and a budget equal to the current total also leaves the list
  // as it is.
  rep.engaged = max_boxes != 0 && max_boxes < rep.boxes_before;
  if (!rep.engaged) {
    rep.boxes_after = rep.boxes_before;
    rep.effects_after = rep.effects_before;
    return {std::vector<FeatureSet>(keep.begin(), keep.end()), std::move(rep)};
  }
  std::set<FeatureSet> kept;
  struct Candidate {
    FeatureSet u;
    std::size_t cost;
    double gain, variance;  // per box
  };
  std::vector<Candidate> candidates;
  for (const FeatureSet& u : keep) {
    const std::size_t c = cost_of(costs, u);
    if (c == 0) {
      kept.insert(u);
      continue;
    }
    const double dc = static_cast<double>(c);
    candidates.push_back({u, c, lookup(box_rank, u) / dc, lookup(variances, u) / dc});
  }
  // Comparing total-order keys first gives NaNs and signed zeros a fixed rank, so the comparison
  // stays a strict ordering; the final feature-set tie makes the result independent of input
  // order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (util::total_order_key(a.gain) != util::total_order_key(b.gain)) return util::total_less(b.gain, a.gain);
    if (util::total_order_key(a.variance) != util::total_order_key(b.variance)) {
      return util::total_less(b.variance, a.variance);
    }
    return a.u < b.u;
  });
  std::size_t total = 0;
  for (const Candidate& c : candidates) {
    // Written as total <= max_boxes - c.cost so the sum cannot overflow. Example with budget 10
    // and costs 6, 5, 3 in rank order: 6 is kept (total 6), 5 is dropped because 6 > 5, and 3 is
    // kept (total 9).
    if (c.cost <= max_boxes && total <= max_boxes - c.cost) {
      kept.insert(c.u);
      total += c.cost;
    } else {
      rep.dropped.push_back(c.u);
    }
  }
  // Runs the table budget's superset cascade over the kept set, recording its removals in
  // cascade_dropped.
  superset_cascade(kept, rep.dropped, rep.cascade_dropped);
  // The output follows std::set order of FeatureSet, not the caller's order.
  std::vector<FeatureSet> out(kept.begin(), kept.end());
  std::tie(rep.boxes_after, rep.effects_after) = keepset_boxes(out, costs);
  return {std::move(out), std::move(rep)};
}

}  // namespace norva::prune
