/*
 * Tests EffectTable::eval, which takes merged cells indexed by raw feature and picks out the
 * entries for the table's own axes. It sends each entry through the axis's band map when there is
 * one, then reads the result from a dense or sparse tensor. A missing feature, a cell outside a
 * band map and a coordinate beyond the tensor each give their own error kind or message. A last
 * test checks that copying a TableBank keeps its optional joint total.
 */
#include "core/explain/effect_table.hpp"

#include <gtest/gtest.h>

#include "core/explain/table_bank.hpp"

namespace norva::explain {
namespace {

// Holds three values, one per band, and reads only x_cells entry 1.
EffectTable banded_table() {
  // One axis over merged cells 0..3 sent to bands [0, 1, 1, 2].
  EffectTable t;
  t.u = FeatureSet({FeatureId{1}});
  AxisId a;
  a.raw = 1;
  a.borders = {1.0f, 2.0f};
  a.cells = 3;
  a.band_of = std::vector<std::uint32_t>{0, 1, 1, 2};
  t.axes = {a};
  t.values = *Tensor::from_vec(std::vector<std::size_t>{3}, {10.0, 20.0, 30.0});
  t.support = *Tensor::try_zeros(std::vector<std::size_t>{3});
  return t;
}

TEST(EffectTableEval, BandMapAndCoverage) {
  const EffectTable t = banded_table();
  const std::vector<std::uint32_t> cell2 = {7, 2};
  EXPECT_EQ(*t.eval(cell2), 20.0);  // merged cell 2 reads band 1
  const std::vector<std::uint32_t> cell3 = {0, 3};
  EXPECT_EQ(*t.eval(cell3), 30.0);
  // band_of has four entries, so merged cell 4 has no band and the table reports an internal
  // fault.
  const std::vector<std::uint32_t> cell4 = {0, 4};
  const Result<double> outside = t.eval(cell4);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(outside.error().message(), "effect-table merged cell outside its band map");
  const std::vector<std::uint32_t> short_cells = {0};
  const Result<double> missing = t.eval(short_cells);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::ShapeMismatch);
  EXPECT_EQ(missing.error().message(), "x_cells missing raw feature 1 for table eval");
}

TEST(EffectTableEval, SparseAndCoordinateFaults) {
  EffectTable t;
  t.u = FeatureSet({FeatureId{0}, FeatureId{2}});
  AxisId a0;
  a0.raw = 0;
  a0.cells = 2;
  AxisId a2 = a0;
  a2.raw = 2;
  a2.cells = 3;
  t.axes = {a0, a2};
  // Sparse entries sit at flat indices 1 and 5 of the 2 × 3 shape, that is cells (0, 1) and (1, 2)
  // with the last axis fastest.
  t.values = Tensor::from_parts({2, 3}, Tensor::Sparse{{1, 4.0}, {5, -2.0}});
  // Entry 1 of x_cells (here 9) belongs to no axis of the table and is ignored.
  const std::vector<std::uint32_t> at1 = {0, 9, 1};
  const std::vector<std::uint32_t> at5 = {1, 9, 2};
  const std::vector<std::uint32_t> at3 = {1, 9, 0};
  EXPECT_EQ(*t.eval(at1), 4.0);
  EXPECT_EQ(*t.eval(at5), -2.0);
  EXPECT_EQ(*t.eval(at3), 0.0);  // no entry
  // The first uncovered axis in axis order is named.
  const std::vector<std::uint32_t> one = {0};
  EXPECT_EQ(t.eval(one).error().message(), "x_cells missing raw feature 2 for table eval");
  // A cell past its extent, or a tensor of another rank, is a fault of the table.
  const std::vector<std::uint32_t> far = {2, 0, 0};
  EXPECT_EQ(t.eval(far).error().message(), "effect-table coordinate out of range");
  EffectTable short_dense = t;
  // Two dense values cannot hold flat index 5 of a six-cell shape.
  short_dense.values = Tensor::from_parts({2, 3}, Tensor::Dense{1.0, 2.0});
  EXPECT_EQ(short_dense.eval(at5).error().message(), "effect-table coordinate out of range");
  EffectTable wrong_rank = t;
  // A rank-1 tensor does not match the table's two axes.
  wrong_rank.values = *Tensor::try_zeros(std::vector<std::size_t>{6});
  EXPECT_EQ(wrong_rank.eval(at1).error().message(), "effect-table coordinate out of range");
}

TEST(TableBank, CopiesKeepTheJointTotal) {
  TableBank bank;
  EXPECT_FALSE(bank.joint_total.has_value());
  bank.joint_total = 2.5;
  bank.tables.push_back(banded_table());
  const TableBank copy = bank;
  EXPECT_EQ(copy.joint_total, 2.5);
  EXPECT_EQ(copy.tables, bank.tables);
}

}  // namespace
}  // namespace norva::explain
