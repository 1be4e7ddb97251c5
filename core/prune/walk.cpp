/*
 * Runs greedy backward elimination over a bank's effects, scoring each candidate drop by held-out
 * fold deviance. prune_bank builds the fold scoring, records the full set as the first path point
 * and scores every table's drop-one gain. It then hands a BankWalk to backward_walk, which
 * repeatedly removes the candidate with the lowest post-drop mean deviance and appends one point
 * per removal. finish_report picks a point with choose_point and splits the effects into kept and
 * dropped, and retain_tables cuts the bank to the kept ones.
 */
#include "core/prune/walk.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "core/prune/profile.hpp"
#include "core/prune/retain.hpp"
#include "core/util/checked.hpp"
#include "core/util/float.hpp"

namespace norva::prune {
namespace {

bool is_strict_subset(const FeatureSet& a, const FeatureSet& b) {
  if (a.order() >= b.order()) return false;
  for (const FeatureId id : a.ids()) {
    if (!b.contains(id)) return false;
  }
  return true;
}

// Saturating u32 bookkeeping of the running point.
void sat_inc(std::uint32_t& x, std::uint32_t by = 1) {
  if (__builtin_add_overflow(x, by, &x)) x = std::numeric_limits<std::uint32_t>::max();
}
// Stops at zero instead of wrapping below it.
void floor_dec(std::uint32_t& x, std::uint32_t by = 1) { x = x > by ? x - by : 0; }

// a before b: smaller mean under the total order, then smaller feature set.
bool better(double mean_a, const FeatureSet& a, double mean_b, const FeatureSet& b) {
  const auto ka = util::total_order_key(mean_a);
  const auto kb = util::total_order_key(mean_b);
  // Ties on the mean, including equal NaN keys, fall back to feature-set order, so the choice is
  // deterministic.
  return ka != kb ? ka < kb : a < b;
}

struct Choice {
  std::size_t effect;
  FoldDeviance eval;
};

// Every candidate evaluated; the best by mean, then feature set.
Result<Choice> full_scan(const WalkState& state, std::span<const EffectInfo> effects,
                         const std::vector<std::size_t>& candidates) {
  NR_ASSIGN_OR_RETURN(std::vector<FoldDeviance> evals, state.drop_ones(candidates));
  // Expects a non-empty candidate list, which backward_walk guarantees before calling.
  std::size_t best = 0;
  for (std::size_t k = 1; k < candidates.size(); ++k) {
    if (better(evals[k].mean, effects[candidates[k]].u, evals[best].mean, effects[candidates[best]].u)) best = k;
  }
  return Choice{candidates[best], std::move(evals[best])};
}

// Candidates in order of their last-known drop deviance, 16 at a time, until
// the next one's last-known value is strictly above the best mean found.
Result<Choice> screened_scan(const WalkState& state, std::span<const EffectInfo> effects,
                             std::vector<std::size_t> candidates, std::vector<double>& last_known) {
  // candidates is taken by value and sorted so that the drops with the lowest previous deviance
  // are evaluated first.
  std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
    const auto ka = util::total_order_key(last_known[a]);
    const auto kb = util::total_order_key(last_known[b]);
    return ka != kb ? ka < kb : effects[a].u < effects[b].u;
  });
  std::optional<Choice> best;
  std::size_t next = 0;
  while (next < candidates.size()) {
    // With 40 candidates and a chunk of 16, the chunks are 16, 16 and 8.
    const std::size_t len = std::min(kScreenChunk, candidates.size() - next);
    NR_ASSIGN_OR_RETURN(std::vector<FoldDeviance> evals,
                        state.drop_ones(std::span<const std::size_t>(candidates).subspan(next, len)));
    for (std::size_t k = 0; k < len; ++k) {
      const std::size_t e = candidates[next + k];
      // Refreshes the stale estimate, so later steps sort by this step's value.
      last_known[e] = evals[k].mean;
      if (!best || better(evals[k].mean, effects[e].u, best->eval.mean, effects[best->effect].u)) {
        best = Choice{e, std::move(evals[k])};
      }
    }
    next += len;
    // A plain comparison: a NaN on either side does not stop the scan.
    if (next < candidates.size() && last_known[candidates[next]] > best->eval.mean) break;
  }
  return std::move(*best);
}

// One bank's fold scores as the walk lowers them.
class BankWalk final : public WalkState {
 public:
  // Holds only a reference to scoring, so the FoldScoring must outlive this object; scores_ is the
  // part that remove changes.
  explicit BankWalk(const FoldScoring& scoring) : scoring_(scoring), scores_(scoring.initial_scores()) {}
  Result<FoldDeviance> drop_one(std::optional<std::size_t> effect) const override {
    // Both queries are const and evaluate against the current scores without changing them.
    return scoring_.drop_one_deviance(scores_, effect);
  }
  Result<std::vector<FoldDeviance>> drop_ones(std::span<const std::size_t> effects) const override {
    return scoring_.drop_one_deviances(scores_, effects);
  }
  void remove(std::size_t effect) override { scoring_.remove(scores_, effect); }

