/*
 * Pins the exact text of the numbers and debug forms used in messages. num_text prints the
 * shortest digits that round-trip in the value's own type, always in positional form, and exp_text
 * uses an exponent instead. num and exp_num wrap both for fmt, while identifiers, axis kinds and
 * byte lists each have a fixed format.
 */
#include "core/util/num_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/data/ids.hpp"
#include "core/util/bytes_text.hpp"

namespace norva::util {
namespace {

TEST(NumText, ShortestPositionalDigits) {
  // 1e-45f rounds to the smallest f32 subnormal, whose shortest round-trip form is a single 1 at
  // the 45th decimal place.
  const std::string tiny_f32 = "0." + std::string(44, '0') + "1";
  // Each value is printed in its own type: 0.35f prints as 0.35, but widened to double it shows
  // its binary error, and 16777217 is exact as a double but rounds to 2^24 as an f32.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {num_text(1.0f), "1"},
      {num_text(1.0), "1"},
      {num_text(1e-7), "0.0000001"},
      {num_text(0.35f), "0.35"},
      {num_text(static_cast<double>(0.35f)), "0.3499999940395355"},
      {num_text(16777217.0f), "16777216"},
      {num_text(16777217.0), "16777217"},
      {num_text(1e30f), "1000000000000000000000000000000"},
      {num_text(std::numeric_limits<float>::max()), "340282350000000000000000000000000000000"},
      {num_text(1e-45f), tiny_f32},
      {num_text(-1e-45f), "-" + tiny_f32},
      {num_text(-0.0f), "-0"},
      {num_text(0.0), "0"},
      {num_text(std::nanf("")), "NaN"},
      {num_text(std::numeric_limits<double>::infinity()), "inf"},
      {num_text(-std::numeric_limits<float>::infinity()), "-inf"},
      {num_text(123.25), "123.25"},
      {num_text(-2.5f), "-2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(NumText, ExponentForm) {
  // Exponents carry no plus sign and no padding, and NaN prints as it does in positional form.
  EXPECT_EQ(exp_text(1.0), "1e0");
  EXPECT_EQ(exp_text(1.5e-7), "1.5e-7");
  EXPECT_EQ(exp_text(-250.0f), "-2.5e2");
  EXPECT_EQ(exp_text(std::nan("")), "NaN");
}

TEST(NumText, FormatsThroughFmt) {
  EXPECT_EQ(fmt::format("got {} and {}", num(0.5f), num(-0.0)), "got 0.5 and -0");
  EXPECT_EQ(fmt::format("{}", exp_num(2e10)), "2e10");
}

TEST(DebugForms, IdentifiersAndByteLists) {
  // Identifiers print as their type name with the number in brackets; a categorical kind prints
  // its encoding field.
  EXPECT_EQ(fmt::format("{}", FeatureId{7}), "FeatureId(7)");
  EXPECT_EQ(fmt::format("{}", TsEncodingId{2}), "TsEncodingId(2)");
  EXPECT_EQ(fmt::format("{}", AxisKind::numeric()), "Numeric");
  EXPECT_EQ(fmt::format("{}", AxisKind::missing()), "Missing");
  EXPECT_EQ(fmt::format("{}", AxisKind::categorical(TsEncodingId{2})),
            "CategoricalTS { encoding: TsEncodingId(2) }");
  const std::uint8_t bytes[] = {3, 1};
  EXPECT_EQ(bytes_text(bytes), "[3, 1]");
  EXPECT_EQ(bytes_text({}), "[]");
}

}  // namespace
}  // namespace norva::util
