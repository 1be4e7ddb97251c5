/*
 * Tests the tensor type's shape checking, its dense and sparse storage, and how it refuses bad
 * coordinates or oversized layouts with a displayed error instead of aborting. checked_shape
 * requires each extent to be nonzero and within u32, and requires the cell product to fit, and the
 * constructors pass its error through. Dense and sparse tensors take the same set and add calls
 * and must agree cell for cell, while sparse storage keeps only nonzero entries, sorted by flat
 * row-major index. from_parts assembles tensors without checks, so later reads such as at,
 * try_values and dense_values must catch short buffers, stray indices and shapes too large to lay
 * out.
 */
#include "core/explain/tensor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::explain {
namespace {

using Coords = std::vector<std::size_t>;
// Quiet NaN shows that a sparse entry holding NaN is kept, because NaN never compares equal to
// zero.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TensorShape, CheckedShapeAndProduct) {
  // An empty shape is a scalar: it has no extents and one cell.
  auto none = checked_shape({});
  ASSERT_TRUE(IsOk(none));
  EXPECT_TRUE(none->extents.empty());
  EXPECT_EQ(none->cells, 1u);

  // 4294967295 is the largest u32 extent, so it passes, and 6 * 4294967295 = 25769803770 cells
  // still fits the size type.
  const Coords ok_shape = {2, 3, 4294967295u};
  auto ok = checked_shape(ok_shape);
  ASSERT_TRUE(IsOk(ok));
  EXPECT_EQ(ok->extents, (std::vector<std::uint32_t>{2, 3, 4294967295u}));
  EXPECT_EQ(ok->cells, 6ull * 4294967295ull);

  struct Case {
    Coords shape;
    std::string display;
  };
  // The last case multiplies three maximal u32 extents, about 2^96 cells, which is past a 64-bit
  // size, so it is reported as an internal bug rather than as bad input.
  const std::vector<Case> cases = {
      {{2, 0}, "invalid input: tensor axis 1 has zero extent"},
      {{0, 4294967296u}, "invalid input: tensor axis 0 has zero extent"},  // first failing axis only
      {{4294967296u}, "invalid input: tensor axis 0 extent 4294967296 exceeds u32"},
      {{4294967295u, 4294967295u, 4294967295u}, "internal bug: tensor shape overflows usize"},
  };
  for (const Case& c : cases) {
    auto r = checked_shape(c.shape);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.display);
    // Every constructor reports the shape error unchanged.
    EXPECT_EQ(Tensor::try_zeros(c.shape).error().display(), c.display);
    EXPECT_EQ(Tensor::try_sparse_zeros(c.shape).error().display(), c.display);
  }

  // 2^20 cubed is exactly 2^60, and an empty list multiplies to 1, as the scalar shape does.
  const std::vector<std::uint64_t> fits = {1u << 20, 1u << 20, 1u << 20};
  EXPECT_EQ(product_u64(fits).value(), std::uint64_t{1} << 60);
  EXPECT_EQ(product_u64({}).value(), 1u);
  // 2^31 * 2^31 * 8 = 2^65, one bit past u64, so the product reports overflow instead of wrapping.
  const std::vector<std::uint64_t> wraps = {1u << 31, 1u << 31, 8};
  EXPECT_EQ(product_u64(wraps).error().display(), "internal bug: merged tensor cell count overflowed u64");
}

TEST(TensorShape, ConstructorsCheckDataAndAllocation) {
  const Coords shape = {2, 3};
  // from_vec requires the data length to equal the cell product, so 5 values for a 2 x 3 shape are
  // refused.
  EXPECT_EQ(Tensor::from_vec(shape, std::vector<double>(5, 1.0)).error().display(),
            "shape mismatch: tensor data len 5 != product(shape) 6");
  // A shape whose cells cannot be allocated is an error, not an abort.
  const Coords huge = {4294967295u, 4294967295u};
  EXPECT_EQ(Tensor::try_zeros(huge).error().display(), "internal bug: tensor allocation failed");
  // The sparse form of the same shape needs no buffer, so it succeeds, and len reports (2^32-1)^2
  // cells, which still fits in u64.
  auto sparse = Tensor::try_sparse_zeros(huge);
  ASSERT_TRUE(IsOk(sparse));
  EXPECT_EQ(sparse->len(), 4294967295ull * 4294967295ull);

  // A scalar built from one value is read back with an empty coordinate list.
  auto scalar = Tensor::from_vec({}, {2.5});
  ASSERT_TRUE(IsOk(scalar));
  EXPECT_EQ(scalar->len(), 1u);
  EXPECT_EQ(scalar->at({}), 2.5);
}