 private:
  const FoldScoring& scoring_;
  FoldScores scores_;
};

}  // namespace

SupersetFrontier superset_frontier(std::span<const FeatureSet> sets) {
  SupersetFrontier f;
  f.superset_count.assign(sets.size(), 0);
  f.subsets.assign(sets.size(), {});
  // Quadratic in the number of sets. superset_count[a] counts a's strict supersets, and subsets[b]
  // lists the sets that b strictly contains, so removing b can decrement them.
  for (std::size_t a = 0; a < sets.size(); ++a) {
    for (std::size_t b = 0; b < sets.size(); ++b) {
      if (a == b || !is_strict_subset(sets[a], sets[b])) continue;
      ++f.superset_count[a];
      f.subsets[b].push_back(static_cast<std::uint32_t>(a));
    }
  }
  return f;
}

Result<std::size_t> choose_point(std::span<const PrunePoint> path, const PruneConfig& config) {
  if (path.empty()) return NrError::internal("prune path unexpectedly empty");
  std::size_t best = 0;
  for (std::size_t p = 1; p < path.size(); ++p) {
    // Because the comparison is strict, the earliest point wins a tie.
    if (util::total_less(config.objective(path[p]), config.objective(path[best]))) best = p;
  }
  // Example: a best objective of 10.0 with se 0.5 and se_rule 1.0 gives a threshold of 10.5.
  const double threshold = config.se_rule * path[best].se + config.objective(path[best]);
  std::optional<std::size_t> chosen;
  for (std::size_t p = 0; p < path.size(); ++p) {
    if (!(config.objective(path[p]) <= threshold)) continue;  // NaN never qualifies
    // Among the qualifying points, the one with the fewest tables wins, and the earliest wins a
    // tie.
    if (!chosen || path[p].n_tables < path[*chosen].n_tables) chosen = p;
  }
  // Falls back to the first point when nothing qualifies, for example when the threshold is NaN.
  return chosen.value_or(0);
}

Result<std::pair<explain::TableBank, PruneReport>> prune_bank(const explain::TableBank& bank,
                                                              std::span<const cat::CatEncoder> encoders,
                                                              std::span<const PruneFold> folds,
                                                              const loss::Loss& loss, const PruneConfig& config) {
  return prune_bank(bank, encoders, folds, loss, config, drop_one_state_limit());
}

PrunePoint first_point(std::span<const EffectInfo> effects, const FoldDeviance& full) {
  PrunePoint first;
  first.n_tables = static_cast<std::uint32_t>(effects.size());
  for (const EffectInfo& e : effects) {
    sat_inc(first.n_boxes, e.boxes);
    // An effect whose arity lies outside 1..8 counts in n_tables but in no arity entry.
    if (e.u.order() >= 1 && e.u.order() <= 8) sat_inc(first.n_tables_by_arity[e.u.order() - 1]);
  }
  first.mean_deviance = full.mean;
  first.se = full.se;
  return first;
}

Result<std::vector<FeatureSet>> backward_walk(WalkState& state, std::span<const EffectInfo> effects,
                                              std::span<const PruneTableScore> scores,
                                              std::vector<double> last_known, std::vector<PrunePoint>& path) {
  const std::size_t n = effects.size();
  // The first point must already be on the path, and scores and last_known must match effects one
  // to one.
  if (path.empty() || scores.size() != n || last_known.size() != n) {
    return NrError::internal("prune walk started without its first point or scores");
  }
  std::vector<bool> alive(n, true);
  std::vector<FeatureSet> sets;
  NR_TRY(util::try_reserve(sets, n, "prune walk"));
  for (const EffectInfo& e : effects) sets.push_back(e.u);
  SupersetFrontier frontier = superset_frontier(sets);
  std::vector<FeatureSet> drop_order;
  PrunePoint running = path.front();
  std::uint32_t n_alive = running.n_tables;
  for (;;) {
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < n; ++i) {
      // An effect may go only when none of its strict supersets is still alive, so a table is
      // never dropped before the larger tables containing it. Sticky tables never go.
      if (alive[i] && !scores[i].sticky && frontier.superset_count[i] == 0) candidates.push_back(i);
    }
    // The walk ends when nothing can be dropped, which includes the case where every effect is
    // gone.
    if (candidates.empty()) break;
    // Below kScreenedEffects effects, every candidate is evaluated at each step; at or above it,
    // the screened scan uses last_known to skip evaluations.
    Result<Choice> step = n < kScreenedEffects ? full_scan(state, effects, candidates)
                                               : screened_scan(state, effects, candidates, last_known);
    if (!step.ok()) return std::move(step).error();
    const std::size_t j = step->effect;
    alive[j] = false;
    // Removing j frees each of its subsets from one live superset, which can make that subset a
    // candidate at the next step.
    for (const std::uint32_t a : frontier.subsets[j]) --frontier.superset_count[a];
    // From here on, every evaluation runs on scores that exclude j.
    state.remove(j);
    drop_order.push_back(effects[j].u);
    floor_dec(running.n_boxes, effects[j].boxes);
    const std::size_t arity = effects[j].u.order();
    if (arity >= 1 && arity <= 8) floor_dec(running.n_tables_by_arity[arity - 1]);
    floor_dec(n_alive);
    PrunePoint p;
    p.n_tables = n_alive;
    p.n_boxes = running.n_boxes;
    p.n_tables_by_arity = running.n_tables_by_arity;
    p.dropped = effects[j].u;
    p.mean_deviance = step->eval.mean;
    p.se = step->eval.se;
    path.push_back(std::move(p));
  }
  return drop_order;
}

