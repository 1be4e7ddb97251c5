/*
 * Tests serve_binned_for_model, which bins raw float columns against a model's grids into a binned
 * matrix. One test compares every produced bin with data::bin::bin on the same grid, including
 * NaN, both infinities and values equal to a border, then checks that the model validates the
 * matrix. The other covers refusals: a model with categorical columns given no category labels, a
 * wrong column count, and a column shorter than the rest.
 */
#include "core/scoring/serve_binned.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/data/bin.hpp"
#include "tests/cpp/support/matchers.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::scoring {
namespace {

using test_support::make_random_model;
using test_support::RandomModelOptions;
using test_support::TestRng;

TEST(ServeBinned, NumericColumnsBinLikeTheOneValueBinner) {
  RandomModelOptions options;
  options.categorical_pair = false;
  options.n_axes = 4;
  auto c = make_random_model(options);
  TestRng rng(5);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<std::vector<float>> columns(4);
  for (std::size_t j = 0; j < 4; ++j) {
    const auto& borders = c.model.grids[j].borders;
    for (int i = 0; i < 500; ++i) {
      // Picks 0..3 replace the uniform draw with NaN, +inf, -inf or an exact border; picks 4..9
      // keep it.
      const std::uint64_t pick = rng.between(0, 9);
      float v = rng.uniform(-5.0f, 5.0f);
      if (pick == 0) v = nan;
      if (pick == 1) v = inf;
      if (pick == 2) v = -inf;
      if (pick == 3 && !borders.empty()) v = borders[rng.between(0, borders.size() - 1)];  // ties take the lower bin
      columns[j].push_back(v);
    }
  }
  // No categorical input is passed; the model has no categorical pair, so this is accepted.
  auto m = serve_binned_for_model(c.model, columns, nullptr);
  ASSERT_TRUE(IsOk(m));
  EXPECT_EQ(m->n_rows, 500u);
  EXPECT_EQ(m->grids.size(), c.model.grids.size());
  for (std::size_t j = 0; j < 4; ++j) {
    for (std::size_t i = 0; i < 500; ++i) {
      EXPECT_EQ(m->columns[j][i], *data::bin::bin(columns[j][i], c.model.grids[j])) << j << "," << i;
    }
  }
  EXPECT_TRUE(c.model.validate_binned_matrix(*m).ok());
}

TEST(ServeBinned, NumericRefusals) {
  RandomModelOptions options;
  options.n_axes = 4;
  auto with_cat = make_random_model(options);  // the last two axes are channels of one raw feature
  // Four columns of three zero rows, the shape the categorical model would accept apart from the
  // missing labels.
  std::vector<std::vector<float>> four(4, std::vector<float>(3, 0.0f));
  auto r = serve_binned_for_model(with_cat.model, four, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "invalid input: model was fit with 2 native categorical column(s); pass cat_x with the raw category "
            "labels");
  options.categorical_pair = false;
  auto plain = make_random_model(options);
  std::vector<std::vector<float>> three(3, std::vector<float>(3, 0.0f));
  // Three columns for a four-feature model are refused by count.
  r = serve_binned_for_model(plain.model, three, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "shape mismatch: x has 3 columns, model has 4 features");
  // Column 2 is cut to two rows while n_rows is taken as 3.
  four[2].pop_back();
  r = serve_binned_for_model(plain.model, four, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "shape mismatch: x column 2 len 2 != n_rows 3");
}

}  // namespace
}  // namespace norva::scoring
