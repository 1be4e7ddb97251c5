#pragma once
// The objective a booster is asked to fit, as chosen by its option text or
// read back from a stored model's tag.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error/error.hpp"
#include "core/loss/loss.hpp"
#include "core/loss/types.hpp"

namespace norva::loss {

/// The loss a booster fits; `rho` is the Tweedie power.
struct Objective {
  enum class Kind : std::uint32_t { SquaredError = 0, Logistic = 1, Poisson = 2, Gamma = 3, Tweedie = 4 };
  Kind kind = Kind::SquaredError;
  float rho = 0.0f;  ///< Tweedie only

  /// None means squared error; '-' reads as '_', then A to Z are lowered (no
  /// trim). `tweedie_rho` is checked only for the Tweedie objective.
  static Result<Objective> parse(std::optional<std::string_view> text, float tweedie_rho);

  /// The loss object; the Tweedie power is checked again.
  Result<Loss> loss() const;

  friend bool operator==(const Objective& a, const Objective& b) {
    return a.kind == b.kind && (a.kind != Kind::Tweedie || a.rho == b.rho);
  }
};

/// The objective of a stored model, for refitting it (Tweedie without a
/// stored power takes 1.5); softmax is refused.
Result<Objective> loss_choice_from_tag(const ObjectiveTag& tag);

}  // namespace norva::loss
