#pragma once
// Held-out pruning of one single-output bank: fold scoring, the backward-
// elimination walk, the point choice and the retained bank.
//
//   full set ──drop one──> ... ──drop one──> only sticky effects (or none)
//      p0                                      p_last
//
// A step removes one candidate: alive, not sticky (arity 1 while main effects
// are not pruned) and no alive effect strictly contains it. The step removes
// the candidate whose drop-one mean deviance is smallest (IEEE total order;
// ties to the smaller feature set). Below 1000 effects every candidate is
// evaluated; from 1000 on, candidates are evaluated 16 at a time in order of
// their last-known drop deviance until the next one cannot beat the best.
//
// Point choice: best = the first point of smallest objective; the chosen
// point is the one with the fewest tables among those whose objective is at
// most se_rule × se(best) + objective(best) (the first on ties; the full set
// when none qualifies).
//
// Candidate evaluations run as parallel maps; the choice, the score update and
// the bookkeeping run on the calling thread, so the path is the same for any
// number of threads.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cat/types.hpp"
#include "core/error/error.hpp"
#include "core/explain/table_bank.hpp"
#include "core/loss/loss.hpp"
#include "core/prune/fold_scoring.hpp"
#include "core/prune/records.hpp"
#include "core/prune/walk_state.hpp"

namespace norva::prune {

/// Effects at and above this count use the screened evaluation.
inline constexpr std::size_t kScreenedEffects = 1000;
/// Candidates evaluated together by the screened evaluation.
inline constexpr std::size_t kScreenChunk = 16;

struct SupersetFrontier {
  std::vector<std::uint32_t> superset_count;        // alive effects strictly containing each effect
  std::vector<std::vector<std::uint32_t>> subsets;  // per effect, the effects it strictly contains, ascending
};

/// The strict-subset relation of the effect list (quadratic, once per call).
SupersetFrontier superset_frontier(std::span<const FeatureSet> sets);

/// The chosen point's position on the path, by the objective and the
/// standard-error rule; internal error "prune path unexpectedly empty".
Result<std::size_t> choose_point(std::span<const PrunePoint> path, const PruneConfig& config);

/// The full set's point: every effect, its boxes and arity counts
/// (saturating), and the full deviance.
PrunePoint first_point(std::span<const EffectInfo> effects, const FoldDeviance& full);

/// Walks from `state` (the full set) until no candidate is left, appending
/// one point per step to `path` (which holds the first point) and lowering
/// `state`; returns the drop order. `scores` tell the sticky effects;
/// `last_known` holds each effect's drop-one mean against the full set.
Result<std::vector<FeatureSet>> backward_walk(WalkState& state, std::span<const EffectInfo> effects,
                                              std::span<const PruneTableScore> scores,
                                              std::vector<double> last_known, std::vector<PrunePoint>& path);

/// Chooses the point on `report.path` and fills kept, dropped, the effective
/// order, the selected flags and delta_vs_full. A path without points is the
/// internal error `empty_path`.
Status finish_report(PruneReport& report, std::span<const EffectInfo> effects, std::span<const FeatureSet> drop_order,
                     const PruneConfig& config, std::string_view empty_path);

/// Prunes `bank` on `folds` (at least one): the retained bank and the report.
/// The drop-one state may take at most `state_limit_bytes`.
Result<std::pair<explain::TableBank, PruneReport>> prune_bank(const explain::TableBank& bank,
                                                              std::span<const cat::CatEncoder> encoders,
                                                              std::span<const PruneFold> folds,
                                                              const loss::Loss& loss, const PruneConfig& config,
                                                              std::uint64_t state_limit_bytes);

/// The same with the default limit, drop_one_state_limit().
Result<std::pair<explain::TableBank, PruneReport>> prune_bank(const explain::TableBank& bank,
                                                              std::span<const cat::CatEncoder> encoders,
                                                              std::span<const PruneFold> folds,
                                                              const loss::Loss& loss, const PruneConfig& config);

}  // namespace norva::prune
