#pragma once
// Option parsers: the Python options that name a choice by text, and the few
// that need more than a type conversion, turned into core values.
//
// Texts are normalised before they are compared: "trim" drops leading and
// trailing Unicode white space, "lower" lower-cases A to Z only (every other
// byte is kept). Refusals are invalid-config errors (shape mismatch for the
// monotone length), except the gated-step parser, which works on the Python
// object and raises the built-in ValueError and TypeError itself.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/cat/types.hpp"
#include "core/constraints/mono_sign.hpp"
#include "core/engine/mod/config.hpp"
#include "core/error/error.hpp"
#include "core/explain/cell_budget.hpp"
#include "core/loss/types.hpp"
#include "python/src/py_ref.hpp"

namespace norva::py {

/// The loss a booster fits; `rho` is the Tweedie power.
struct Objective {
  enum class Kind : std::uint32_t { SquaredError = 0, Logistic = 1, Poisson = 2, Gamma = 3, Tweedie = 4 };
  Kind kind = Kind::SquaredError;
  float rho = 0.0f;  ///< Tweedie only

  /// None means squared error; '-' reads as '_', then lower (no trim).
  /// `tweedie_rho` is checked only for the Tweedie objective.
  static Result<Objective> parse(std::optional<std::string_view> text, float tweedie_rho);

  friend bool operator==(const Objective& a, const Objective& b) {
    return a.kind == b.kind && (a.kind != Kind::Tweedie || a.rho == b.rho);
  }
};

/// Which target-statistic channels a categorical feature gets.
struct ChannelFlags {
  bool mean = true;
  bool count = false;
  bool class_freq = false;
  friend bool operator==(const ChannelFlags&, const ChannelFlags&) = default;
};

/// Monotone directions keyed "f" + decimal index, ordered by key text ("f10" < "f2").
using MonotoneMap = std::map<std::string, constraints::MonoSign>;

/// `max_delta_step_gated` (null when the argument is absent): None or True
/// auto, False off, a mode text, a (collapse_threshold, capped_step) pair or
/// a dict with those keys. False with the Python error set. Lock held.
bool parse_gated_step_policy(PyObject* obj, engine::GatedStepPolicy& out);

/// `interaction_gain_hurdle_mode`: None fixed; "fixed"/"static", "adaptive"/"auto".
Result<engine::HurdleMode> parse_hurdle_mode(std::optional<std::string_view> text);

/// `hist_precision`: None full; "full"/"f64"/"fullf64", "quantized"/"i32"/"qhist"/"quantizedi32".
Result<engine::HistPrecision> parse_hist_precision(std::optional<std::string_view> text);

/// `cat_target`: None mean; "mean"/"rate", "log_mean"/"logmean"/"log".
Result<cat::CatTarget> parse_cat_target(std::optional<std::string_view> text);

/// `cat_leakage`: None k-fold with `k`; the counts are not checked here.
Result<cat::LeakageScheme> parse_cat_leakage(std::optional<std::string_view> text, std::uint32_t n_perms,
                                             std::uint32_t k);

/// `cat_channels`: None and the empty list give the mean channel alone.
Result<ChannelFlags> parse_cat_channels(std::optional<std::span<const std::string>> entries);

/// One entry per raw feature: 1 non-decreasing, -1 non-increasing, 0 none.
Result<MonotoneMap> build_monotone_map(std::optional<std::span<const std::int8_t>> monotone, std::size_t n_features);

/// The `overflow` argument of the table methods (lowered, not trimmed); fixed limits.
Result<explain::TableCellBudget> parse_table_budget(std::optional<std::string_view> text);

/// The objective of a stored model, for refitting it; softmax is refused.
Result<Objective> loss_choice_from_tag(const loss::ObjectiveTag& tag);

}  // namespace norva::py
