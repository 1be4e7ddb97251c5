/*
 * Turns an objective's option text, or a stored model's objective tag, into an Objective value,
 * and turns an Objective into its Loss. Each path that can yield Tweedie first builds a
 * Loss::tweedie that it then drops, so a bad power is refused when the objective is chosen. loss()
 * builds it again, so the power is checked a second time.
 */
#include "core/loss/objective.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "core/util/text.hpp"

namespace norva::loss {

// Dashes become underscores before lowering, so "Log-Loss" reaches the comparisons as "log_loss".
// No spaces are trimmed, so " poisson" does not equal "poisson" below.
Result<Objective> Objective::parse(std::optional<std::string_view> text, float tweedie_rho) {
  if (!text) return Objective{Kind::SquaredError, 0.0f};
  std::string name(*text);
  std::replace(name.begin(), name.end(), '-', '_');
  name = util::ascii_lower(name);
  if (util::one_of(name, {"l2", "squared_error", "squarederror", "regression"})) {
    return Objective{Kind::SquaredError, 0.0f};
  }
  if (util::one_of(name, {"logistic", "log_loss", "binary_logloss", "classifier"})) {
    return Objective{Kind::Logistic, 0.0f};
  }
  if (name == "poisson") return Objective{Kind::Poisson, 0.0f};
  if (name == "gamma") return Objective{Kind::Gamma, 0.0f};
  if (name == "tweedie") {
    // Only the power's validity matters here. The Loss built is dropped, and any error is passed
    // up unchanged.
    NR_TRY(Loss::tweedie(tweedie_rho));
    return Objective{Kind::Tweedie, tweedie_rho};
  }
  // The message shows the normalised name, not the caller's text.
  return NrError::invalid_config(fmt::format("unknown objective `{}`", name));
}

Result<Loss> Objective::loss() const {
  switch (kind) {
    case Kind::SquaredError: return Loss::squared_error();
    case Kind::Logistic: return Loss::logistic();
    case Kind::Poisson: return Loss::poisson();
    case Kind::Gamma: return Loss::gamma();
    case Kind::Tweedie: return Loss::tweedie(rho);
  }
  // Reached only when kind holds a value outside the five enumerators, which its uint32 underlying
  // type allows.
  return NrError::internal("unknown objective kind");
}

Result<Objective> loss_choice_from_tag(const ObjectiveTag& tag) {
  switch (tag.loss) {
    case LossId::SquaredError: return Objective{Objective::Kind::SquaredError, 0.0f};
    case LossId::Logistic: return Objective{Objective::Kind::Logistic, 0.0f};
    case LossId::Poisson: return Objective{Objective::Kind::Poisson, 0.0f};
    case LossId::Gamma: return Objective{Objective::Kind::Gamma, 0.0f};
    case LossId::Tweedie: {
      // A tag without a stored power refits at 1.5. A stored power is still validated, so a value
      // such as 2.0 is refused rather than carried into the Objective.
      const float rho = tag.tweedie_rho.value_or(1.5f);
      NR_TRY(Loss::tweedie(rho));
      return Objective{Objective::Kind::Tweedie, rho};
    }
    // Softmax has no single-output Objective, so it falls through to the refusal below.
    case LossId::Softmax: break;
  }
  return NrError::invalid_config("pruning is not supported for multiclass (softmax) models");
}

}  // namespace norva::loss
