#include "core/banding/band_maps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::banding {
namespace {

using Labels = std::vector<std::uint32_t>;

std::vector<std::uint32_t> natural(std::uint32_t n) {
  std::vector<std::uint32_t> p(n);
  for (std::uint32_t i = 0; i < n; ++i) p[i] = i;
  return p;
}

TEST(BandLabels, CutsStartBandsFromPositionTwo) {
  struct Case {
    Labels cuts;
    std::size_t k;
    Labels positions;
    Labels map;
    std::uint64_t count;
  };
  const std::vector<Case> cases = {
      {{3, 5}, 2, natural(7), {0, 1, 1, 2, 2, 3, 3}, 4},
      {{1}, 1, natural(7), {0, 1, 1, 1, 1, 1, 1}, 2},
      {{5, 3}, 1, natural(7), {0, 1, 1, 1, 1, 2, 2}, 3},   // only the first cut, then sorted
      {{5, 3}, 9, natural(7), {0, 1, 1, 2, 2, 3, 3}, 4},   // k past the list: every cut
      {{0, 1, 2}, 3, natural(4), {0, 1, 2, 2}, 3},        // 0 and 1 never split; 2 does
      {{2, 2}, 2, natural(4), {0, 1, 3, 3}, 4},           // a repeated cut counts twice: band 2 is empty
      {{9}, 1, natural(4), {0, 1, 1, 1}, 2},              // a cut past the last position is idle
      {{3}, 1, {0, 3, 1, 2}, {0, 2, 1, 1}, 3},            // cells take their position's band
      {{3, 5}, 2, {0}, {0}, 1},                            // a single cell
      {{}, 0, {}, {}, 1},
  };
  for (const Case& c : cases) {
    NR_ASSERT_OK_AND_ASSIGN(const AxisBands b, labels(c.cuts, c.k, c.positions));
    EXPECT_EQ(b.map, c.map);
    EXPECT_EQ(b.count, c.count);
  }
  EXPECT_TRUE(IsNrError(labels(Labels{2}, 1, Labels{0, 3, 1}), ErrorKind::Internal,
                        "internal bug: banding: label position index out of range"));
}

TEST(BandLabels, RefinesAndCommonRefinement) {
  struct Case {
    Labels fine, coarse;
    bool refines;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1}, {3, 3, 4}, true},
      {{0, 0}, {1, 2}, false},
      {{0, 1}, {5, 5}, true},
      {{}, {}, true},
      {{0, 0, 0}, {1, 1}, true},   // only the common prefix is compared
      {{0, 1, 0}, {7, 7, 8}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(refines(c.fine, c.coarse), c.refines);

  const AxisBands common = common_refinement(Labels{0, 0, 0, 0, 0}, Labels{0, 0, 2, 2, 1});
  EXPECT_EQ(common.map, (Labels{0, 0, 1, 1, 2}));
  EXPECT_EQ(common.count, 3u);
  const AxisBands mixed = common_refinement(Labels{0, 0, 1, 1}, Labels{0, 1, 1, 1});
  EXPECT_EQ(mixed.map, (Labels{0, 1, 2, 2}));
  EXPECT_EQ(mixed.count, 3u);
}

TEST(BandLabels, PieceMap) {
  NR_ASSERT_OK_AND_ASSIGN(const auto pm, piece_map(3, Labels{0, 1, 2, 2}, Labels{0, 0, 1, 1}));
  EXPECT_EQ(pm, (std::vector<std::uint64_t>{0, 0, 1}));
  // Target band 1 has no cell: it keeps piece band 0.
  NR_ASSERT_OK_AND_ASSIGN(const auto empty_band, piece_map(3, Labels{0, 2, 2}, Labels{1, 1, 1}));
  EXPECT_EQ(empty_band, (std::vector<std::uint64_t>{1, 0, 1}));
  EXPECT_TRUE(IsNrError(piece_map(2, Labels{0, 2}, Labels{0, 0}), ErrorKind::Internal,
                        "internal bug: banding: piece map index out of range"));
}

TEST(BandLabels, BandMass) {
  NR_ASSERT_OK_AND_ASSIGN(const auto mass, band_mass(std::vector<double>{1, 1, 2}, Labels{0, 1, 1}, 3, "t"));
  EXPECT_EQ(mass, (std::vector<double>{0.25, 0.75, 0.0}));
  EXPECT_TRUE(IsNrError(band_mass(std::vector<double>{1, 1}, Labels{0, 2}, 2, "t"), ErrorKind::Internal,
                        "internal bug: banding: band mass index out of range"));
  // A zero total names what was being weighed instead of giving NaN shares.
  EXPECT_TRUE(IsNrError(band_mass(std::vector<double>{0, 0}, Labels{0, 1}, 2, "table FeatureSet([FeatureId(4)])"),
                        ErrorKind::InvalidInput,
                        "invalid input: band masses of table FeatureSet([FeatureId(4)]) have a zero total weight"));
}

}  // namespace
}  // namespace norva::banding
