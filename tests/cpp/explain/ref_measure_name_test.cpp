/*
 * Checks that parse_ref_measure turns a missing name and each accepted spelling into the expected
 * reference measure. Spellings differ in case, or in a short versus hyphenated form. An unknown
 * name fails with an InvalidConfig error.
 */
#include "core/explain/ref_measure_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "tests/cpp/support/matchers.hpp"

namespace norva::explain {
namespace {

using test_support::IsNrError;

TEST(ParseRefMeasure, NamesAndParameters) {
  struct Case {
    std::optional<std::string_view> name;
    RefMeasure expected;
  };
  const Case cases[] = {
      {std::nullopt, RefMeasure::product_marginals(2.0f)},
      {"product", RefMeasure::product_marginals(2.0f)},
      {"PRODUCT-MARGINALS", RefMeasure::product_marginals(2.0f)},
      {"Uniform", RefMeasure::uniform()},
      {"joint", RefMeasure::joint()},
      {"exposure", RefMeasure::exposure_marginals(0.5f)},
      {"Exposure-Marginals", RefMeasure::exposure_marginals(0.5f)},
  };
  for (const Case& c : cases) {
    // The two floats are the measure parameters: 2.0 shows up in product_marginals and 0.5 in
    // exposure_marginals, as the expected cases require.
    const auto got = parse_ref_measure(c.name, 2.0f, 0.5f);
    ASSERT_TRUE(got.ok()) << (c.name ? *c.name : "None");
    EXPECT_EQ(*got, c.expected) << (c.name ? *c.name : "None");
  }
  // The error text lowercases the name and turns hyphens into underscores, so `Product-Margin` is
  // reported as `product_margin`.
  EXPECT_TRUE(IsNrError(parse_ref_measure("Product-Margin", 1.0f, 0.001f), ErrorKind::InvalidConfig,
                        "invalid config: unknown reference measure `product_margin`"));
}

}  // namespace
}  // namespace norva::explain
