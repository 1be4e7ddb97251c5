/*
 * Tests centre_table_axis, which subtracts the weighted mean along one axis of a table in place
 * and returns those means as a smaller tensor, on dense and sparse storage alike. It also covers
 * the internal guards on axis position, cell range and weight-cache coverage, plus
 * check_sparse_budget's density limit.
 */
#include "core/explain/centre_axis.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/explain/table_variance.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::explain {
namespace {

FeatureSet fs(std::initializer_list<std::uint32_t> ids) {
  std::vector<FeatureId> v;
  for (const auto i : ids) v.push_back(FeatureId{i});
  return FeatureSet(v);
}

// Copies a dense tensor into sparse storage cell by cell, decoding each flat index with the last
// axis fastest. For example, in shape {2,3}, index 4 becomes (1,1).
Tensor sparse_of(const Tensor& dense) {
  Tensor s = Tensor::try_sparse_zeros(dense.shape()).value();
  const std::vector<double>& v = *dense.dense();
  for (std::uint64_t i = 0; i < v.size(); ++i) {
    std::vector<std::size_t> c(dense.rank());
    std::uint64_t rest = i;
    for (std::size_t a = dense.rank(); a-- > 0;) {
      c[a] = rest % dense.extents()[a];
      rest /= dense.extents()[a];
    }
    EXPECT_TRUE(s.set(c, v[i]).ok());
  }
  return s;
}

TEST(CentreTableAxis, TwoByThreeColumnMeans) {
  WeightCache w;
  w.weights = {{0.5, 0.5}, {0.2, 0.3, 0.5}};
  Tensor t = Tensor::from_vec(std::vector<std::size_t>{2, 3}, {1, 2, 3, 5, 6, 7}).value();
  // Centring axis 0 with weights 0.5/0.5 gives column means (1+5)/2 = 3, then 4 and 5, which are
  // returned. t keeps each value minus its column mean.
  Tensor s = centre_table_axis(fs({0, 1}), t, 0, w, nullptr).value();
  EXPECT_EQ(*s.dense(), (std::vector<double>{3, 4, 5}));
  EXPECT_EQ(*t.dense(), (std::vector<double>{-2, -2, -2, 2, 2, 2}));
  // Sparse storage: the same sums, cells that became zero absent.
  Tensor sp = sparse_of(Tensor::from_vec(std::vector<std::size_t>{2, 3}, {1, 2, 3, 1, 6, 7}).value());
  Tensor ss = centre_table_axis(fs({0, 1}), sp, 0, w, nullptr).value();
  EXPECT_TRUE(ss.is_sparse());
  EXPECT_EQ(ss.dense_values().value(), (std::vector<double>{1, 4, 5}));
  EXPECT_EQ(sp.dense_values().value(), (std::vector<double>{0, -2, -2, 0, 2, 2}));
  EXPECT_EQ(sp.sparse()->size(), 4u);
}

TEST(CentreTableAxis, DenseAndSparsePathsGiveTheSameBits) {
  test_support::TestRng rng(7);
  WeightCache w;
  w.weights = {{0.1, 0.2, 0.7}, {0.25, 0.25, 0.25, 0.25}, {0.6, 0.4}};
  const FeatureSet u = fs({0, 1, 2});
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<double> v(24);
    // About 40% of cells are zero, so sparse storage omits a real share of them.
    for (double& x : v) x = rng.unit() < 0.4 ? 0.0 : rng.unit() * 4 - 2;
    Tensor dense = Tensor::from_vec(std::vector<std::size_t>{3, 4, 2}, v).value();
    Tensor sparse = sparse_of(dense);
    // dense and sparse are centred in place axis after axis. Each comparison therefore checks the
    // state after k+1 centrings, and the variance compares the fully centred tables bit for bit.
    for (std::size_t k = 0; k < 3; ++k) {
      const Tensor sd = centre_table_axis(u, dense, k, w, nullptr).value();
      const Tensor ssp = centre_table_axis(u, sparse, k, w, nullptr).value();
      EXPECT_EQ(*sd.dense(), ssp.dense_values().value());
      EXPECT_EQ(*dense.dense(), sparse.dense_values().value());
    }
    EXPECT_EQ(table_variance(u, dense, w).value(), table_variance(u, sparse, w).value());
  }
}

TEST(CentreTableAxis, Guards) {
  WeightCache w;
  w.weights = {{0.5, 0.5}, {1.0}};
  Tensor t = Tensor::from_vec(std::vector<std::size_t>{2, 3}, {1, 2, 3, 5, 6, 7}).value();
  // Axis position 2 does not exist in a two-feature support.
  EXPECT_EQ(centre_table_axis(fs({0, 1}), t, 2, w, nullptr).error().display(),
            "internal bug: purify axis position escaped support");
  // Axis 1 has three cells, but raw feature 1 has only one weight.
  EXPECT_EQ(centre_table_axis(fs({0, 1}), t, 1, w, nullptr).error().display(),
            "internal bug: centering cell escaped axis weights");
  // Raw feature 4 has no entry in the two-entry weight cache.
  EXPECT_EQ(centre_table_axis(fs({0, 4}), t, 1, w, nullptr).error().display(),
            "internal bug: weight cache missing raw feature 4");
}

TEST(CheckSparseBudget, DensityLimitUnderSparseFallbackOnly) {
  Tensor t = Tensor::try_sparse_zeros(std::vector<std::size_t>{1000}).value();
  // 50 stored cells out of 1000 is density 0.05, which the limit still allows; the 51st cell set
  // below exceeds it.
  for (std::size_t i = 0; i < 50; ++i) ASSERT_TRUE(t.set(std::vector<std::size_t>{i}, 1.0).ok());
  const TableCellBudget sparse{OverflowPolicy::sparse_fallback(0.05), 2'000'000, 32'000'000};
  EXPECT_TRUE(check_sparse_budget(t, &sparse).ok());
  ASSERT_TRUE(t.set(std::vector<std::size_t>{50}, 1.0).ok());
  // The failure is reported as a table-budget error carrying the table's 1000 cells and the
  // per-table limit.
  EXPECT_EQ(check_sparse_budget(t, &sparse).error().display(),
            "table budget exceeded: sparse decomposition density would materialize 1000 cells (budget 2000000)");
  const TableCellBudget error{OverflowPolicy::error(), 2'000'000, 32'000'000};
  // Density is not checked under the Error policy, with no budget, or for dense storage.
  EXPECT_TRUE(check_sparse_budget(t, &error).ok());
  EXPECT_TRUE(check_sparse_budget(t, nullptr).ok());
  const Tensor dense = Tensor::try_zeros(std::vector<std::size_t>{1000}).value();
  EXPECT_TRUE(check_sparse_budget(dense, &sparse).ok());
}

}  // namespace
}  // namespace norva::explain
