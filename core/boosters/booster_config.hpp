#pragma once
// Booster-level settings of a fit: ridge refit, ensemble choice, dropout
// rounds, split-score noise, end-of-fit re-anchoring and acceleration.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/error/error.hpp"

namespace norva::boosters {

/// Largest interaction order a greedy-selection candidate may ask for.
inline constexpr std::uint8_t kMaxInteractionOrder = 8;

/// Fully corrective ridge refit of all trees' leaves.
struct RidgeRefit {
  float l2 = 0.0f;             ///< ridge penalty
  std::uint8_t max_iter = 5;   ///< iteration cap
  /// Period, in trees, of refits inside the boosting loop; absent: only at the end.
  std::optional<std::uint32_t> every_k_trees;
};

/// Candidate values of the greedy-selection library, one list per fit option.
struct HpGrid {
  std::vector<std::uint16_t> max_bin;
  std::vector<float> lambda;
  std::vector<float> learning_rate;
  std::vector<std::uint32_t> n_trees;
  std::vector<std::uint8_t> max_interaction_order;
  std::vector<float> random_strength;
};

/// Ensemble choice: one model, outer bagging, or greedy selection from a library.
struct EnsembleSpec {
  struct Off {};
  /// Ridge base and gamma of the out-of-bag cell correction.
  struct CellRefit {
    double base = 0.0;
    double gamma = 2.0;
  };
  struct OuterBag {
    std::uint16_t n_bags = 0;
    float bag_subsample = 1.0f;  ///< share of rows drawn per bag (no upper bound)
    std::optional<CellRefit> cell_refit;
  };
  struct GreedySelect {
    std::uint16_t library_size = 0;
    std::uint16_t selection_bags = 0;
    std::uint8_t seed_top_n = 0;
    HpGrid grid;
  };

  std::variant<Off, OuterBag, GreedySelect> kind;

  bool is_off() const noexcept { return std::holds_alternative<Off>(kind); }
};

/// Dropout rounds: the share of trees dropped per round and whether dropped
/// and new trees are rescaled.
struct DartSpec {
  float drop_rate = 0.0f;
  bool normalize = true;
};

/// Momentum schemes of the boosting loop.
enum class Acceleration : std::uint8_t { Nesterov = 0, Agbm = 1 };

/// Booster-level settings; the defaults are those of a plain single model.
struct BoosterConfig {
  std::optional<RidgeRefit> refit;
  EnsembleSpec ensemble;
  std::optional<DartSpec> dart;
  float random_strength = 0.0f;  ///< strength of the noise added to split scores
  bool reanchor = false;
  bool reanchor_slope = false;
  std::optional<Acceleration> acceleration;

  /// Success, or the first failing setting as an invalid-config error.
  Status validate() const;
};

}  // namespace norva::boosters
