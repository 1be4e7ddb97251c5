/*
 * Turns the option texts for the hurdle mode, the histogram precision and the gated step-cap mode
 * into their Config values. An absent text gives the default. An unknown text is refused with its
 * normalised form quoted, so " Auto " is read as "auto" and gives Adaptive.
 */
#include "core/engine/mod/config_options.hpp"

#include <fmt/format.h>

#include <string>

#include "core/util/text.hpp"

namespace norva::engine {

Result<HurdleMode> parse_hurdle_mode(std::optional<std::string_view> text) {
  if (!text) return HurdleMode::Fixed;
  const std::string mode = util::normalise_option(*text);
  if (util::one_of(mode, {"fixed", "static"})) return HurdleMode::Fixed;
  if (util::one_of(mode, {"adaptive", "auto"})) return HurdleMode::Adaptive;
  return NrError::invalid_config(
      fmt::format("interaction_gain_hurdle_mode must be 'fixed' or 'adaptive', got {}", util::debug_quoted(mode)));
}

Result<HistPrecision> parse_hist_precision(std::optional<std::string_view> text) {
  if (!text) return HistPrecision::Full;
  const std::string mode = util::normalise_option(*text);
  if (util::one_of(mode, {"full", "f64", "fullf64"})) return HistPrecision::Full;
  if (util::one_of(mode, {"quantized", "i32", "qhist", "quantizedi32"})) return HistPrecision::Quantized;
  return NrError::invalid_config(
      fmt::format("hist_precision must be 'full' or 'quantized', got {}", util::debug_quoted(mode)));
}

// Unlike the parsers above, this neither normalises its text nor returns an error: an unknown text
// gives nullopt. Explicit is never returned.
std::optional<GatedStepPolicy::Kind> gated_step_mode(std::string_view normalised) {
  if (util::one_of(normalised, {"on", "auto", "default", "objective"})) return GatedStepPolicy::Kind::Auto;
  if (util::one_of(normalised, {"off", "none", "disabled"})) return GatedStepPolicy::Kind::Off;
  return std::nullopt;
}

}  // namespace norva::engine
