/*
 * Checks that combined_row_mass multiplies two optional per-row vectors element by element, passes
 * a lone vector through, gives an empty optional when neither is present, and reports a shape
 * error on unequal lengths.
 */
#include "core/data/row_mass.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace norva::data {
namespace {

using Floats = std::vector<float>;

TEST(RowMass, ProductOneOrNothing) {
  auto both = combined_row_mass(Floats{2.0f, 4.0f}, Floats{0.5f, 0.25f});
  ASSERT_TRUE(both.ok());
  // 2 × 0.5 and 4 × 0.25 are both exactly 1.0f, so exact equality holds.
  EXPECT_EQ(both->value(), (Floats{1.0f, 1.0f}));
  EXPECT_EQ(combined_row_mass(Floats{3.0f}, std::nullopt)->value(), Floats{3.0f});
  EXPECT_EQ(combined_row_mass(std::nullopt, Floats{0.5f})->value(), Floats{0.5f});
  EXPECT_FALSE(combined_row_mass(std::nullopt, std::nullopt)->has_value());
  auto bad = combined_row_mass(Floats(3, 1.0f), Floats(4, 1.0f));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "shape mismatch: weight len 3 != exposure len 4");
}

}  // namespace
}  // namespace norva::data
