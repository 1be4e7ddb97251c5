/*
 * Tests read-only queries on hand-built categorical encoders: the border grid that maps level
 * encodings back to bins, the label-to-encoding map, the per-raw-feature listings of known labels
 * and rare members, the level count left after rare pooling, and the categorical axes of one raw
 * feature. The helpers encoder and lvl fill the encoder and level fields directly, so each test
 * states its level table literally rather than fitting it.
 */
#include "core/cat/queries.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/data/bin.hpp"
#include "tests/cpp/cat/cat_test_util.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::cat {
namespace {

using namespace test;

// Defaults to raw feature 3 and encoding id 0, which are the ids quoted in the refusal messages
// below.
CatEncoder encoder(std::vector<CatLevel> levels, float base = 0.0f, FeatureId raw = FeatureId{3},
                   TsEncodingId id = TsEncodingId{0}) {
  CatEncoder e;
  e.raw = raw;
  e.id = id;
  e.levels = std::move(levels);
  e.base = base;
  return e;
}

// An empty member list becomes the label itself, so a plain level is its own only member. The last
// CatLevel field is fixed at 1.0f.
CatLevel lvl(std::string label, float encoding, std::uint8_t bin, std::vector<std::string> members = {}) {
  if (members.empty()) members = {label};
  return {std::move(label), std::move(members), encoding, bin, 1.0f};
}

// Each border lies halfway between the highest encoding of one bin and the lowest encoding of the
// next. For example, bins 1 and 2 holding {0.1, 0.2} and {0.5} give (0.2 + 0.5) / 2 = 0.35.
TEST(CatEncoderBorderGrid, BordersBetweenConsecutiveBins) {
  // This is the largest float below 1, so it and 1.0f have no float strictly between them.
  const float below_one = std::nextafter(1.0f, 0.0f);
  struct Case {
    const char* name;
    std::vector<CatLevel> levels;
    std::vector<float> borders;
  };
  const Case cases[] = {
      {"no level", {}, {}},
      {"one level", {lvl("a", 5.0f, 1)}, {}},
      {"shared bin", {lvl("a", 0.1f, 1), lvl("b", 0.2f, 1), lvl("c", 0.5f, 2)}, {0.35f}},
      // Stored out of order: the grid is the same.
      {"stored unsorted", {lvl("c", 0.5f, 2), lvl("a", 0.1f, 1), lvl("b", 0.2f, 1)}, {0.35f}},
      // Adjacent floats: the halfway point rounds to one of them, the border
      // is the lower one either way.
      {"adjacent floats", {lvl("a", below_one, 1), lvl("b", 1.0f, 2)}, {below_one}},
      {"three bins", {lvl("a", -1.0f, 1), lvl("b", 0.0f, 2), lvl("c", 3.0f, 3)}, {-0.5f, 1.5f}},
  };
  for (const Case& c : cases) {
    auto g = encoder(c.levels).border_grid();
    ASSERT_TRUE(g.ok()) << c.name;
    EXPECT_EQ(g->borders, c.borders) << c.name;
    // Bin 0 is reserved for missing values and levels occupy bins 1 to borders+1, so the three-bin
    // case has 2 borders and 4 bins.
    EXPECT_EQ(g->n_bins, c.borders.size() + 2) << c.name;
    EXPECT_EQ(g->missing_bin, 0) << c.name;
    // Every level's own encoding bins back to its bin.
    for (const CatLevel& l : c.levels) {
      // Binning a level's own encoding through the grid must give back its stored bin, which
      // checks that the borders fall on the right side of every level.
      EXPECT_EQ(data::bin::bin(l.encoding, *g).value(), l.bin) << c.name << " " << l.label;
    }
  }
}

// Each refusal is InvalidInput. Messages naming a level quote its label in backticks exactly as
// stored, including backticks and format braces.
TEST(CatEncoderBorderGrid, RefusesInconsistentLevels) {
  struct Case {
    const char* name;
    std::vector<CatLevel> levels;
    std::string message;
  };
  // In "bins go down", encodings 0, 1, 2 carry bins 1, 2, 1. In "tied encodings split", one
  // encoding of 1.0 would need a border equal to itself.
  const Case cases[] = {
      {"non-finite", {lvl("a", 0.0f, 1), lvl("x`y", kNaN, 2)},
       "categorical encoder FeatureId(3)/TsEncodingId(0) has non-finite encoding for `x`y`"},
      {"braces in a label", {lvl("{}{0}", kNaN, 1)},
       "categorical encoder FeatureId(3)/TsEncodingId(0) has non-finite encoding for `{}{0}`"},
      {"one level bin 0", {lvl("a", 0.0f, 0)},
       "categorical encoder FeatureId(3)/TsEncodingId(0) assigned reserved bin 0 to `a`"},
      {"bins go down", {lvl("a", 0.0f, 1), lvl("b", 1.0f, 2), lvl("c", 2.0f, 1)},
       "categorical encoder bins must be non-decreasing in encoding order"},
      {"tied encodings split", {lvl("a", 1.0f, 1), lvl("b", 1.0f, 2)},
       "categorical encoder split tied encodings across bins"},
  };
  for (const Case& c : cases) {
    auto g = encoder(c.levels).border_grid();
    ASSERT_FALSE(g.ok()) << c.name;
    EXPECT_EQ(g.error().kind(), ErrorKind::InvalidInput) << c.name;
    EXPECT_EQ(g.error().message(), c.message) << c.name;
  }
}

// Every label and every member becomes a key, and a later level overwrites an earlier key. That
// gives five keys, x, y, a, b and the rare label itself, with x ending at 3.0.
TEST(EncodingMap, LabelsAndMembersLaterInsertWins) {
  const CatEncoder e = encoder({lvl("x", 1.0f, 1), lvl(kRareLabel, 2.0f, 2, {"a", "b"}),
                                // A later level whose member repeats "x" replaces x's value.
                                lvl("y", 3.0f, 3, {"y", "x"})});
  const auto map = e.encoding_map();
  EXPECT_EQ(map.size(), 5u);
  EXPECT_EQ(map.at("a"), 2.0f);
  EXPECT_EQ(map.at("b"), 2.0f);
  EXPECT_EQ(map.at(kRareLabel), 2.0f);
  EXPECT_EQ(map.at("x"), 3.0f);
  EXPECT_EQ(map.at("y"), 3.0f);
  EXPECT_EQ(map.count("z"), 0u);
}

// known_labels merges the encoders of one raw feature without repeats and lists a rare level's
// members in place of the rare label. Raw 5 appears with an empty list even though it has no
// levels.
TEST(EncoderStore, KnownLabelsAndRareMembers) {
  CatEncoderStore store;
  const auto levels = [] {
    return std::vector<CatLevel>{lvl("x", 1.0f, 1), lvl("y", 2.0f, 2), lvl(kRareLabel, 3.0f, 3, {"z"})};
  };
  store.encoders.push_back(encoder(levels(), 0.0f, FeatureId{2}, TsEncodingId{0}));
  store.encoders.push_back(encoder(levels(), 0.0f, FeatureId{2}, TsEncodingId{1}));
  // Raw 5: a single encoder without levels. Raw 1: members empty, label used.
  store.encoders.push_back(encoder({}, 0.0f, FeatureId{5}, TsEncodingId{0}));
  // These levels are built directly so their member lists stay empty. The bare level then
  // contributes its label, and the empty rare bucket contributes nothing, so raw 1 is absent from
  // rare_members.
  CatLevel bare{"q", {}, 1.0f, 1, 1.0f};
  CatLevel empty_rare{kRareLabel, {}, 2.0f, 2, 1.0f};
  store.encoders.push_back(encoder({bare, empty_rare}, 0.0f, FeatureId{1}, TsEncodingId{0}));

  using M = std::map<FeatureId, std::vector<std::string>>;
  EXPECT_EQ(store.known_labels(),
            (M{{FeatureId{1}, {"q"}}, {FeatureId{2}, {"x", "y", "z"}}, {FeatureId{5}, {}}}));
  EXPECT_EQ(store.rare_members(), (M{{FeatureId{2}, {"z"}}}));
}

TEST(PostPoolingLevelCount, CountsLevelsAfterPooling) {
  const std::vector<std::string_view> aab = {"a", "a", "b"};
  const std::vector<std::string_view> abc = {"a", "b", "c"};
  struct Case {
    std::vector<std::string_view> labels;
    float min_data;
    std::size_t want;
  };
  // The weight of a label is its row count here. "aab" with min 2 keeps a (2 rows) and pools b
  // into one rare level, giving 2. "abc" with min 2 pools everything into 1, and with min 1 keeps
  // all 3.
  const Case cases[] = {{aab, 2.0f, 2}, {aab, 0.0f, 2}, {abc, 2.0f, 1}, {abc, 1.0f, 3}};
  for (const Case& c : cases) {
    auto r = post_pooling_level_count(c.labels, std::nullopt, std::nullopt, CatTarget::mean(), c.min_data);
    ASSERT_TRUE(IsOk(r));
    EXPECT_EQ(*r, c.want);
  }
  // Exposure counts toward the totals of a mean target: c stays, a and b pool.
  const std::vector<float> e = {1.0f, 1.0f, 3.0f};
  auto with_e = post_pooling_level_count(abc, std::nullopt, std::span<const float>(e), CatTarget::mean(), 2.0f);
  ASSERT_TRUE(IsOk(with_e));
  EXPECT_EQ(*with_e, 2u);

  // Two weights for three labels is a ShapeMismatch, and the message gives both lengths.
  const std::vector<float> two = {1.0f, 1.0f};
  auto shape = post_pooling_level_count(abc, std::span<const float>(two), std::nullopt, CatTarget::mean(), 0.0f);
  ASSERT_FALSE(shape.ok());
  EXPECT_EQ(shape.error().kind(), ErrorKind::ShapeMismatch);
  EXPECT_EQ(shape.error().message(), "post_pooling_level_count: levels=3, weight=2");
  // The count target has no response to pool by, so it is refused.
  auto count = post_pooling_level_count(abc, std::nullopt, std::nullopt, CatTarget::count(), 0.0f);
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().message(), "categorical_row_terms called with target-free CatTarget::Count");
  // Input labels may not use the rare-bucket label.
  const std::vector<std::string_view> reserved = {"a", kRareLabel};
  auto sentinel = post_pooling_level_count(reserved, std::nullopt, std::nullopt, CatTarget::mean(), 1.0f);
  ASSERT_FALSE(sentinel.ok());
  EXPECT_EQ(sentinel.error().message(), "categorical label `__norva_rare__` is reserved for rare buckets");
}

// Only categorical axes of the requested raw feature are returned, each as its position in the
// provenance list with its encoding id. Encoding id 0 at position 2 comes before id 2 at position
// 1. Raw 0 has only a numeric axis, so its list is empty.
TEST(ChannelAxesForRaw, CategoricalAxesByChannel) {
  const std::vector<AxisProvenance> prov = {{FeatureId{0}, AxisKind::numeric()},
                                            {FeatureId{1}, AxisKind::categorical(TsEncodingId{2})},
                                            {FeatureId{1}, AxisKind::categorical(TsEncodingId{0})},
                                            {FeatureId{1}, AxisKind::numeric()},
                                            {FeatureId{1}, AxisKind::missing()}};
  EXPECT_EQ(channel_axes_for_raw(prov, FeatureId{1}),
            (std::vector<ChannelAxis>{{2, TsEncodingId{0}}, {1, TsEncodingId{2}}}));
  EXPECT_TRUE(channel_axes_for_raw(prov, FeatureId{0}).empty());
}

}  // namespace
}  // namespace norva::cat
