// A banded bank re-measured through the explanation module's entry points,
// which hand it to the banding module's re-purification, after a round trip
// through the JSON table-model document.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/banding/repurify_bank.hpp"
#include "core/serialize/json_tables.hpp"
#include "core/serialize/tables_doc.hpp"
#include "core/table_model/table_model.hpp"
#include "tests/cpp/banding/table_fixture.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::banding {
namespace {

using band_test::table;
using explain::AxisId;
using explain::EffectTable;
using explain::RefMeasure;
using explain::TableBank;
using Labels = std::vector<std::uint32_t>;

// Two numeric features (4 and 3 merged cells); the pair table banded on raw 0
// (the missing cell a band of its own, cells 1 and 2 together).
table_model::TableModel banded_model() {
  table_model::TableModel m;
  m.grids = {{{1.0f, 2.0f}, 4, 0}, {{5.0f}, 3, 0}};
  m.provenance = {{FeatureId{0}, AxisKind::numeric()}, {FeatureId{1}, AxisKind::numeric()}};
  m.schema.feature_names = {"age", "power"};
  m.schema.feature_kinds = {AxisKind::numeric(), AxisKind::numeric()};
  TableBank& b = m.bank;
  b.f0 = 0.5;
  b.merged_grids = m.grids;
  b.w = RefMeasure::product_marginals(1.0f);
  const AxisId a0{0, {1.0f, 2.0f}, 4, {}, {}};
  const AxisId a1{1, {5.0f}, 3, {}, {}};
  // Raw cells 0..3 map to bands {0, 1, 1, 2}, giving 3 bands, so the pair table with a1 holds 3 ×
  // 3 = 9 values and 9 supports.
  const AxisId banded0{0, {1.0f, 2.0f}, 3, {}, Labels{0, 1, 1, 2}};
  b.tables.push_back(table({a0}, {0.5, -0.5, 1, -1}, {2, 3, 4, 1}));
  b.tables.push_back(table({banded0, a1}, {1, 2, 3, 4, 5, 6, -1, 0, 2}, {1, 2, 3, 1, 2, 3, 2, 2, 1}));
  b.tables.push_back(table({a1}, {0, 1, -1}, {3, 3, 4}));
  return m;
}

double value_at(const TableBank& b, std::vector<std::uint32_t> x) {
  // Intercept plus each table's value at one cell per raw feature; an eval error stops the test
  // through value().
  double s = b.f0;
  for (const EffectTable& t : b.tables) s += t.eval(x).value();
  return s;
}

TEST(Remeasure, BandedBankGoesThroughBandedRepurification) {
  const table_model::TableModel model = banded_model();
  ASSERT_TRUE(IsOk(model.validate()));
  NR_ASSERT_OK_AND_ASSIGN(const std::string json, serialize::encode_tables_json(model));
  // The JSON must carry band_of and give back the same labels, and the binary round trip must give
  // back the same tables.
  ASSERT_NE(json.find("\"band_of\""), std::string::npos);
  NR_ASSERT_OK_AND_ASSIGN(const table_model::TableModel loaded, serialize::decode_tables_json(json));
  ASSERT_EQ(loaded.bank.tables[1].axes[0].band_of, (Labels{0, 1, 1, 2}));
  NR_ASSERT_OK_AND_ASSIGN(const std::vector<std::uint8_t> doc, serialize::encode_tables(model));
  NR_ASSERT_OK_AND_ASSIGN(const table_model::TableModel from_bytes, serialize::decode_tables(doc));
  ASSERT_EQ(from_bytes.bank.tables, loaded.bank.tables);

  for (const RefMeasure measure : {RefMeasure::uniform(), RefMeasure::exposure_marginals(0.01f)}) {
    // Both entry points must agree exactly, and the bank's value at all 4 × 3 cells must stay
    // within 1e-12 of the original.
    NR_ASSERT_OK_AND_ASSIGN(const TableBank remeasured, loaded.bank.recompute_under_with(measure, std::nullopt));
    NR_ASSERT_OK_AND_ASSIGN(const TableBank direct, repurify_bank_under_with(loaded.bank, measure, std::nullopt));
    EXPECT_EQ(remeasured.tables, direct.tables);
    EXPECT_EQ(remeasured.f0, direct.f0);
    EXPECT_EQ(remeasured.w, measure);
    EXPECT_EQ(remeasured.tables[1].axes[0].band_of, (Labels{0, 1, 1, 2}));
    for (std::uint32_t x0 = 0; x0 < 4; ++x0) {
      for (std::uint32_t x1 = 0; x1 < 3; ++x1) {
        EXPECT_NEAR(value_at(remeasured, {x0, x1}), value_at(model.bank, {x0, x1}), 1e-12);
      }
    }
    table_model::TableModel again = loaded;
    again.bank = remeasured;
    // The re-measured bank must still validate inside the loaded model.
    EXPECT_TRUE(IsOk(again.validate()));
  }

  // On rows: the marginals come from the rows, the supports too.
  const std::vector<std::vector<std::uint32_t>> cells = {{0, 1, 2, 3, 3}, {0, 1, 2, 2, 1}};
  NR_ASSERT_OK_AND_ASSIGN(const TableBank on_rows, loaded.bank.recentre_on(cells, std::nullopt, RefMeasure::uniform()));
  // Mapping feature 0 through bands {0, 1, 1, 2} puts the rows at flat indices 0, 4, 5, 8 and 7 of
  // the 3 × 3 table, which are the ones set to 1.
  EXPECT_EQ(on_rows.tables[1].support.dense_values().value(), (std::vector<double>{1, 0, 0, 0, 1, 1, 0, 1, 1}));
  EXPECT_NEAR(value_at(on_rows, {3, 2}), value_at(model.bank, {3, 2}), 1e-12);
}

}  // namespace
}  // namespace norva::banding
