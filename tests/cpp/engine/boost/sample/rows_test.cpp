/*
 * Checks the row gathering helpers: gather_into fills a reused buffer with source values picked by
 * a row list, while gather and gather_rows return an internal error when a row id lies past the
 * source.
 */
#include "core/engine/boost/sample/rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace norva::engine::boost {
namespace {

TEST(GatherInto, ListOrderRepeatsAndEscapes) {
  const std::vector<std::uint8_t> src = {10, 11, 12, 13};
  std::vector<std::uint8_t> out = {99, 99, 99};
  // Each output slot holds src[id] in list order, so a repeated id repeats its value and the old
  // three-element buffer becomes four long.
  ASSERT_TRUE(gather_into(std::span<const std::uint8_t>(src), std::vector<std::uint32_t>{3, 0, 3, 1}, out, "label",
                          "escaped")
                  .ok());
  EXPECT_EQ(out, (std::vector<std::uint8_t>{13, 10, 13, 11}));
  // A reused buffer takes the new list's length.
  ASSERT_TRUE(gather_into(std::span<const std::uint8_t>(src), std::vector<std::uint32_t>{2}, out, "label", "escaped")
                  .ok());
  EXPECT_EQ(out, (std::vector<std::uint8_t>{12}));
  ASSERT_TRUE(gather_into(std::span<const std::uint8_t>(src), std::vector<std::uint32_t>{}, out, "label", "escaped")
                  .ok());
  EXPECT_TRUE(out.empty());

  const std::vector<float> f = {0.5f, 1.5f};
  // Row id 2 is past both values; the given message comes back with the internal-bug prefix.
  auto escaped = gather(std::span<const float>(f), std::vector<std::uint32_t>{1, 2}, "label", "column row escaped");
  ASSERT_FALSE(escaped.ok());
  EXPECT_EQ(escaped.error().display(), "internal bug: column row escaped");
  // gather_rows supplies its own fixed message instead of taking one.
  auto named = gather_rows(f, std::vector<std::uint32_t>{2});
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().display(), "internal bug: leaf refinement subset gather row escaped");
}

}  // namespace
}  // namespace norva::engine::boost
