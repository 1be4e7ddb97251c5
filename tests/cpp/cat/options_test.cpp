/*
 * Tests the three parsers that turn optional config text into categorical-encoding options: the
 * target, the leakage scheme and the channel flags. Each case passes in text or a list. It then
 * compares either the parsed value or, for refused input, the exact displayed error, which quotes
 * the offending entry trimmed and lower-cased. Absent input falls back to a default: the mean
 * target, k-fold with the k that was passed, and the mean channel alone.
 */
#include "core/cat/options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::cat {
namespace {

TEST(CatOptions, Target) {
  // Absent text and the alias "Rate" both give the mean target. Surrounding spaces and letter case
  // are ignored, so " LOG " gives log_mean.
  EXPECT_EQ(*parse_cat_target(std::nullopt), CatTarget::mean());
  EXPECT_EQ(*parse_cat_target("Rate"), CatTarget::mean());
  EXPECT_EQ(*parse_cat_target(" LOG "), CatTarget::log_mean());
  EXPECT_EQ(*parse_cat_target("logmean"), CatTarget::log_mean());
  // "logmean" is accepted but the hyphenated spelling is refused. The message quotes it trimmed
  // and lower-cased as "log-mean", not as it was written.
  auto bad = parse_cat_target(" Log-Mean ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "invalid config: cat_target must be 'mean' or 'log_mean', got \"log-mean\"");
}

// Both counts are passed in every case, but only the chosen scheme's count reaches the result:
// kfold takes k, ordered takes n_perms, and leave-one-out takes neither.
TEST(CatOptions, LeakageKeepsTheCountOfItsScheme) {
  struct Case {
    std::optional<std::string> text;
    std::uint32_t n_perms, k;
    LeakageScheme want;
  };
  // Each spelling is matched after trimming and lowering case: cross_fit, crossfit and k_fold all
  // mean kfold, and leave_one_out, loo and leaveoneout all mean leave-one-out.
  const Case cases[] = {
      {std::nullopt, 1, 5, LeakageScheme::kfold(5)},
      {std::nullopt, 1, 1, LeakageScheme::kfold(1)},  // counts are checked by the settings' validation
      {"Cross_Fit", 1, 3, LeakageScheme::kfold(3)},
      {"k_fold", 1, 5, LeakageScheme::kfold(5)},
      {"crossfit", 1, 5, LeakageScheme::kfold(5)},
      {"ordered", 4, 5, LeakageScheme::ordered(4)},
      {"Leave_One_Out", 1, 5, LeakageScheme::leave_one_out()},
      {" LOO ", 1, 5, LeakageScheme::leave_one_out()},
      {"leaveoneout", 1, 5, LeakageScheme::leave_one_out()},
  };
  for (const auto& c : cases) {
    auto r = parse_cat_leakage(c.text, c.n_perms, c.k);
    ASSERT_TRUE(IsOk(r));
    // The absent-text cases are labelled "None" in the failure output.
    EXPECT_EQ(*r, c.want) << c.text.value_or("None");
  }
  auto bad = parse_cat_leakage("Holdout", 1, 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(),
            "invalid config: cat_leakage must be 'kfold', 'ordered', or 'loo', got \"holdout\"");
}

// Flags are compared in the order {mean, count, class_freq}. Listing count keeps mean on, while a
// list with class_freq but no explicit mean turns mean off. Repeated entries and the alias "Class"
// are accepted.
TEST(CatOptions, Channels) {
  using List = std::vector<std::string>;
  struct Case {
    std::optional<List> entries;
    ChannelFlags want;
  };
  const Case cases[] = {
      {std::nullopt, {true, false, false}},
      {List{}, {true, false, false}},
      {List{"count"}, {true, true, false}},
      {List{"class_freq"}, {false, false, true}},
      {List{"Class", "MEAN"}, {true, false, true}},
      {List{" classfreq ", "count", "count"}, {false, true, true}},
  };
  for (const auto& c : cases) {
    // The list is wrapped in a span only when it is present, yet an absent list and an empty list
    // give the same default flags.
    auto r = parse_cat_channels(c.entries ? std::optional<std::span<const std::string>>(*c.entries) : std::nullopt);
    ASSERT_TRUE(IsOk(r));
    EXPECT_EQ(*r, c.want);
  }
}

// Only the first unrecognised entry is reported, so "bogus" after "median" never shows. An empty
// string is refused and shown as "".
TEST(CatOptions, ChannelsRefuseTheFirstUnknownEntry) {
  struct Case {
    std::vector<std::string> entries;
    std::string shown;
  };
  const Case cases[] = {
      {{"mean", "Median", "bogus"}, "\"median\""}, {{""}, "\"\""}, {{"count", "class-freq"}, "\"class-freq\""}};
  for (const auto& c : cases) {
    auto r = parse_cat_channels(std::span<const std::string>(c.entries));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "invalid config: cat_channels entries must be 'mean', 'count' or 'class_freq', got " + c.shown);
  }
}

}  // namespace
}  // namespace norva::cat
