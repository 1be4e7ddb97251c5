#pragma once
// Held-out scoring of K class banks that share one keep-set: the candidates,
// the fold state and the softmax deviance of the walk.
//
// A candidate is a feature set that some class bank holds (as a table or a
// factored effect); dropping it takes it out of every class at once. The
// candidates are numbered in feature-set order. Per fold f with n_f rows:
//
//   totals[f][k][r]        f0_k + the class-k effects still present      f64
//   contribution(f, j, k)  class k's effect on candidate j at each row,   f64
//                          absent when class k does not hold j
//
// The deviance of a state of the totals, with candidate j also removed:
//
//   raw_k[r] = f32(totals[f][k][r] - contribution(f, j, k)[r])  (where present)
//   D_f      = Σ_r -w_r ln p_{y_r}(raw[r]) / Σ_r w_r        (softmax, floored)
//   mean     = Σ_f D_f / F (from -0.0),  se = sqrt(Σ (D_f - mean)² / (F-1) / F)
//
// Every table is evaluated once per held-out row while the state is built;
// later evaluations only subtract. A removal writes each total once; an
// evaluation only reads, narrowing into buffers of its own, so results are
// the same for any number of threads.
//
// The state takes (candidate-class pairs + 2K) × held-out rows × 8 bytes (the
// contributions, the full totals and the walk's running copy), and every
// evaluation running on a worker narrows one fold's K totals (K × n_f × 4)
// with an n_f × 8 scratch; both are checked against a memory limit before
// anything is allocated.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/table_bank.hpp"
#include "core/prune/fold_scoring.hpp"
#include "core/prune/walk_state.hpp"

namespace norva::prune {

/// Per candidate (feature-set order): its set, its variance summed over the
/// classes in class order (tables before factored effects), and its boxes
/// summed over the classes (saturating).
std::vector<EffectInfo> multiclass_candidates(std::span<const explain::TableBank> banks);

/// Class totals: [fold][class][row].
using ClassTotals = std::vector<std::vector<std::vector<double>>>;

/// Refuses a fold state above `limit_bytes`: invalid input naming the
/// candidate-class pairs, the classes, the held-out rows, the workers and
/// the sizes.
Status check_multiclass_fold_state(std::uint64_t pairs, std::uint64_t classes, std::uint64_t rows,
                                   std::uint64_t max_fold_rows, std::uint64_t workers, std::uint64_t limit_bytes);

class MulticlassFoldState {
 public:
  /// Deals `sel_rows` into folds (position p to fold p mod F, F = n_folds
  /// capped at the selection size, 1 for 0) and scores every class bank on
  /// them. `models` supply the encoders of the banks' cell maps. Every
  /// selection row, in the caller's order, must have a label and a weight
  /// ("selection row {} out of labels range", "... out of w range"), and its
  /// weight must be finite and >= 0 (check_class_weights, naming the row).
  static Result<MulticlassFoldState> build(std::span<const explain::TableBank> banks,
                                           std::span<const engine::Model> models, const data::BinnedMatrix& design,
                                           std::span<const std::uint32_t> labels, std::span<const float> weights,
                                           std::span<const std::size_t> sel_rows, std::size_t n_folds,
                                           std::span<const EffectInfo> candidates, std::uint64_t state_limit_bytes);

  std::size_t n_folds() const { return folds_.size(); }
  std::size_t n_classes() const { return n_classes_; }

  /// The full banks' class totals.
  const ClassTotals& initial_totals() const { return initial_; }

  /// The deviance of `totals` with `candidate` also removed from every class
  /// holding it (none: `totals` as they are). A parallel map over the folds.
  Result<FoldDeviance> deviance(const ClassTotals& totals, std::optional<std::size_t> candidate) const;

  /// totals -= the candidate's contributions, in every fold and class holding it.
  void remove(ClassTotals& totals, std::size_t candidate) const;

 private:
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;

  struct Fold {
    std::vector<std::uint32_t> labels;
    std::vector<float> weights;
    std::vector<std::uint32_t> positions;  // 0..n_f-1, the rows the deviance reads
    std::vector<std::vector<double>> contributions;  // per class, effect-major (its effect list)
  };

  // (candidate, class) -> the class's effect index holding it, or kAbsent.
  std::uint32_t slot(std::size_t candidate, std::size_t k) const { return slots_[candidate * n_classes_ + k]; }
  const double* contribution(const Fold& fold, std::size_t candidate, std::size_t k) const;
  Result<double> fold_deviance(const ClassTotals& totals, std::optional<std::size_t> candidate, std::size_t f) const;

  std::size_t n_classes_ = 0;
  std::vector<std::uint32_t> slots_;
  std::vector<Fold> folds_;
  ClassTotals initial_;
};

/// The walk's view of a multiclass fold state: running class totals that
/// start at the full banks' and are lowered by every removal.
class MulticlassWalk final : public WalkState {
 public:
  /// A walk at the full banks' totals.
  static Result<MulticlassWalk> start(const MulticlassFoldState& state);

  Result<FoldDeviance> drop_one(std::optional<std::size_t> candidate) const override {
    return state_.deviance(totals_, candidate);
  }
  Result<std::vector<FoldDeviance>> drop_ones(std::span<const std::size_t> candidates) const override;
  void remove(std::size_t candidate) override { state_.remove(totals_, candidate); }

 private:
  explicit MulticlassWalk(const MulticlassFoldState& state) : state_(state) {}
  const MulticlassFoldState& state_;
  ClassTotals totals_;
};

}  // namespace norva::prune
