/*
 * Tests the JSON float formatter and parsers in both widths: exact text layout for chosen values,
 * bit-for-bit round trips over random bit patterns, single rounding from decimal text to f32,
 * range overflow and underflow, and bounded unsigned digit parsing. The f32_text and f64_text
 * helpers feed the formatter's own output back into the parsers, so the round-trip test checks the
 * two halves against each other.
 */
#include "core/serialize/json_number.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "tests/cpp/support/random_model.hpp"

namespace norva::serialize {
namespace {

// Writes into a stack buffer of kFloatTextCap characters; the formatter's return bounds the
// written text, so no terminator is needed.
std::string f32_text(float v) {
  char buf[kFloatTextCap];
  return std::string(buf, format_json_f32(v, buf));
}

std::string f64_text(double v) {
  char buf[kFloatTextCap];
  return std::string(buf, format_json_f64(v, buf));
}

TEST(JsonNumberTest, FloatTextLayoutPerWidth) {
  struct F32Case {
    float v;
    const char* text;
  };
  // Plain digits last through 1e12 for f32 and switch to exponent form at 1e13, while f64 stays
  // plain through 1e15 and switches at 1e16; on the small side f32 is plain down to 1e-6 and f64
  // down to 1e-5. Integral values keep ".0", and positive exponents carry "+". 123456789.0f prints
  // as 123456790.0 because those shortest digits read back to the same f32.
  const F32Case f32_cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {12.5f, "12.5"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {123456789.0f, "123456790.0"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-2.5f, "-2.5"},
      {-1e20f, "-1e+20"},
  };
  // Streaming the expected text names the failing row.
  for (const auto& c : f32_cases) EXPECT_EQ(f32_text(c.v), c.text) << c.text;

  struct F64Case {
    double v;
    const char* text;
  };
  const F64Case f64_cases[] = {
      {1e13, "10000000000000.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
  };
  for (const auto& c : f64_cases) EXPECT_EQ(f64_text(c.v), c.text) << c.text;
}

// Every finite bit pattern reads back to itself in its own width.
TEST(JsonNumberTest, TextRoundTripsBitForBitOnRandomPatterns) {
  // The fixed seed 77 makes the 200000 draws the same on every run.
  test_support::TestRng rng(77);
  for (int i = 0; i < 200000; ++i) {
    const auto bits32 = static_cast<std::uint32_t>(rng.next());
    const float f = std::bit_cast<float>(bits32);
    // NaN and infinity patterns are skipped because JSON has no number text for them.
    if (std::isfinite(f)) {
      const auto back = parse_json_f32(f32_text(f));
      ASSERT_TRUE(back.has_value()) << f32_text(f);
      // Bits are compared, not values, so -0.0 must not come back as 0.0 and every subnormal must
      // return exactly.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(*back), bits32) << f32_text(f);
    }
    const std::uint64_t bits64 = rng.next();
    const double d = std::bit_cast<double>(bits64);
    if (std::isfinite(d)) {
      const auto back = parse_json_f64(f64_text(d));
      ASSERT_TRUE(back.has_value()) << f64_text(d);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), bits64) << f64_text(d);
    }
  }
}

TEST(JsonNumberTest, F32IsRoundedOnceFromTheDecimalText) {
  // Just below the midpoint of 1 + 2^-23 and 1 + 2^-22: correctly rounded it
  // is 1 + 2^-23; through f64 it would land on the midpoint and tie to even.
  const auto v = parse_json_f32("1.0000001788139343261718749");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 1.0f + 0x1p-23f);
  // Rounding the same text to f64 first and then to f32 gives a different float, so a correct f32
  // parse cannot pass through f64.
  EXPECT_NE(static_cast<float>(*parse_json_f64("1.0000001788139343261718749")), *v);
}

TEST(JsonNumberTest, RangeOverflowRefusedUnderflowGivesSignedZero) {
  // 1e39 is past the largest finite f32, about 3.4028235e38, so it is refused rather than turned
  // into infinity, while the same text fits an f64.
  EXPECT_FALSE(parse_json_f32("1e39").has_value());
  // This value lies beyond the midpoint between the largest f32 and 2^128, so it would round to
  // infinity and is refused for either sign.
  EXPECT_FALSE(parse_json_f32("-3.4028236e38").has_value());
  EXPECT_EQ(*parse_json_f32("3.4028235e38"), std::numeric_limits<float>::max());
  EXPECT_EQ(*parse_json_f64("1e39"), 1e39);
  EXPECT_FALSE(parse_json_f64("1e309").has_value());
  // An exponent too long for any integer type is still reported as overflow.
  EXPECT_FALSE(parse_json_f64("1e99999999999999999999999").has_value());

  // Each input is below half the least subnormal, so it rounds to +0.0, whether written with a
  // long run of zeros or with a huge negative exponent.
  for (const char* tiny : {"1e-50", "0.0000000000000000000000000000000000000000000000001", "1e-99999999999999999999"}) {
    const auto v = parse_json_f32(tiny);
    ASSERT_TRUE(v.has_value()) << tiny;
    // A bit compare is used because -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*v), 0u) << tiny;
  }
  const auto neg = parse_json_f32("-1e-50");
  ASSERT_TRUE(neg.has_value());
  // Only the sign bit is set, so negative underflow keeps its sign.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(*neg), 0x80000000u);
  const auto neg64 = parse_json_f64("-1e-400");
  ASSERT_TRUE(neg64.has_value());
  EXPECT_TRUE(std::signbit(*neg64) && *neg64 == 0.0);
  // Subnormal results are values, not underflow: 8e-46 is nearer the least
  // subnormal f32 than zero, 7e-46 nearer zero.
  EXPECT_EQ(*parse_json_f32("8e-46"), 0x1p-149f);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(*parse_json_f32("7e-46")), 0u);
  EXPECT_EQ(*parse_json_f32("1e-40"), std::bit_cast<float>(0x000116c2u));
  EXPECT_EQ(*parse_json_f64("3e-324"), 0x1p-1074);
  // A zero significand stays zero whatever the exponent and is not treated as overflow.
  EXPECT_EQ(*parse_json_f32("0e99999999999"), 0.0f);
  EXPECT_EQ(*parse_json_f32("3"), 3.0f);
}

TEST(JsonNumberTest, DigitsWithinMax) {
  // The second argument is an inclusive maximum, so 255 passes under max 255 and 256 is refused.
  EXPECT_EQ(parse_json_digits("255", 255), 255u);
  EXPECT_FALSE(parse_json_digits("256", 255).has_value());
  EXPECT_EQ(parse_json_digits("18446744073709551615", UINT64_MAX), UINT64_MAX);
  // One past UINT64_MAX must be refused rather than wrap around.
  EXPECT_FALSE(parse_json_digits("18446744073709551616", UINT64_MAX).has_value());
  EXPECT_FALSE(parse_json_digits("99999999999999999999999", UINT64_MAX).has_value());
}

}  // namespace
}  // namespace norva::serialize
