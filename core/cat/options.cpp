/*
 * Turns the categorical-encoding option texts into typed settings. Each parser normalises the
 * text, matches it against a fixed list of accepted spellings, and otherwise returns an
 * invalid-config error that quotes the normalised text. An absent text gives the default: mean
 * target, k-fold leakage with the caller's `k`, or the mean channel alone.
 */
#include "core/cat/options.hpp"

#include <fmt/format.h>

#include "core/util/text.hpp"

namespace norva::cat {

Result<CatTarget> parse_cat_target(std::optional<std::string_view> text) {
  if (!text) return CatTarget::mean();
  const std::string target = util::normalise_option(*text);
  if (util::one_of(target, {"mean", "rate"})) return CatTarget::mean();
  if (util::one_of(target, {"log_mean", "logmean", "log"})) return CatTarget::log_mean();
  return NrError::invalid_config(
      fmt::format("cat_target must be 'mean' or 'log_mean', got {}", util::debug_quoted(target)));
}

Result<LeakageScheme> parse_cat_leakage(std::optional<std::string_view> text, std::uint32_t n_perms,
                                        std::uint32_t k) {
  // `n_perms` and `k` pass through unchecked whichever scheme is chosen; only the matching count
  // ends up in the scheme.
  if (!text) return LeakageScheme::kfold(k);
  const std::string scheme = util::normalise_option(*text);
  if (util::one_of(scheme, {"kfold", "k_fold", "crossfit", "cross_fit"})) return LeakageScheme::kfold(k);
  if (scheme == "ordered") return LeakageScheme::ordered(n_perms);
  if (util::one_of(scheme, {"loo", "leaveoneout", "leave_one_out"})) return LeakageScheme::leave_one_out();
  return NrError::invalid_config(
      fmt::format("cat_leakage must be 'kfold', 'ordered', or 'loo', got {}", util::debug_quoted(scheme)));
}

Result<ChannelFlags> parse_cat_channels(std::optional<std::span<const std::string>> entries) {
  ChannelFlags flags{false, false, false};
  bool mean_listed = false;
  if (entries) {
    // Repeated entries just set the same flag again, and the first unknown entry stops the whole
    // parse with an error.
    for (const std::string& entry : *entries) {
      const std::string channel = util::normalise_option(entry);
      if (channel == "mean") {
        mean_listed = true;
      } else if (channel == "count") {
        flags.count = true;
      } else if (util::one_of(channel, {"class_freq", "classfreq", "class"})) {
        flags.class_freq = true;
      } else {
        return NrError::invalid_config(fmt::format(
            "cat_channels entries must be 'mean', 'count' or 'class_freq', got {}", util::debug_quoted(channel)));
      }
    }
  }
  // The mean channel stays unless class_freq is on and mean was not listed. So ["count"] gives
  // mean and count, ["class_freq"] gives class_freq alone, and ["mean", "class_freq"] keeps both.
  flags.mean = mean_listed || !flags.class_freq;
  return flags;
}

}  // namespace norva::cat
