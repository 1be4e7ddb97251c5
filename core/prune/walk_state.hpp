#pragma once
// What the backward-elimination walk needs of a held-out scoring state,
// whatever it scores (one bank's scores under a loss, or K class totals under
// the softmax): the deviance with one more effect removed, and the removal.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/error/error.hpp"

namespace norva::prune {

/// The deviance of one state of the effects, over the held-out folds.
struct FoldDeviance {
  double mean = 0.0;
  double se = 0.0;
  std::vector<double> per_fold;  // D_f in fold order
};

class WalkState {
 public:
  /// The deviance of the current state with `effect` also removed (none: the
  /// state as it is). Reads only, so evaluations may run concurrently.
  virtual Result<FoldDeviance> drop_one(std::optional<std::size_t> effect) const = 0;

  /// drop_one of every listed effect, in list order, evaluated in parallel;
  /// the error is that of the first failing entry.
  virtual Result<std::vector<FoldDeviance>> drop_ones(std::span<const std::size_t> effects) const = 0;

  /// Removes `effect` from the current state; runs between evaluations.
  virtual void remove(std::size_t effect) = 0;

 protected:
  WalkState() = default;
  WalkState(const WalkState&) = default;
  WalkState& operator=(const WalkState&) = default;
  ~WalkState() = default;
};

}  // namespace norva::prune
