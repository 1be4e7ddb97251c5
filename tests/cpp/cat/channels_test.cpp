/*
 * Tests how categorical features are spread over encoder channels. categorical_channel_ids picks
 * the channel ids of one feature from the requested flags, its level count after rare pooling and
 * the class count, and the cases show id 0 as mean, 1 as count and 2 + k as the frequency of class
 * k. collect_categorical_columns runs that over every categorical feature, with raw ids numbered
 * after the numeric ones, and emits one column per channel. The expand functions then spread
 * monotone signs and feature names onto the widened axis list, and
 * categorical_encoding_ids_for_raw reads the channel ids of a raw feature back from axis
 * provenance. The helpers convert between channel names, ChannelLists and plain byte vectors so
 * that cases stay short.
 */
#include "core/cat/channels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/cpp/cat/cat_test_util.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::cat {
namespace {

using namespace test;
using Ids = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;
using constraints::MonoSign;
using constraints::MonotoneMap;

/// n distinct labels, each on `rows` rows.
Strings levels(std::size_t n, std::size_t rows = 1) {
  // Labels "L0" to "L{n-1}", each repeated `rows` times in a row; levels(2, 2) is L0, L0, L1, L1.
  Strings out;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t r = 0; r < rows; ++r) out.push_back("L" + std::to_string(i));
  }
  return out;
}

/// The main settings a default booster gives its categorical features.
TsConfig main_settings(float min_data_per_group = 10.0f) {
  // min_data_per_group is the only varying part, and the tests pass 0 to turn rare pooling off.
  TsConfig ts;
  ts.leakage = LeakageScheme::kfold(5);
  ts.smooth = Smooth::automatic();
  ts.target = CatTarget::mean();
  ts.target_borders = 16;
  ts.one_hot_max_size = 16;
  ts.min_data_per_group = min_data_per_group;
  return ts;
}

// Dereferences the parse result, so only valid channel names may be passed.
ChannelFlags flags_of(const Strings& channels) { return *parse_cat_channels(std::span<const std::string>(channels)); }

Ids ids_of(const ChannelList& list) {
  Ids out;
  for (const TsEncodingId id : list) out.push_back(id.value);
  return out;
}

std::vector<ChannelList> lists_of(const std::vector<Ids>& lists) {
  std::vector<ChannelList> out;
  for (const Ids& ids : lists) {
    ChannelList list;
    for (const std::uint8_t v : ids) list.push_back(TsEncodingId{v});
    out.push_back(list);
  }
  return out;
}

