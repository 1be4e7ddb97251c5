// JSON forms of the table records: the compact bank text pinned whole, the
// pretty layout of the nested variants, and the table-model record's keys.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/serialize/json_write_tables.hpp"
#include "tests/cpp/table_model/table_fixture.hpp"

namespace norva::serialize {
namespace {

using explain::AxisId;
using explain::RefMeasure;
using explain::Tensor;

// Fills every field the compact bank writer emits, mixing set and unset optionals: the plain axis
// has borders and a band map but no channels, and the joint axis has channels but no borders or
// band map. The pinned text therefore shows null for an unset optional and [] for an empty vector.
explain::TableBank small_bank() {
  explain::TableBank bank;
  bank.f0 = 0.1;
  explain::EffectTable t;
  t.u = explain::FeatureSet{FeatureId{0}, FeatureId{2}};
  AxisId plain;
  plain.raw = 0;
  plain.borders = {0.5f};
  plain.cells = 2;
  plain.band_of = std::vector<std::uint32_t>{0, 1, 1};
  AxisId joint;
  joint.raw = 2;
  joint.cells = 3;
  joint.joint_channels = std::vector<TsEncodingId>{TsEncodingId{0}, TsEncodingId{253}};
  t.axes = {plain, joint};
  // Sparse values are written as index/value pairs, {"index":3,"value":-2.5}, not expanded to the
  // six cells of the shape, while the dense support lists all six.
  t.values = Tensor::from_parts({2, 3}, Tensor::Sparse{{3, -2.5}});
  t.support = Tensor::from_parts({2, 3}, Tensor::Dense{1.0, 2.0, 0.0, 4.0, 5.0, 6.0});
  // A NaN variance is written as null, the same as the se_band that is never set.
  t.variance = std::numeric_limits<double>::quiet_NaN();
  bank.tables = {t};
  bank.merged_grids = {data::BorderGrid{{0.5f}, 3, 0}};
  // 0.25 is exact as a float, so the floor prints as 0.25.
  bank.w = RefMeasure::exposure_marginals(0.25f);
  explain::FactoredEffect f;
  f.u = explain::FeatureSet{FeatureId{0}, FeatureId{1}, FeatureId{2}};
  f.per_axis_w = {{1.0}};
  f.boxes = {explain::FactoredBox{{0.5, -0.5}, {{true, false}}}};
  f.variance = 0.0;
  bank.factored = {f};
  bank.joint_total = 9.0;  // never written
  return bank;
}

TEST(JsonWriteTables, CompactBankText) {
  const Result<std::string> text = encode_bank_json_compact(small_bank());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"f0":0.1,"tables":[{"u":[0,2],"axes":[)"
            R"({"raw":0,"borders":[0.5],"cells":2,"joint_channels":null,"band_of":[0,1,1]},)"
            R"({"raw":2,"borders":[],"cells":3,"joint_channels":[0,253],"band_of":null}],)"
            R"("values":{"shape":[2,3],"data":{"Sparse":[{"index":3,"value":-2.5}]}},)"
            R"("support":{"shape":[2,3],"data":{"Dense":[1.0,2.0,0.0,4.0,5.0,6.0]}},)"
            R"("se_band":null,"variance":null}],)"
            R"("merged_grids":[{"borders":[0.5],"n_bins":3,"missing_bin":0}],)"
            R"("w":{"ExposureMarginals":{"floor":0.25}},)"
            R"("factored":[{"u":[0,1,2],"axes":[],"per_axis_w":[[1.0]],"boxes":[{"p":[0.5,-0.5],"low":[[true,false]]}],)"
            R"("variance":0.0}]})");
}

// Variants without data write as a bare string, and variants with a parameter write as an object
// keyed by the variant name, indented two spaces per level in the default layout.
TEST(JsonWriteTables, PrettyVariantsAndEmptyLists) {
  struct Case {
    RefMeasure w;
    std::string want;
  };
  const std::vector<Case> cases = {
      {RefMeasure::uniform(), "\"Uniform\""},
      {RefMeasure::joint(), "\"Joint\""},
      {RefMeasure::product_marginals(1.0f), "{\n  \"ProductMarginals\": {\n    \"laplace\": 1.0\n  }\n}"},
      {RefMeasure::exposure_marginals(0.1f), "{\n  \"ExposureMarginals\": {\n    \"floor\": 0.1\n  }\n}"},
  };
  // A fresh writer per case keeps each text to one value.
  for (const Case& c : cases) {
    JsonWriter w;
    json::write_ref_measure(w, c.w);
    EXPECT_EQ(w.text(), c.want);
  }
  JsonWriter w;
  // The empty sparse list stays on one line as [], while the non-empty shape array breaks across
  // lines.
  json::write_tensor(w, Tensor::from_parts({3}, Tensor::Sparse{}));
  EXPECT_EQ(w.text(), "{\n  \"shape\": [\n    3\n  ],\n  \"data\": {\n    \"Sparse\": []\n  }\n}");

  // A default bank writes f0 as 0.0 and every list as []; w is set so the measure writes as the
  // bare "Uniform".
  explain::TableBank empty;
  empty.w = RefMeasure::uniform();
  EXPECT_EQ(*encode_bank_json_compact(empty),
            R"({"f0":0.0,"tables":[],"merged_grids":[],"w":"Uniform","factored":[]})");
}

// Only order is checked. Each key is searched from where the previous one was found, so keys may
// sit far apart but must appear in this sequence.
TEST(JsonWriteTables, TableModelRecordKeysInOrder) {
  table_model::MultiClassTableModel mc;
  mc.classes = {table_model::testing::hand_model(), table_model::testing::hand_model()};
  mc.class_labels = {"a", "b"};
  JsonWriter w;
  json::write_multiclass_table_model(w, mc);
  const std::string& text = w.text();
  std::size_t at = 0;
  // The final entry needs schema_version right before the closing brace and after class_labels, so
  // the outer record carries its own schema_version besides the ones inside each class model.
  for (const char* key : {"\"classes\": [", "\"bank\": {", "\"f0\": 0.25", "\"tables\": [", "\"merged_grids\": [",
                          "\"w\": {", "\"factored\": [", "\"grids\": [", "\"provenance\": [", "\"link\": ",
                          "\"mode\": ", "\"schema\": {", "\"schema_version\": 7", "\"class_labels\": [",
                          "\"schema_version\": 7\n}"}) {
    const std::size_t next = text.find(key, at);
    ASSERT_NE(next, std::string::npos) << key;
    at = next;
  }
  // Writing twice gives the same text.
  JsonWriter again;
  json::write_multiclass_table_model(again, mc);
  EXPECT_EQ(again.text(), text);
}

}  // namespace
}  // namespace norva::serialize
