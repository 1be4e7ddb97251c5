/*
 * Tests graduation_table_inputs. It picks the bank tables that graduation may change: dense
 * values, order one or two, and no more than max_cells cells. Picked tables keep their bank order.
 * For each, it copies the raw ids, shape, row-major values and support, and a categorical flag per
 * axis from the model's provenance. Faults in a table that is not picked are not reported.
 */
#include "core/banding/graduation_inputs.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::banding {
namespace {

using explain::AxisId;
using explain::EffectTable;
using explain::Tensor;

// Values are i + 0.5 in row-major order, and support is ten times each value.
EffectTable dense(std::vector<std::uint32_t> raws, std::vector<std::size_t> shape) {
  EffectTable t;
  std::vector<FeatureId> ids;
  std::vector<double> values;
  std::size_t n = 1;
  for (std::size_t k = 0; k < raws.size(); ++k) {
    ids.push_back(FeatureId{raws[k]});
    t.axes.push_back(AxisId{raws[k], {}, static_cast<std::uint32_t>(shape[k]), {}, {}});
    n *= shape[k];
  }
  for (std::size_t i = 0; i < n; ++i) values.push_back(static_cast<double>(i) + 0.5);
  t.u = explain::FeatureSet(ids);
  t.values = Tensor::from_vec(shape, values).value();
  // Support is built after scaling, so it is 10 × value cell by cell.
  for (double& v : values) v *= 10.0;
  t.support = Tensor::from_vec(shape, values).value();
  return t;
}

// Raw 0 numeric, raw 1 categorical (two channels), raw 2 numeric.
table_model::TableModel model_with(std::vector<EffectTable> tables) {
  table_model::TableModel m;
  // Raw 1 appears twice, once per categorical channel, and is flagged categorical.
  m.provenance = {{FeatureId{0}, AxisKind::numeric()},
                  {FeatureId{1}, AxisKind::categorical(TsEncodingId{0})},
                  {FeatureId{1}, AxisKind::categorical(TsEncodingId{1})},
                  {FeatureId{2}, AxisKind::numeric()}};
  m.bank.tables = std::move(tables);
  return m;
}

TEST(GraduationInputs, SelectsSmallDenseTablesOfOrderOneAndTwo) {
  EffectTable sparse = dense({2}, {3});
  sparse.values = Tensor::try_sparse_zeros(std::vector<std::size_t>{3}).value();
  const table_model::TableModel m = model_with({
      dense({0}, {4}),              // 0: selected
      sparse,                       // 1: sparse values
      dense({0, 1}, {2, 3}),        // 2: 6 cells
      dense({0, 1, 2}, {2, 2, 2}),  // 3: order 3
      dense({2}, {7}),              // 4: 7 cells
  });
  struct Case {
    std::uint64_t max_cells;
    std::vector<std::uint64_t> indices;
  };
  // max_cells 0 picks nothing. Raising it to 5, 6 and 7 admits the 4-, 6- and 7-cell tables in
  // turn. The sparse table and the order-3 table stay out at any limit.
  const std::vector<Case> cases = {{0, {}}, {5, {0}}, {6, {0, 2}}, {7, {0, 2, 4}}, {2500, {0, 2, 4}}};
  for (const Case& c : cases) {
    NR_ASSERT_OK_AND_ASSIGN(const auto tables, graduation_table_inputs(m, c.max_cells));
    std::vector<std::uint64_t> got;
    for (const GraduationTable& t : tables) got.push_back(t.index);
    EXPECT_EQ(got, c.indices) << "max_cells " << c.max_cells;
  }

  NR_ASSERT_OK_AND_ASSIGN(const auto tables, graduation_table_inputs(m, 6));
  // Entry 1 is bank table 2, since table 1 is sparse and left out.
  const GraduationTable& two = tables[1];
  EXPECT_EQ(two.raw_ids, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(two.shape, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(two.values, (std::vector<double>{0.5, 1.5, 2.5, 3.5, 4.5, 5.5}));
  EXPECT_EQ(two.support, (std::vector<double>{5, 15, 25, 35, 45, 55}));
  EXPECT_EQ(two.is_categorical, (std::vector<bool>{false, true}));
}

TEST(GraduationInputs, Errors) {
  EffectTable odd = dense({0}, {4});
  // Support of three cells against values of four.
  odd.support = Tensor::try_zeros(std::vector<std::size_t>{3}).value();
  EXPECT_TRUE(IsNrError(graduation_table_inputs(model_with({dense({2}, {2}), odd}), 100), ErrorKind::ShapeMismatch,
                        "shape mismatch: graduation table 1 support shape differs from values"));
  // Raw 5 has no provenance entry, and its two-cell table is picked, so the lookup fails.
  EXPECT_TRUE(IsNrError(graduation_table_inputs(model_with({dense({5}, {2})}), 100), ErrorKind::Internal,
                        "internal bug: graduation table 0 axis raw 5 has no provenance"));
  // Left out, not refused: the same faults on a table that is not selected.
  NR_ASSERT_OK_AND_ASSIGN(const auto none, graduation_table_inputs(model_with({dense({5}, {200})}), 100));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace norva::banding
