/*
 * Tests the option parsers. The HurdleMode and HistPrecision parsers trim and lower-case the text,
 * accept several aliases, return the default for an absent value, and report unknown text in an
 * InvalidConfig error that shows the normalised form. gated_step_mode matches exact lower-case
 * words only and returns nullopt for anything else.
 */
#include "core/engine/mod/config_options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace norva::engine {
namespace {

TEST(ConfigOptions, ModeTextsAccepted) {
  using S = std::optional<std::string_view>;
  struct HurdleCase {
    S text;
    HurdleMode want;
  };
  // An absent value gives the default; whitespace and letter case are ignored, so " Static\n"
  // reads as fixed.
  const HurdleCase hurdle[] = {{std::nullopt, HurdleMode::Fixed},
                               {" Static\n", HurdleMode::Fixed},
                               {"AUTO", HurdleMode::Adaptive},
                               {"adaptive", HurdleMode::Adaptive}};
  for (const auto& c : hurdle) EXPECT_EQ(*parse_hurdle_mode(c.text), c.want) << c.text.value_or("None");
  struct PrecisionCase {
    S text;
    HistPrecision want;
  };
  // Short and long spellings map to the same precision, for example f64 and FullF64 both give
  // Full.
  const PrecisionCase precision[] = {{std::nullopt, HistPrecision::Full},  {"FullF64", HistPrecision::Full},
                                     {"f64", HistPrecision::Full},         {"QUANTIZED", HistPrecision::Quantized},
                                     {"i32", HistPrecision::Quantized},    {"qhist", HistPrecision::Quantized},
                                     {"QuantizedI32", HistPrecision::Quantized}};
  for (const auto& c : precision) EXPECT_EQ(*parse_hist_precision(c.text), c.want) << c.text.value_or("None");
}

TEST(ConfigOptions, ModeTextsRefusedWithTheNormalisedText) {
  auto hurdle = parse_hurdle_mode("Dynamic");
  ASSERT_FALSE(hurdle.ok());
  EXPECT_EQ(hurdle.error().kind(), ErrorKind::InvalidConfig);
  EXPECT_EQ(hurdle.error().display(),
            "invalid config: interaction_gain_hurdle_mode must be 'fixed' or 'adaptive', got \"dynamic\"");
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {{"quantised", "\"quantised\""},
                        {"", "\"\""},
                        {"PR\u00c9CIS", "\"pr\u00c9cis\""},
                        {"a\u0085b\u0085", "\"a\\u{85}b\""}};
  for (const auto& c : cases) {
    auto r = parse_hist_precision(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().display(), "invalid config: hist_precision must be 'full' or 'quantized', got " + c.shown);
  }
}

TEST(ConfigOptions, GatedStepModes) {
  using Kind = GatedStepPolicy::Kind;
  // Several words map to each kind; an unknown word gives nullopt rather than an error.
  for (const char* t : {"on", "auto", "default", "objective"}) EXPECT_EQ(gated_step_mode(t), Kind::Auto) << t;
  for (const char* t : {"off", "none", "disabled"}) EXPECT_EQ(gated_step_mode(t), Kind::Off) << t;
  // The caller normalises first.
  for (const char* t : {"", "quantum", "Off", " off"}) EXPECT_EQ(gated_step_mode(t), std::nullopt) << t;
}

}  // namespace
}  // namespace norva::engine