TEST(TensorAccess, RowMajorCellsAndOutOfRangeCoordinates) {
  const Coords shape = {2, 3};
  auto t = Tensor::from_vec(shape, {0, 1, 2, 3, 4, 5});
  ASSERT_TRUE(IsOk(t));
  EXPECT_EQ(t->shape(), shape);
  // In row-major order, cell (i, j) of a 2 x 3 tensor sits at flat index i*3 + j, so (1, 2) maps
  // to 5.
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      const Coords c = {i, j};
      EXPECT_EQ(t->flat_index(c), i * 3 + j);
      EXPECT_EQ(t->at(c), static_cast<double>(i * 3 + j));
    }
  }
  // Two of these coordinates step past an extent, one is too short and one is too long; at yields
  // nothing for each, and failed writes must leave the copy equal to the original.
  const std::vector<Coords> bad = {{2, 0}, {0, 3}, {1}, {1, 2, 0}};
  for (const Coords& c : bad) {
    EXPECT_EQ(t->at(c), std::nullopt);
    Tensor copy = *t;
    EXPECT_EQ(copy.set(c, 9.0).error().display(), "shape mismatch: tensor set coord out of range");
    EXPECT_EQ(copy.add(c, 9.0).error().display(), "shape mismatch: tensor add coord out of range");
    EXPECT_EQ(copy, *t);
  }

  // Dense data shorter than its shape (only from unchecked assembly).
  Tensor short_dense = Tensor::from_parts({2, 3}, Tensor::Dense{1.0, 2.0});
  const Coords last = {1, 2};
  EXPECT_EQ(short_dense.at(last), std::nullopt);
  // Cell (1, 2) maps to flat index 5, which is past the two stored values, so the read gives
  // nothing and each write fails with the message shown.
  EXPECT_EQ(short_dense.set(last, 1.0).error().display(), "internal bug: tensor offset escaped buffer");
  EXPECT_EQ(short_dense.add(last, 1.0).error().display(), "shape mismatch: tensor add coord out of range");
  EXPECT_EQ(short_dense.dense_values().error().display(),
            "shape mismatch: tensor dense backing length does not match shape");
  // The stored list is handed out as it is.
  auto view = short_dense.try_values();
  ASSERT_TRUE(IsOk(view));
  EXPECT_TRUE(view->is_borrowed());
  EXPECT_EQ(view->size(), 2u);
}

TEST(TensorSparse, ZeroWritesRemoveEntriesAndNaNIsKept) {
  const Coords shape = {3, 4};
  auto made = Tensor::try_sparse_zeros(shape);
  ASSERT_TRUE(IsOk(made));
  // In a 3 x 4 tensor, a = (2, 1), b = (0, 3) and c = (1, 0) sit at flat indices 9, 3 and 4, and
  // the entries come back sorted by index whatever the write order.
  Tensor t = std::move(made).value();
  const Coords a = {2, 1}, b = {0, 3}, c = {1, 0};
  ASSERT_TRUE(IsOk(t.set(a, 1.5)));
  ASSERT_TRUE(IsOk(t.set(b, -2.0)));
  ASSERT_TRUE(IsOk(t.add(c, kNaN)));
  // A cell that was never written reads as zero.
  EXPECT_EQ(t.at(Coords{1, 1}), 0.0);
  EXPECT_TRUE(std::isnan(*t.at(c)));
  const Tensor::Sparse& e = *t.sparse();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].index, 3u);
  EXPECT_EQ(e[1].index, 4u);
  EXPECT_EQ(e[2].index, 9u);

  ASSERT_TRUE(IsOk(t.set(b, -0.0)));  // negative zero removes too
  ASSERT_TRUE(IsOk(t.add(a, -1.5)));  // a sum of exactly zero removes
  ASSERT_TRUE(IsOk(t.set(Coords{0, 0}, 0.0)));  // no entry is made for zero
  // Only c's NaN entry, at index 4, survives the three writes that produce zero.
  ASSERT_EQ(t.sparse()->size(), 1u);
  EXPECT_EQ(t.sparse()->front().index, 4u);
}