// The loop counter is unsigned rather than uint8_t, so an upper bound of 255 ends the loop instead
// of wrapping; range_ids(2, 255) yields 254 ids.
Ids range_ids(std::uint8_t from, unsigned to_inclusive) {
  Ids out;
  for (unsigned v = from; v <= to_inclusive; ++v) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// No rare pooling unless asked: min data 0.
TEST(ChannelIds, PerFlagsLevelsAndClasses) {
  // count_min and class_min are the two thresholds passed to categorical_channel_ids; the defaults
  // 20 and 3 are the values used by most cases.
  struct Case {
    Strings channels;
    std::size_t n_levels;
    std::optional<std::uint64_t> n_classes;
    std::uint32_t count_min = 20, class_min = 3;
    Ids want;
  };
  // Count (id 1) joins only at count_min levels or more: 19 levels give {0} and 20 give {0, 1}.
  // class_freq with 3 classes and at least class_min levels replaces the mean channel with ids 2,
  // 3 and 4 unless "mean" is also asked for. With too few levels it falls back to {0}, while count
  // is still judged alone, as in {0, 1} for 2 levels with count_min 2. 254 classes fill ids 2 to
  // 255.
  const Case cases[] = {
      {{}, 30, std::nullopt, 20, 3, {0}},
      {{"class_freq"}, 30, std::nullopt, 20, 3, {0}},  // no class count in a single-output fit
      {{"mean", "count"}, 19, std::nullopt, 20, 3, {0}},
      {{"mean", "count"}, 20, std::nullopt, 20, 3, {0, 1}},
      {{"count"}, 5, std::nullopt, 5, 3, {0, 1}},
      {{"class_freq"}, 3, 3, 20, 3, {2, 3, 4}},
      {{"class_freq"}, 2, 3, 20, 3, {0}},  // too few levels: the mean channel instead
      {{"class_freq", "mean"}, 3, 3, 20, 3, {0, 2, 3, 4}},
      {{"class_freq", "count"}, 2, 3, 2, 3, {0, 1}},
      {{"class_freq", "count"}, 25, 2, 20, 3, {1, 2, 3}},
      {{"class_freq"}, 4, 3, 20, 5, {0}},
      {{"class_freq"}, 3, 0, 20, 3, {0}},  // nothing listed at all
      {{"class_freq"}, 3, 254, 20, 3, range_ids(2, 255)},
      {{"class_freq"}, 2, 300, 20, 3, {0}},  // the class limit matters only when class channels are on
  };
  // Each case has n distinct single-row labels and no weights or exposures, so the level count
  // equals n.
  for (const auto& c : cases) {
    const Strings labels = levels(c.n_levels);
    auto r = categorical_channel_ids(labels, std::nullopt, std::nullopt, flags_of(c.channels), main_settings(0.0f),
                                     c.count_min, c.class_min, c.n_classes);
    ASSERT_TRUE(IsOk(r));
    EXPECT_EQ(ids_of(*r), c.want) << c.n_levels << " levels";
  }
}

TEST(ChannelIds, LevelsAreCountedAfterRarePooling) {
  // 15 levels of 10 rows and 5 levels of one row each: with 10 rows a level
  // the five rare ones pool into one level (16 in all, short of 20); row
  // weights of 10 lift them over the floor again.
  Strings labels = levels(15, 10);
  for (int i = 0; i < 5; ++i) labels.push_back("R" + std::to_string(i));
  // Every row weighs 10 in the third call, so the five single-row levels reach the floor of 10 and
  // are not pooled.
  const ChannelFlags count = flags_of({"mean", "count"});
  const Floats tens(labels.size(), 10.0f);
  EXPECT_EQ(ids_of(*categorical_channel_ids(labels, std::nullopt, std::nullopt, count, main_settings(0.0f), 20, 3,
                                            std::nullopt)),
            (Ids{0, 1}));
  EXPECT_EQ(ids_of(*categorical_channel_ids(labels, std::nullopt, std::nullopt, count, main_settings(10.0f), 20, 3,
                                            std::nullopt)),
            (Ids{0}));
  EXPECT_EQ(ids_of(*categorical_channel_ids(labels, Opt(tens), std::nullopt, count, main_settings(10.0f), 20, 3,
                                            std::nullopt)),
            (Ids{0, 1}));
}

TEST(ChannelIds, NoLevelCountWhenOnlyTheMeanChannelCanResult) {
  // Weights of the wrong length would fail the level count.
  const Strings labels = levels(3);
  const Floats one = {1.0f};
  // With no flags, or class_freq without a class count, only the mean channel can result, so the
  // weights are never read and their wrong length goes unnoticed.
  for (const Strings& channels : {Strings{}, Strings{"class_freq"}}) {
    auto r = categorical_channel_ids(labels, Opt(one), std::nullopt, flags_of(channels), main_settings(), 20, 3,
                                     std::nullopt);
    ASSERT_TRUE(IsOk(r));
    EXPECT_EQ(ids_of(*r), (Ids{0}));
  }
  // Asking for count forces the level count, which then fails with the label and weight lengths in
  // its message.
  auto r = categorical_channel_ids(labels, Opt(one), std::nullopt, flags_of({"count"}), main_settings(), 20, 3,
                                   std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "shape mismatch: post_pooling_level_count: levels=3, weight=1");
}

TEST(ChannelIds, Refusals) {
  const Strings labels = levels(3);
  const Floats zero_exposure = {1.0f, 0.0f, 1.0f};
  struct Case {
    std::uint64_t n_classes;
    Opt exposure;
    std::string want;
  };
  // Class ids are 2 + k in a u8, so 254 classes is the most accepted; 255 and 300 are refused. A
  // zero exposure is reported with its row index.
  const Case cases[] = {
      {300, std::nullopt,
       "invalid config: cat_channels=['class_freq'] supports at most 254 classes (encoder ids are u8), got 300"},
      {255, std::nullopt,
       "invalid config: cat_channels=['class_freq'] supports at most 254 classes (encoder ids are u8), got 255"},
      {3, Opt(zero_exposure), "invalid input: categorical exposure[1] must be finite and > 0, got 0"},
  };
  for (const auto& c : cases) {
    auto r = categorical_channel_ids(labels, std::nullopt, c.exposure, flags_of({"class_freq"}), main_settings(0.0f),
                                     20, 3, c.n_classes);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().display(), c.want);
  }
}

