/*
 * Caps how many high-arity tables a keep-set retains. apply_table_budget counts the tables of
 * arity min_arity..8. When that count exceeds max_tables, it ranks those tables by box_rank gain
 * and then variance, and keeps the first max_tables. superset_cascade then removes every kept set
 * that strictly contains a dropped one. The report holds the arity histograms and counts before
 * and after.
 */
#include "core/prune/table_budget.hpp"

#include <algorithm>
#include <limits>

#include "core/util/float.hpp"

namespace norva::prune {
namespace {

bool strict_subset(const FeatureSet& a, const FeatureSet& b) {
  // A set of equal or larger order cannot be a strict subset, so the id loop runs only when a is
  // smaller.
  if (a.order() >= b.order()) return false;
  for (const FeatureId id : a.ids()) {
    if (!b.contains(id)) return false;
  }
  return true;
}

std::array<std::uint32_t, 8> arity_histogram(std::span<const FeatureSet> sets) {
  std::array<std::uint32_t, 8> h{};
  for (const FeatureSet& u : sets) {
    const std::size_t a = u.order();
    // Orders outside 1..8 are not counted, and each bin stops at the u32 maximum.
    if (a >= 1 && a <= 8 && h[a - 1] != std::numeric_limits<std::uint32_t>::max()) ++h[a - 1];
  }
  return h;
}

std::uint64_t counted(const std::array<std::uint32_t, 8>& h, std::uint8_t m) {
  std::uint64_t total = 0;
  // m comes clamped to 1..8 from apply_table_budget, so m - 1 stays in 0..7.
  for (std::size_t a = m - 1u; a < 8; ++a) {
    if (__builtin_add_overflow(total, std::uint64_t{h[a]}, &total)) total = std::numeric_limits<std::uint64_t>::max();
  }
  return total;
}

double lookup(const std::map<FeatureSet, double>& m, const FeatureSet& u) {
  const auto it = m.find(u);
  // A set missing from the map ranks as 0.0.
  return it == m.end() ? 0.0 : it->second;
}

}  // namespace

void superset_cascade(std::set<FeatureSet>& kept, std::span<const FeatureSet> dropped,
                      std::vector<FeatureSet>& cascade) {
  // Full passes repeat because a set moved into cascade can make an already visited set eligible;
  // the loop stops after a pass with no move.
  for (;;) {
    bool moved = false;
    for (auto it = kept.begin(); it != kept.end();) {
      const FeatureSet& u = *it;
      const auto inside = [&](const FeatureSet& d) { return strict_subset(d, u); };
      if (std::any_of(dropped.begin(), dropped.end(), inside) || std::any_of(cascade.begin(), cascade.end(), inside)) {
        cascade.push_back(u);
        it = kept.erase(it);
        moved = true;
      } else {
        ++it;
      }
    }
    if (!moved) return;
  }
}

std::pair<std::vector<FeatureSet>, TableBudgetReport> apply_table_budget(std::span<const FeatureSet> keep,
                                                                         const std::map<FeatureSet, double>& variances,
                                                                         std::size_t max_tables,
                                                                         std::uint8_t min_arity,
                                                                         const GainMap& box_rank) {
  TableBudgetReport rep;
  // Example: a min_arity of 0 becomes 1, and 12 becomes 8.
  const std::uint8_t m = min_arity == 0 ? 1 : std::min<std::uint8_t>(min_arity, 8);
  rep.max_tables = max_tables;
  rep.min_arity = m;
  rep.arity_before = arity_histogram(keep);
  rep.tables_before = counted(rep.arity_before, m);
  // A max_tables of 0 turns the budget off, and so does a max_tables equal to the count.
  rep.engaged = max_tables != 0 && max_tables < rep.tables_before;
  if (!rep.engaged) {
    rep.tables_after = rep.tables_before;
    rep.arity_after = rep.arity_before;
    // When the budget is off, the caller's list comes back unchanged, in its own order and with
    // any duplicates.
    return {std::vector<FeatureSet>(keep.begin(), keep.end()), std::move(rep)};
  }
  auto ranked_arity = [&](const FeatureSet& u) { return u.order() >= m && u.order() <= 8; };
  std::set<FeatureSet> kept;
  struct Candidate {
    FeatureSet u;
    double gain, variance;
  };
  std::vector<Candidate> candidates;
  for (const FeatureSet& u : keep) {
    if (ranked_arity(u)) {
      candidates.push_back({u, lookup(box_rank, u), lookup(variances, u)});
    } else {
      // Sets below min_arity skip the ranking. Every dropped or cascaded set has more features
      // than they do, so the cascade can never remove them.
      kept.insert(u);
    }
  }
  // Descending by the total order on gain, then variance; ascending by set.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Comparing total-order keys keeps the sort well defined even with NaN gains; swapping the
    // arguments to total_less gives descending order.
    if (util::total_order_key(a.gain) != util::total_order_key(b.gain)) return util::total_less(b.gain, a.gain);
    if (util::total_order_key(a.variance) != util::total_order_key(b.variance)) {
      return util::total_less(b.variance, a.variance);
    }
    return a.u < b.u;
  });
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i < max_tables) {
      kept.insert(candidates[i].u);
    } else {
      rep.dropped.push_back(candidates[i].u);
    }
  }
  superset_cascade(kept, rep.dropped, rep.cascade_dropped);
  std::vector<FeatureSet> out(kept.begin(), kept.end());
  rep.arity_after = arity_histogram(out);
  rep.tables_after = counted(rep.arity_after, m);
  return {std::move(out), std::move(rep)};
}

}  // namespace norva::prune
