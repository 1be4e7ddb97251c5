#pragma once
// Held-out fold scoring of one bank: every effect's contribution to every
// held-out row, kept for the whole pruning call, so that removing effects
// never touches the tables again.
//
// Effects are numbered in bank order, effect tables first, then factored
// effects. Per fold f with n_f rows (effect-major, so a drop-one pass streams
// one effect's row run):
//
//   contributions[f][i × n_f + r]   value of effect i at row r          f64
//   scores[f][r]                    f0 + v_0 + v_1 + ... (effect order)  f64
//   weight_total[f]                 Σ w (from -0.0, row order)           f64
//
// The deviance of a bank whose scores are s, with effect i also removed:
//
//   raw[r] = f32(s[f][r] - contributions[f][i × n_f + r]) (+ offset[r], in f32)
//   D_f    = f64(loss deviance of the fold) / weight_total[f]   (/ 1 when not > 0)
//   mean   = Σ_f D_f / F,   se = sqrt(Σ (D_f - mean)² / (F-1) / F)  (0 for F = 1)
//
// Every row sees the same additions in the same order whatever the thread
// count, so every deviance is bit-identical for any pool.
//
// Evaluations come in batches (every candidate of a walk step at once). The
// loss's deviance is not called per candidate: its row rule runs fused with
// making the raw scores (fold_scoring_kernel.hpp), over work items (4 entries,
// fold, chunk) whose chunks are the loss's own summation chunks, so the whole
// batch keeps every core busy and each chunk sum, then each fold total, is
// added exactly as the loss adds it. The rows' targets and weights are checked once per fold; a fold with a
// bad row, an entry with a non-finite raw score or a total the loss would
// refuse is evaluated again by the loss itself, which returns its own error.
//
// The state takes effects × held-out rows × 8 bytes; its size is checked
// against a memory limit before anything is allocated.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/cat/types.hpp"
#include "core/data/binned.hpp"
#include "core/error/error.hpp"
#include "core/explain/table_bank.hpp"
#include "core/loss/loss.hpp"
#include "core/prune/records.hpp"
#include "core/prune/walk_state.hpp"

namespace norva::prune {

/// One held-out fold: its rows binned with the model's grids and provenance,
/// a target and a weight per row, and an optional link-scale offset.
struct PruneFold {
  data::BinnedMatrix rows;
  std::vector<float> y;
  std::vector<float> w;
  std::optional<std::vector<float>> offset;
};

/// One effect of the effect list.
struct EffectInfo {
  FeatureSet u;
  double variance = 0.0;
  std::uint32_t boxes = 0;  // factored effects: their box count, capped; tables: 0
};

/// The effect list of a bank: its effect tables, then its factored effects.
std::vector<EffectInfo> effect_list(const explain::TableBank& bank);

/// The contribution of every effect of `bank` to every row of `m` (effect-
/// major, effects × rows) and each row's score f0 + v_0 + v_1 + ... in effect
/// order: the matrix check, the cell maps, then the effects' values; their
/// errors are returned unchanged.
Status fold_contributions(const explain::TableBank& bank, std::span<const cat::CatEncoder> encoders,
                          const data::BinnedMatrix& m, std::vector<double>& contributions,
                          std::vector<double>& scores);

/// Current scores, one list per fold.
using FoldScores = std::vector<std::vector<double>>;

/// In a list of effects to drop: drop none.
inline constexpr std::size_t kNoEffect = static_cast<std::size_t>(-1);

/// Refuses a drop-one state of effects × rows × 8 bytes above `limit_bytes`:
/// invalid input naming the effect count, the row count and both sizes.
Status check_drop_one_state(std::uint64_t effects, std::uint64_t rows, std::uint64_t limit_bytes);

/// The memory the drop-one state may take: half the physical memory.
std::uint64_t drop_one_state_limit();

class FoldScoring {
 public:
  /// Builds the state of `bank` on `folds` (at least one): the size check,
  /// then per fold the row checks, the cell maps and the contributions.
  static Result<FoldScoring> build(const explain::TableBank& bank, std::span<const cat::CatEncoder> encoders,
                                   std::span<const PruneFold> folds, const loss::Loss& loss,
                                   std::uint64_t state_limit_bytes);

  std::size_t n_effects() const { return n_effects_; }
  std::size_t n_folds() const { return folds_.size(); }

  /// The full bank's scores per fold (the start of the walk).
  const FoldScores& initial_scores() const { return initial_; }

  /// The deviance of the bank whose scores are `scores`, with effect
  /// `effect` also removed (none: the bank as it is). Reads only.
  Result<FoldDeviance> drop_one_deviance(const FoldScores& scores, std::optional<std::size_t> effect) const;

  /// drop_one_deviance of every listed effect (kNoEffect: the bank as it
  /// is), in list order, evaluated in parallel; the error is that of the
  /// first failing entry at its first failing fold.
  Result<std::vector<FoldDeviance>> drop_one_deviances(const FoldScores& scores,
                                                       std::span<const std::size_t> effects) const;

  /// scores -= effect's contributions, every fold.
  void remove(FoldScores& scores, std::size_t effect) const;

 private:
  FoldScoring(std::span<const PruneFold> folds, const loss::Loss& loss) : folds_(folds), loss_(&loss) {}

  template <class Rule>
  Result<std::vector<FoldDeviance>> deviances_with(const Rule& rule, const FoldScores& scores,
                                                   std::span<const std::size_t> effects) const;
  /// The loss's own deviance of one fold and entry (its error when it fails).
  Result<float> loss_deviance(const FoldScores& scores, std::size_t fold, std::size_t effect) const;

  std::span<const PruneFold> folds_;
  const loss::Loss* loss_;
  std::size_t n_effects_ = 0;
  std::vector<std::vector<double>> contributions_;  // per fold, effect-major
  std::vector<double> weight_total_;
  std::vector<std::uint8_t> rows_ok_;          // per fold: every y finite and in the domain, every w finite and >= 0
  std::vector<std::uint8_t> positive_weight_;  // per fold: some w > 0
  std::vector<std::vector<std::uint8_t>> block_order_;  // per fold: the kernel's class order of each block
  FoldScores initial_;
};

/// The drop-one table score of every effect against the full set (`state`
/// still holds it), in effect order, each with the mean of its drop-one
/// deviance. One batch of evaluations; the first failing effect's error is
/// returned.
Result<std::vector<std::pair<PruneTableScore, double>>> table_scores(const WalkState& state,
                                                                     std::span<const EffectInfo> effects,
                                                                     const FoldDeviance& full,
                                                                     const PruneConfig& config);

}  // namespace norva::prune