// ---------------------------------------------------------------------------
// The columns of a single-output fit

struct Column {
  // One emitted column, reduced to what the tests compare. borrows tells whether the column's
  // labels view the caller's cat_x storage itself.
  std::uint32_t raw;
  std::uint8_t id;
  CatTarget::Tag target;
  bool borrows;
  friend bool operator==(const Column&, const Column&) = default;
};

// raw - n_numeric maps a raw id back to its cat_x entry, and the bounds test guards against ids
// outside it. Comparing the data pointer and size shows the column views the caller's vector and
// is not a copy.
std::vector<Column> columns_of(const CategoricalInput& input, const std::vector<Strings>& cat_x, std::size_t n_numeric) {
  std::vector<Column> out;
  for (const data::CategoricalColumn& c : input.columns) {
    const std::size_t entry = c.raw.value - n_numeric;
    const bool borrows = entry < cat_x.size() && c.labels.data() == cat_x[entry].data() &&
                         c.labels.size() == cat_x[entry].size();
    out.push_back({c.raw.value, c.id.value, c.config->target.tag, borrows});
  }
  return out;
}

// Raw ids start at n_numeric, so the two features become raw 2 and 3. Both get only the mean
// channel; 40 levels would pass count_min 20, but count was not asked for.
TEST(CollectColumns, DefaultIsOneMeanChannelPerFeature) {
  const std::vector<Strings> cat_x = {levels(3), levels(40)};
  const TsConfig main = main_settings();
  auto r = collect_categorical_columns(cat_x, 2, std::nullopt, std::nullopt, ChannelFlags{}, main, nullptr, 20, 3);
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(r->channel_lists, lists_of({{0}, {0}}));
  const std::vector<Column> want = {{2, 0, CatTarget::Tag::Mean, true}, {3, 0, CatTarget::Tag::Mean, true}};
  EXPECT_EQ(columns_of(*r, cat_x, 2), want);
  // The column points at the caller's main settings object itself, not at a copy.
  EXPECT_EQ(r->columns[0].config, &main);
}

// With count_min 2, the features of 2 and 3 levels gain a count channel and the one-level feature
// does not. class_freq adds nothing without a class count. Each channel becomes its own column
// under the same raw id, and count columns carry the count config's target tag.
TEST(CollectColumns, CountChannelsTakeTheCountSettings) {
  const std::vector<Strings> cat_x = {levels(2, 10), levels(1, 10), levels(3, 10)};
  const TsConfig main = main_settings();
  TsConfig count = main;
  count.target = CatTarget::count();
  auto r = collect_categorical_columns(cat_x, 1, std::nullopt, std::nullopt,
                                       flags_of({"mean", "count", "class_freq"}), main, &count, 2, 3);
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(r->channel_lists, lists_of({{0, 1}, {0}, {0, 1}}));
  const std::vector<Column> want = {{1, 0, CatTarget::Tag::Mean, true},
                                    {1, 1, CatTarget::Tag::Count, true},
                                    {2, 0, CatTarget::Tag::Mean, true},
                                    {3, 0, CatTarget::Tag::Mean, true},
                                    {3, 1, CatTarget::Tag::Count, true}};
  EXPECT_EQ(columns_of(*r, cat_x, 1), want);
}

