/*
 * Tests build_monotone_map, which turns a per-feature sign vector into a map from names "f<index>"
 * to MonoSign, keeping only the nonzero signs. A null input, or all zeros, gives an empty map. A
 * wrong vector length is reported as ShapeMismatch ahead of any bad sign value, and a bad sign
 * gives InvalidConfig.
 */
#include "core/constraints/monotone_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace norva::constraints {
namespace {

using Signs = std::vector<std::int8_t>;

// Wraps the vector as a span, so cases can pass brace lists.
Result<MonotoneMap> build(const Signs& signs, std::size_t n) {
  return build_monotone_map(std::span<const std::int8_t>(signs), n);
}

TEST(MonotoneMap, KeysNameTheFeaturesWithASign) {
  EXPECT_TRUE(build_monotone_map(std::nullopt, 3)->empty());
  EXPECT_TRUE(build({0, 0}, 2)->empty());
  const MonotoneMap want = {{"f1", MonoSign::NonDecreasing}, {"f2", MonoSign::NonIncreasing}};
  EXPECT_EQ(*build({0, 1, -1}, 3), want);
}

TEST(MonotoneMap, OrderedByKeyText) {
  // With eleven features the map iterates by key text, so "f10" comes before "f2" even though
  // index 10 follows index 2.
  Signs signs(11, 0);
  signs[2] = 1;
  signs[10] = -1;
  auto map = build(signs, 11);
  ASSERT_TRUE(map.ok());
  const std::vector<std::pair<std::string, MonoSign>> want = {{"f10", MonoSign::NonIncreasing},
                                                              {"f2", MonoSign::NonDecreasing}};
  const std::vector<std::pair<std::string, MonoSign>> got(map->begin(), map->end());
  EXPECT_EQ(got, want);
}

TEST(MonotoneMap, Refusals) {
  struct Case {
    Signs signs;
    std::size_t n;
    ErrorKind kind;
    std::string want;
  };
  // Only the first bad sign is named: {1, -2, 5} reports the -2 at index 1 and never reaches the
  // 5.
  const Case cases[] = {
      {{2, 0, 0}, 3, ErrorKind::InvalidConfig, "invalid config: monotone[0] must be -1, 0, or 1, got 2"},
      {{1, -2, 5}, 3, ErrorKind::InvalidConfig, "invalid config: monotone[1] must be -1, 0, or 1, got -2"},
      {{2, 0}, 3, ErrorKind::ShapeMismatch, "shape mismatch: monotone len 2 != n_features 3"},  // length first
  };
  for (const auto& c : cases) {
    auto r = build(c.signs, c.n);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().display(), c.want);
  }
}

}  // namespace
}  // namespace norva::constraints
