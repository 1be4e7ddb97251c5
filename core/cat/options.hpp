#pragma once
// The categorical-encoding settings that the booster's options name by
// text: texts are compared in the option normal form (trimmed, A to Z
// lowered) and a refusal quotes the normalised text in its debug form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/cat/types.hpp"
#include "core/error/error.hpp"

namespace norva::cat {

/// Which target-statistic channels a categorical feature gets.
struct ChannelFlags {
  bool mean = true;
  bool count = false;
  bool class_freq = false;
  friend bool operator==(const ChannelFlags&, const ChannelFlags&) = default;
};

/// `cat_target`: None mean; "mean"/"rate", "log_mean"/"logmean"/"log".
Result<CatTarget> parse_cat_target(std::optional<std::string_view> text);

/// `cat_leakage`: None k-fold with `k`; the counts are not checked here
/// (the settings' own validation checks the one in use).
Result<LeakageScheme> parse_cat_leakage(std::optional<std::string_view> text, std::uint32_t n_perms,
                                        std::uint32_t k);

/// `cat_channels`: None and the empty list give the mean channel alone; the
/// mean channel stays unless class channels replace it without it being listed.
Result<ChannelFlags> parse_cat_channels(std::optional<std::span<const std::string>> entries);

}  // namespace norva::cat