// One feature starting at u32 max gets exactly that raw id. An empty input starting past the limit
// succeeds because no id is made. Two features starting at the limit overflow.
TEST(CollectColumns, RawIdsMustFit32Bits) {
  const TsConfig main = main_settings();
  constexpr std::size_t kLast = std::numeric_limits<std::uint32_t>::max();
  const std::vector<Strings> one = {levels(2)};
  auto fits = collect_categorical_columns(one, kLast, std::nullopt, std::nullopt, ChannelFlags{}, main, nullptr, 20, 3);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->columns[0].raw.value, kLast);
  auto none = collect_categorical_columns({}, kLast + 1, std::nullopt, std::nullopt, ChannelFlags{}, main, nullptr,
                                          20, 3);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->columns.empty());
  const std::vector<Strings> two = {levels(2), levels(2)};
  auto over = collect_categorical_columns(two, kLast, std::nullopt, std::nullopt, ChannelFlags{}, main, nullptr, 20, 3);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(), "invalid input: more than u32::MAX features is out of scope for v1");
}

TEST(CollectColumns, Faults) {
  const TsConfig main = main_settings();
  const std::vector<Strings> rows10 = {levels(3, 10)};
  // count_min 1 admits the count channel, but no count config is given, which is reported as an
  // internal error.
  auto no_count = collect_categorical_columns(rows10, 0, std::nullopt, std::nullopt, flags_of({"count"}), main,
                                              nullptr, 1, 3);
  ASSERT_FALSE(no_count.ok());
  EXPECT_EQ(no_count.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(no_count.error().display(), "internal bug: count channel admitted without a count config");
  // The level count of the second entry fails and ends the collection.
  const std::vector<Strings> cat_x = {levels(3), levels(2)};
  const Floats w = {1.0f, 1.0f, 1.0f};
  TsConfig count = main;
  count.target = CatTarget::count();
  auto bad = collect_categorical_columns(cat_x, 0, Opt(w), std::nullopt, flags_of({"count"}), main, &count, 20, 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "shape mismatch: post_pooling_level_count: levels=2, weight=3");
}

// ---------------------------------------------------------------------------
// Monotone map and names after the expansion

MonotoneMap signs_map(const std::vector<int>& signs) {
  // Converts the ints to int8 signs and dereferences the built map, so the signs must be valid.
  std::vector<std::int8_t> s(signs.begin(), signs.end());
  return *constraints::build_monotone_map(std::span<const std::int8_t>(s), s.size());
}

TEST(ExpandMonotone, SignsFollowTheChannelAxes) {
  constexpr MonoSign up = MonoSign::NonDecreasing, down = MonoSign::NonIncreasing;
  struct Case {
    std::vector<int> signs;
    std::size_t n_numeric;
    std::vector<Ids> lists;
    MonotoneMap want;
  };
  // Keys "fN" index the expanded axes: numeric features keep their index, and each categorical raw
  // takes one axis per listed channel, all with the raw's sign. In the last case raw 0 fills axes
  // 0 to 2, raw 1 is axis 3 and raw 2, signed -1, is axis 4.
  const Case cases[] = {
      // numeric f0 keeps its key; raw 2 (two channels) signs axes 2 and 3; raw 3 is axis 4
      {{1, 0, -1, 1}, 2, {{0, 1}, {0}}, {{"f0", up}, {"f2", down}, {"f3", down}, {"f4", up}}},
      // raw 2 names no feature: its +1 is dropped, and "f2" is raw 1's second channel
      {{1, -1, 1}, 1, {{0, 1}}, {{"f0", up}, {"f1", down}, {"f2", down}}},
      {{0, 0, 0}, 1, {{0, 1}, {}}, {}},  // an empty map needs no channel lists
      {{0, 0, -1}, 0, {{2, 3, 4}, {0}, {0}}, {{"f4", down}}},
  };
  for (const auto& c : cases) {
    auto r = expand_monotone_map_for_cat_channels(signs_map(c.signs), c.n_numeric, lists_of(c.lists));
    ASSERT_TRUE(IsOk(r));
    EXPECT_EQ(*r, c.want);
  }
  // An empty channel list fails once the map has any sign, even when that raw's own sign is 0; the
  // all-zero case above passes only because its map is empty.
  auto empty = expand_monotone_map_for_cat_channels(signs_map({1, 0}), 1, lists_of({{}}));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "internal bug: categorical raw feature emitted no channel axis");
}