TEST(TensorSparse, MatchesDenseUnderRandomWrites) {
  // The fixed seed makes the 2000 writes repeatable, and the palette mixes both zeros with nonzero
  // values, so set and add keep creating and removing entries.
  test_support::TestRng rng(7);
  const Coords shape = {3, 5, 4};
  Tensor dense = Tensor::try_zeros(shape).value();
  Tensor sparse = Tensor::try_sparse_zeros(shape).value();
  const double palette[] = {0.0, -0.0, 1.0, -1.0, 0.25, 3.0};
  for (int step = 0; step < 2000; ++step) {
    const Coords c = {rng.between(0, 2), rng.between(0, 4), rng.between(0, 3)};
    const double v = palette[rng.between(0, 5)];
    if (rng.between(0, 1) == 0) {
      ASSERT_TRUE(IsOk(dense.set(c, v)));
      ASSERT_TRUE(IsOk(sparse.set(c, v)));
    } else {
      ASSERT_TRUE(IsOk(dense.add(c, v)));
      ASSERT_TRUE(IsOk(sparse.add(c, v)));
    }
  }
  // Both tensors must expand to identical cells, and the sparse entries must be nonzero, with
  // strictly increasing indices.
  EXPECT_EQ(sparse.dense_values().value(), dense.dense_values().value());
  const Tensor::Sparse& entries = *sparse.sparse();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_NE(entries[i].value, 0.0);
    if (i > 0) {
      EXPECT_LT(entries[i - 1].index, entries[i].index);
    }
  }
  // At least one of the 60 cells must end at zero, which shows that removed entries really leave
  // the list.
  EXPECT_LT(entries.size(), dense.len());
}

TEST(TensorValues, SparseExpansionChecksTheShape) {
  // An entry past the cell count (only from unchecked assembly).
  const Tensor bad = Tensor::from_parts({2, 2}, Tensor::Sparse{{1, 2.0}, {4, 1.0}});
  EXPECT_EQ(bad.try_values().error().display(), "shape mismatch: sparse tensor index outside shape");
  // values() turns the failure into an empty range rather than an error.
  EXPECT_TRUE(bad.values().empty());

  const Tensor good = Tensor::from_parts({2, 2}, Tensor::Sparse{{1, 2.0}, {3, -1.0}});
  EXPECT_EQ(good.dense_values().value(), (std::vector<double>{0.0, 2.0, 0.0, -1.0}));
  // Expanding sparse entries builds a new list, so the result is owned, not borrowed.
  const CellValues v = good.values();
  EXPECT_FALSE(v.is_borrowed());
  EXPECT_EQ(std::vector<double>(v.begin(), v.end()), (std::vector<double>{0.0, 2.0, 0.0, -1.0}));

  const Tensor zero_extent = Tensor::from_parts({3, 0}, Tensor::Sparse{});
  // len gives 0 both for a zero extent and for an overflowing shape, so only dense_values tells
  // the two apart.
  EXPECT_EQ(zero_extent.len(), 0u);
  EXPECT_EQ(zero_extent.dense_values().error().display(), "invalid input: tensor has a zero extent");
  const Tensor overflow = Tensor::from_parts({4294967295u, 4294967295u, 4294967295u}, Tensor::Sparse{});
  EXPECT_EQ(overflow.len(), 0u);
  EXPECT_EQ(overflow.dense_values().error().display(), "internal bug: tensor shape overflows u64");
}

TEST(TensorValues, DenseLayoutOfASparseTensorIsCapped) {
  // 200^4 cells backed by one entry: refused before 12.8 GB is asked for,
  // through every way a sparse tensor is laid out densely.
  const Tensor huge = Tensor::from_parts({200, 200, 200, 200}, Tensor::Sparse{{7, 1.0}});
  const std::string want =
      "table budget exceeded: dense copy of a sparse tensor of shape [200, 200, 200, 200] would materialize "
      "1600000000 cells (budget 2000000)";
  // check_dense_layout, dense_values and try_values all report the same budget error, and values()
  // falls back to empty.
  EXPECT_EQ(huge.check_dense_layout().error().display(), want);
  EXPECT_EQ(huge.dense_values().error().display(), want);
  EXPECT_EQ(huge.try_values().error().kind(), ErrorKind::TableBudgetExceeded);
  EXPECT_TRUE(huge.values().empty());
  // An overflowing product saturates.
  const Tensor wide = Tensor::from_parts({4294967295u, 4294967295u, 4294967295u}, Tensor::Sparse{});
  // (2^32-1)^3 overflows u64, so the cell count carried by the error is pinned at the u64 maximum.
  EXPECT_EQ(wide.check_dense_layout().error().budget_cells(), std::numeric_limits<std::uint64_t>::max());

  // The cap itself is allowed, and dense tensors hold their cells already.
  const Tensor at_cap = Tensor::from_parts({2000, 1000}, Tensor::Sparse{{1999999, 3.0}});
  EXPECT_TRUE(at_cap.check_dense_layout().ok());
  EXPECT_EQ(at_cap.dense_values()->back(), 3.0);
  // 2000 x 1001 = 2002000 cells is over budget when sparse, while the dense tensor of the same
  // shape passes the layout check.
  EXPECT_TRUE(Tensor::from_parts({2000, 1001}, Tensor::Sparse{}).dense_values().error().kind() ==
              ErrorKind::TableBudgetExceeded);
  EXPECT_TRUE(Tensor::try_zeros(std::vector<std::size_t>{2000, 1001})->check_dense_layout().ok());
}

}  // namespace
}  // namespace norva::explain