Status finish_report(PruneReport& report, std::span<const EffectInfo> effects, std::span<const FeatureSet> drop_order,
                     const PruneConfig& config, std::string_view empty_path) {
  if (report.path.empty()) return NrError::internal(std::string(empty_path));
  NR_ASSIGN_OR_RETURN(const std::size_t chosen, choose_point(report.path, config));
  // The chosen point's position on the path is the number of drops up to it.
  const std::size_t remaining = std::min<std::size_t>(report.path[chosen].n_tables, effects.size());
  // Example: with 10 effects and a chosen point showing 7 tables, k = 3, so the first three drops
  // form report.dropped.
  const std::size_t k = std::min(effects.size() - remaining, drop_order.size());
  report.dropped.assign(drop_order.begin(), drop_order.begin() + static_cast<std::ptrdiff_t>(k));
  for (const EffectInfo& e : effects) {
    // Kept effects stay in bank order, and matching is by support.
    if (std::find(report.dropped.begin(), report.dropped.end(), e.u) == report.dropped.end()) {
      report.kept.push_back(e.u);
    }
  }
  for (const FeatureSet& u : report.kept) {
    report.effective_order = std::max<std::uint8_t>(report.effective_order, static_cast<std::uint8_t>(u.order()));
  }
  for (PruneTableScore& ts : report.table_scores) {
    ts.selected = std::find(report.kept.begin(), report.kept.end(), ts.u) != report.kept.end();
  }
  // Positive when the chosen point's deviance is lower than the full set's.
  report.delta_vs_full = report.path.front().mean_deviance - report.path[chosen].mean_deviance;
  return {};
}

Result<std::pair<explain::TableBank, PruneReport>> prune_bank(const explain::TableBank& bank,
                                                              std::span<const cat::CatEncoder> encoders,
                                                              std::span<const PruneFold> folds,
                                                              const loss::Loss& loss, const PruneConfig& config,
                                                              std::uint64_t state_limit_bytes) {
  // Any failure to build the scoring returns before any work is done.
  NR_ASSIGN_OR_RETURN(const FoldScoring scoring, FoldScoring::build(bank, encoders, folds, loss, state_limit_bytes));
  const std::vector<EffectInfo> effects = effect_list(bank);
  const std::size_t n = effects.size();
  BankWalk state(scoring);
  // Dropping nothing evaluates the full set, which supplies the first point's deviance and se.
  NR_ASSIGN_OR_RETURN(const FoldDeviance full, state.drop_one(std::nullopt));

  PruneReport report;
  report.path.reserve(n + 1);
  report.path.push_back(first_point(effects, full));

  // Each scored entry pairs a table's score with a deviance that seeds last_known for the screened
  // scan.
  NR_ASSIGN_OR_RETURN(auto scored, table_scores(state, effects, full, config));
  std::vector<double> last_known(n);
  report.table_scores.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    last_known[i] = scored[i].second;
    report.table_scores.push_back(std::move(scored[i].first));
  }

  const auto walk_start = Clock::now();
  NR_ASSIGN_OR_RETURN(const std::vector<FeatureSet> drop_order,
                      backward_walk(state, effects, report.table_scores, std::move(last_known), report.path));
  prof_ms(walk_start, "  greedy walk (deviance path)");

  NR_TRY(finish_report(report, effects, drop_order, config, "prune path unexpectedly empty"));
  explain::TableBank kept = retain_tables(bank, report.kept);
  return std::pair<explain::TableBank, PruneReport>(std::move(kept), std::move(report));
}

}  // namespace norva::prune
