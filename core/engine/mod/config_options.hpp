#pragma once
// The `Config` settings that the booster's options name by text: texts are
// compared in the option normal form (trimmed, A to Z lowered) and a refusal
// quotes the normalised text in its debug form.

#include <optional>
#include <string_view>

#include "core/engine/mod/config.hpp"
#include "core/error/error.hpp"

namespace norva::engine {

/// `interaction_gain_hurdle_mode`: None fixed; "fixed"/"static", "adaptive"/"auto".
Result<HurdleMode> parse_hurdle_mode(std::optional<std::string_view> text);

/// `hist_precision`: None full; "full"/"f64"/"fullf64", "quantized"/"i32"/"qhist"/"quantizedi32".
Result<HistPrecision> parse_hist_precision(std::optional<std::string_view> text);

/// The text form of `max_delta_step_gated` (already normalised): "on",
/// "auto", "default", "objective" give auto; "off", "none", "disabled" give
/// off; anything else gives nothing.
std::optional<GatedStepPolicy::Kind> gated_step_mode(std::string_view normalised);

}  // namespace norva::engine
