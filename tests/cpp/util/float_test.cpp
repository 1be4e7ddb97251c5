/*
 * Exercises the float helpers: total_less as a sort order over every value, the f32 range tests
 * fits_f32 and within_f32, and the checked narrowing built on them. It also covers truncation into
 * integer types, checked arithmetic and allocation with their error labels, and the splitmix64
 * finaliser. Boundary values are written as hex float literals so each one sits exactly on or
 * beside the f32 and integer limits.
 */
#include "core/util/float.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/util/checked.hpp"
#include "core/util/mix.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::util {
namespace {

TEST(TotalOrder, SortsSignedZerosInfinitiesAndNaN) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v = {1.0f, -0.0f, std::nanf(""), 0.0f, -inf, inf, -1.0f};
  // Sorted with total_less, the seven values come out as -inf, -1, -0, +0, 1, inf, NaN, so signed
  // zeros stay distinct and a NaN from nanf sorts last.
  std::sort(v.begin(), v.end(), [](float a, float b) { return total_less(a, b); });
  EXPECT_EQ(v[0], -inf);
  EXPECT_EQ(v[1], -1.0f);
  EXPECT_TRUE(std::signbit(v[2]) && v[2] == 0.0f);
  EXPECT_TRUE(!std::signbit(v[3]) && v[3] == 0.0f);
  EXPECT_EQ(v[5], inf);
  EXPECT_TRUE(std::isnan(v[6]));
  // The double overload orders signed zeros the same way.
  EXPECT_TRUE(total_less(-0.0, 0.0));
}

TEST(FloatChecks, RepresentabilityAndRanges) {
  EXPECT_EQ(*to_f32_checked(1.5, "leaf"), 1.5f);
  // 1e39 lies above FLT_MAX (about 3.4e38), so narrowing to f32 would give infinity and is
  // refused.
  const auto big = to_f32_checked(1e39, "leaf value");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().display(), "invalid input: leaf value is not finite/representable");
  EXPECT_TRUE(IsNrError(to_f32_checked(std::nan(""), "x"), ErrorKind::InvalidInput,
                        "invalid input: x is not finite/representable"));
  // Both rules at their boundaries. fits_f32 ("not a finite f32"): just above
  // FLT_MAX still rounds to FLT_MAX, from the halfway point on it rounds to
  // infinity. within_f32 ("at most the largest finite f32"): nothing above
  // FLT_MAX passes.
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double x;
    bool fits;
    bool within;
  } edges[] = {
      {0x1.fffffep+127, true, true},                    // FLT_MAX
      {-0x1.fffffep+127, true, true},
      {0x1.fffffep+127 * (1 + 0x1p-30), true, false},   // rounds down to FLT_MAX
      {-0x1.fffffep+127 * (1 + 0x1p-30), true, false},
      {0x1.fffffefffffffp+127, true, false},            // just below the halfway point
      {-0x1.fffffefffffffp+127, true, false},
      {0x1.ffffffp+127, false, false},                  // halfway: rounds to infinity
      {-0x1.ffffffp+127, false, false},
      {0x1p+128, false, false},
      {inf, false, false},
      {-inf, false, false},
      {std::nan(""), false, false},
      {0.0, true, true},
      {-0.0, true, true},
      {0x1p-149, true, true},
      {0x1p-160, true, true},  // underflows to a finite zero
  };
  for (const auto& e : edges) {
    EXPECT_EQ(fits_f32(e.x), e.fits) << e.x;
    EXPECT_EQ(within_f32(e.x), e.within) << e.x;
  }
  // A value just below the halfway point rounds down to FLT_MAX and is accepted by the checked
  // conversion, even though within_f32 rejects it.
  EXPECT_EQ(*to_f32_checked(0x1.fffffefffffffp+127, "x"), std::numeric_limits<float>::max());
  EXPECT_FALSE(trunc_in_range<std::uint8_t>(256.0).has_value());
  EXPECT_EQ(trunc_in_range<std::uint8_t>(255.9).value(), 255);
  EXPECT_FALSE(trunc_in_range<std::int32_t>(std::nan("")).has_value());
  // Truncation goes toward zero, so -0.9 lands on 0 and is in range, while -1.0 is not.
  EXPECT_EQ(trunc_in_range<std::uint8_t>(-0.9).value(), 0);
  EXPECT_FALSE(trunc_in_range<std::uint8_t>(-1.0).has_value());
  // The bounds of i64: -2^63 is in range, 2^63 is not.
  EXPECT_EQ(trunc_in_range<std::int64_t>(-0x1p63).value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(trunc_in_range<std::int64_t>(0x1p63).has_value());
  // The largest double below 2^64 is 2^64 - 2048, which fits u64 exactly.
  EXPECT_EQ(trunc_in_range<std::uint64_t>(0x1.fffffffffffffp63).value(), 0xFFFFFFFFFFFFF800ull);
  EXPECT_FALSE(trunc_in_range<std::uint64_t>(0x1p64).has_value());
  // saturating_cast clamps out-of-range input to the target's bounds instead of failing.
  EXPECT_EQ(saturating_cast<std::int32_t>(1e20), std::numeric_limits<std::int32_t>::max());
}

TEST(Checked, OverflowAndAllocationLabels) {
  EXPECT_EQ(*checked_mul<std::size_t>(3, 4, "x"), 12u);
  // 2^40 * 2^40 = 2^80 exceeds a 64-bit size_t; the label becomes the whole message under the
  // internal-bug kind.
  const auto over = checked_mul<std::size_t>(std::size_t{1} << 40, std::size_t{1} << 40, "histogram shape overflows usize");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(), "internal bug: histogram shape overflows usize");
  EXPECT_FALSE(checked_add<std::uint32_t>(0xFFFFFFFFu, 1u, "sum").ok());
  // 2^62 doubles would take 2^65 bytes, so the allocation cannot succeed.
  const auto huge = try_alloc<double>(std::size_t{1} << 62, "histogram g");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().display(), "internal bug: histogram g allocation failed");
  std::vector<float> grad{1.0f};
  const Status grown = try_resize(grad, std::size_t{1} << 62, "gradient buffer");
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error().display(), "internal bug: gradient buffer allocation failed");
  EXPECT_EQ(grad, std::vector<float>{1.0f});  // left as it was
}

TEST(SplitMix, FinaliserWithoutIncrement) {
  // With no increment added before mixing, zero passes through the shifts and multiplications
  // unchanged.
  EXPECT_EQ(splitmix64(0), 0u);
  EXPECT_NE(splitmix64(1), splitmix64(2));
}

}  // namespace
}  // namespace norva::util