// The first channel keeps the bare name and later ones add a suffix from their id: 0 is "#mean", 1
// is "#count" and 2 + k is "#cls{k}". The ids decide the suffix, not the position, as {2, 3, 4}
// giving "zip#cls1" shows.
TEST(ExpandNames, ChannelsAfterTheFirstAddTheirSuffix) {
  struct Case {
    Strings names;
    std::size_t n_numeric;
    std::vector<Ids> lists;
    Strings want;
  };
  const Case cases[] = {
      {{"a", "zip"}, 1, {{0}}, {"a", "zip"}},
      {{"a", "zip"}, 1, {{0, 1}}, {"a", "zip", "zip#count"}},
      {{"zip"}, 0, {{2, 3, 4}}, {"zip", "zip#cls1", "zip#cls2"}},
      {{"a", "b", "c"}, 1, {{0, 2, 3}, {1, 2}}, {"a", "b", "b#cls0", "b#cls1", "c", "c#cls0"}},
      {{"a", "b"}, 1, {{1, 0}}, {"a", "b", "b#mean"}},
      {{}, 0, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = expand_feature_names_for_cat_channels(c.names, c.n_numeric, lists_of(c.lists));
    ASSERT_TRUE(IsOk(r));
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ExpandNames, Refusals) {
  struct Case {
    Strings names;
    std::size_t n_numeric;
    std::vector<Ids> lists;
    std::string want;
  };
  // The name count must equal n_numeric plus the number of channel lists, and the message spells
  // out both parts; an empty list fails as in the monotone expansion.
  const Case cases[] = {
      {{"a"}, 1, {{0}}, "shape mismatch: feature_names len 1 != n_input_features 2 (1 numeric + 1 categorical)"},
      {{"a", "b", "c"}, 2, {}, "shape mismatch: feature_names len 3 != n_input_features 2 (2 numeric + 0 categorical)"},
      {{"a", "b"}, 1, {{}}, "internal bug: categorical raw feature emitted no channel axis"},
  };
  for (const auto& c : cases) {
    auto r = expand_feature_names_for_cat_channels(c.names, c.n_numeric, lists_of(c.lists));
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().display(), c.want);
  }
}

TEST(EncodingIdsForRaw, DistinctAscendingCategoricalChannels) {
  auto cat = [](std::uint32_t raw, std::uint8_t id) {
    return AxisProvenance{FeatureId{raw}, AxisKind::categorical(TsEncodingId{id})};
  };
  // Raw 5 repeats id 1 and lists it before 0, and raws 4 and 5 also have numeric or missing axes.
  // The result is the distinct categorical ids in ascending order, and a raw without such axes
  // gives none.
  const std::vector<AxisProvenance> provenance = {
      cat(5, 1), cat(5, 0), {FeatureId{2}, AxisKind::numeric()}, cat(5, 1), cat(4, 3),
      {FeatureId{4}, AxisKind::missing()}, {FeatureId{5}, AxisKind::numeric()}};
  auto ids = [&](std::uint32_t raw) {
    Ids out;
    for (const TsEncodingId id : categorical_encoding_ids_for_raw(provenance, FeatureId{raw})) out.push_back(id.value);
    return out;
  };
  EXPECT_EQ(ids(5), (Ids{0, 1}));
  EXPECT_EQ(ids(4), (Ids{3}));
  EXPECT_EQ(ids(2), Ids{});
  EXPECT_EQ(ids(9), Ids{});
}

}  // namespace
}  // namespace norva::cat
