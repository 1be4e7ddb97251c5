// Record readers of the table side: tensors, reference measures, factored
// effects and boxes, effect tables with their bands, banks, table models and
// the K-class container. Messages are compared without their position; the
// document tests pin positions.
#include "core/serialize/json_read_tables.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/serialize/json_read_effects.hpp"
#include "core/serialize/json_write_axes.hpp"
#include "core/serialize/json_write_model.hpp"
#include "core/serialize/json_write_schema.hpp"
#include "core/serialize/json_write_tables.hpp"
#include "tests/cpp/table_model/table_fixture.hpp"

namespace norva::serialize::json {
namespace {

using explain::RefMeasure;
using explain::Tensor;

// Runs one record reader over `text` and then demands that `finish` succeeds, so content left
// after the record fails too. A reader failure returns before `finish` runs, which means the
// reader's own message is the one reported. The return type is whatever the reader returns.
template <class Reader>
auto parse(std::string_view text, Reader reader) -> decltype(reader(std::declval<JsonReader&>())) {
  JsonReader r(text);
  auto v = reader(r);
  if (!v.ok()) return v;
  if (Status s = r.finish(); !s.ok()) return std::move(s).error();
  return v;
}

// Gives "ok" on success, or else the error message with everything from its last " at line " cut
// off, so cases compare position-free text. If that marker is absent, `rfind` gives npos and
// `substr` keeps the whole message.
template <class Reader>
std::string failure(std::string_view text, Reader reader) {
  auto v = parse(text, reader);
  if (v.ok()) return "ok";
  const std::string& m = v.error().message();
  return m.substr(0, m.rfind(" at line "));
}

// One input text and the position-free message expected from reading it.
struct Case {
  std::string text;
  std::string message;
};

// Streams the offending input on mismatch so a failing case can be told apart within the list.
template <class Reader>
void expect_failures(const std::vector<Case>& cases, Reader reader) {
  for (const Case& c : cases) EXPECT_EQ(failure(c.text, reader), c.message) << c.text;
}

// The reader does not compare the data length against the shape: shape [2,3] needs 6 cells, yet 2
// dense values read fine. A tensor may be an object with its keys in either order, or a
// two-element array of [shape, data].
TEST(JsonReadEffectsTest, TensorsReadAsWrittenWithoutShapeChecks) {
  const auto dense = parse(R"({"data":{"Dense":[1,2.5]},"shape":[2,3]})", read_tensor);
  ASSERT_TRUE(dense.ok());
  EXPECT_EQ(std::vector<std::uint32_t>(dense->extents().begin(), dense->extents().end()),
            (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(*dense->dense(), (std::vector<double>{1.0, 2.5}));  // validation refuses it later

  // Sparse entries mix three forms. One is an object with `index` first, another an [index, value]
  // pair, and the third an object with its keys reversed and an unknown key `x` skipped. Entries
  // keep input order and are not sorted or merged.
  const auto sparse = parse(R"([[4],{"Sparse":[{"index":5,"value":0.25},[1,-2],{"value":3,"index":0,"x":[]}]}])",
                            read_tensor);
  ASSERT_TRUE(sparse.ok());
  const std::vector<explain::SparseEntry> expected{{5, 0.25}, {1, -2.0}, {0, 3.0}};  // order kept
  EXPECT_EQ(*sparse->sparse(), expected);
  // An empty shape and an empty sparse list are both accepted.
  EXPECT_EQ(parse("[[],{\"Sparse\":[]}]", read_tensor)->sparse()->size(), 0u);

  // In these cases a data object holding two variant keys fails with "expected value". Shape
  // extents must fit u32, so -1 fails, and a sparse index must be an integer, so 1.5 fails.
  expect_failures(
      {
          {R"({"shape":[2]})", "missing field `data`"},
          {R"({"data":{"Dense":[]}})", "missing field `shape`"},
          {R"([[2]])", "invalid length 1, expected struct Tensor with 2 elements"},
          {R"(7)", "invalid type: integer `7`, expected struct Tensor"},
          {R"([[2],"Dense"])", "invalid type: unit variant, expected newtype variant"},
          {R"([[2],"Other"])", "unknown variant `Other`, expected `Dense` or `Sparse`"},
          {R"([[2],{"dense":[]}])", "unknown variant `dense`, expected `Dense` or `Sparse`"},
          {R"([[2],{"Dense":[1],"Sparse":[]}])", "expected value"},
          {R"([[2],{"Dense":[null]}])", "invalid type: null, expected f64"},
          {R"([[-1],{"Dense":[]}])", "invalid value: integer `-1`, expected u32"},
          {R"([[2],{"Sparse":[[5]]}])", "invalid length 1, expected struct SparseEntry with 2 elements"},
          {R"([[2],{"Sparse":[[5,0.5,1]]}])", "trailing characters"},
          {R"([[2],{"Sparse":[{"index":1.5,"value":0}]}])", "invalid type: floating point `1.5`, expected u64"},
          {R"([[2],{"Sparse":[{"index":1,"index":1,"value":0}]}])", "duplicate field `index`"},
          {R"([[2],{"Sparse":{}}])", "invalid type: map, expected a sequence"},
      },
      read_tensor);
}

// Unit variants read either as a bare string or as {"Name":null}. Struct variants read as an
// object or as a one-element array. Unknown keys inside a struct variant are skipped, as `other`
// is here. The value of the parameter is not checked by this reader.
TEST(JsonReadEffectsTest, ReferenceMeasureForms) {
  struct Form {
    const char* text;
    RefMeasure measure;
  };
  const Form forms[] = {
      {R"("Uniform")", RefMeasure::uniform()},
      {R"({"Uniform":null})", RefMeasure::uniform()},
      {R"("Joint")", RefMeasure::joint()},
      {R"({"ProductMarginals":{"laplace":0.5}})", RefMeasure::product_marginals(0.5f)},
      {R"({"ProductMarginals":[0.5]})", RefMeasure::product_marginals(0.5f)},
      {R"({"ProductMarginals":[-3]})", RefMeasure::product_marginals(-3.0f)},  // sign not judged here
      {R"({"ExposureMarginals":{"floor":0.001,"other":[1]}})", RefMeasure::exposure_marginals(0.001f)},
  };
  // Tag and parameter are compared separately rather than as whole measures, and each message
  // names the input that differed.
  for (const Form& f : forms) {
    const auto m = parse(f.text, read_ref_measure);
    ASSERT_TRUE(m.ok()) << f.text << ": " << m.error().message();
    EXPECT_EQ(m->tag, f.measure.tag) << f.text;
    EXPECT_EQ(m->parameter(), f.measure.parameter()) << f.text;
  }
  // The variant list in every unknown-variant message has this fixed order, which differs from the
  // order of the forms above.
  const std::string names = "one of `ProductMarginals`, `Uniform`, `Joint`, `ExposureMarginals`";
  // Variant names are case-sensitive. The floor 1e39 fails as out of range, a sign that the
  // parameter is read as f32. A non-null payload for `Uniform` is rejected.
  expect_failures(
      {
          {R"("uniform")", "unknown variant `uniform`, expected " + names},
          {R"({"Other":null})", "unknown variant `Other`, expected " + names},
          {R"("ProductMarginals")", "invalid type: unit variant, expected struct variant"},
          {R"({"ProductMarginals":{}})", "missing field `laplace`"},
          {R"({"ProductMarginals":[]})",
           "invalid length 0, expected struct variant RefMeasure::ProductMarginals with 1 element"},
          {R"({"ProductMarginals":[1,2]})", "trailing characters"},
          {R"({"ProductMarginals":{"laplace":1,"laplace":1}})", "duplicate field `laplace`"},
          {R"({"ProductMarginals":1})", "invalid type: integer `1`, expected struct variant RefMeasure::ProductMarginals"},
          {R"({"ExposureMarginals":"x"})",
           "invalid type: string \"x\", expected struct variant RefMeasure::ExposureMarginals"},
          {R"({"ExposureMarginals":{"floor":1e39}})", "number out of range"},
          {R"({"Uniform":0})", "invalid type: integer `0`, expected unit"},
          {R"({"Uniform":null,"Joint":null})", "expected value"},
          {R"(1)", "expected value"},
      },
      read_ref_measure);
}

// The object and array forms must read to equal values. In the array form a box is [p, low] even
// though the object lists `low` first, so the positional order follows the struct and not the
// object key order. The order of `u` is kept: 2, 0, 1 prints in that order.
TEST(JsonReadEffectsTest, FactoredEffectsAndBoxes) {
  const std::string axis = R"({"raw":0,"borders":[],"cells":2})";
  const std::string object = R"({"u":[2,0,1],"axes":[)" + axis + R"(],"per_axis_w":[[0.5,0.5],[]],)" +
                             R"("boxes":[{"low":[[true,false]],"p":[1,2]}],"variance":0.75})";
  const std::string array = R"([[2,0,1],[)" + axis + R"(],[[0.5,0.5],[]],[[[1,2],[[true,false]]]],0.75])";
  const auto a = parse(object, read_factored_effect);
  const auto b = parse(array, read_factored_effect);
  ASSERT_TRUE(a.ok() && b.ok()) << failure(object, read_factored_effect) << failure(array, read_factored_effect);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(explain::id_list_text(a->u), "[FeatureId(2), FeatureId(0), FeatureId(1)]");
  EXPECT_EQ(a->boxes[0].low, (std::vector<std::vector<bool>>{{true, false}}));
  EXPECT_EQ(a->variance, 0.75);
  // The list reader accepts an empty array and returns an empty vector.
  EXPECT_TRUE(parse("[]", read_factored_effects)->empty());

  // A box whose `low` holds an integer fails at the element, and `boxes` given as a number fails
  // as a non-sequence.
  expect_failures(
      {
          {R"({"u":[],"axes":[],"per_axis_w":[],"boxes":[]})", "missing field `variance`"},
          {R"([[],[],[],[]])", "invalid length 4, expected struct FactoredEffect with 5 elements"},
          {R"("f")", "invalid type: string \"f\", expected struct FactoredEffect"},
          {R"([[],[],[],[{"p":[]}],0])", "missing field `low`"},
          {R"([[],[],[],[[[]]],0])", "invalid length 1, expected struct FactoredBox with 2 elements"},
          {R"([[],[],[],[[[],[[1]]]],0])", "invalid type: integer `1`, expected a boolean"},
          {R"([[],[],[],7,0])", "invalid type: integer `7`, expected a sequence"},
          {R"([[],[],[[null]],[],0])", "invalid type: null, expected f64"},
      },
      read_factored_effect);
}

// A dense 1-axis tensor of two cells, as text.
constexpr std::string_view kTensor = R"({"shape":[2],"data":{"Dense":[1.5,-2]}})";

// Builds the array form of an effect table from five leading parts: u [0], one axis, values and
// support (both `kTensor`). `tail` supplies the band and the variance, so an empty tail yields
// only 5 elements.
std::string table_array(std::string_view tail) {
  return R"([[0],[{"raw":0,"borders":[0.5],"cells":2}],)" + std::string(kTensor) + "," + std::string(kTensor) +
         std::string(tail) + "]";
}

// A null band and a missing `se_band` key both read as no band. The object form also takes an axis
// as the [raw, borders, cells] array.
TEST(JsonReadTablesTest, EffectTableBandAndArrayForm) {
  const auto with_null = parse(table_array(",null,0.5"), read_effect_table);
  ASSERT_TRUE(with_null.ok()) << with_null.error().message();
  EXPECT_FALSE(with_null->se_band.has_value());
  EXPECT_EQ(with_null->variance, 0.5);
  const std::string object = R"({"variance":0.5,"support":)" + std::string(kTensor) + R"(,"values":)" +
                             std::string(kTensor) + R"(,"axes":[[0,[0.5],2]],"u":[0]})";
  const auto absent = parse(object, read_effect_table);
  ASSERT_TRUE(absent.ok());
  // An object that leaves out `se_band` equals the array form with null in that slot.
  EXPECT_EQ(*absent, *with_null);
  const auto banded = parse(table_array(R"(,{"per_cell":)" + std::string(kTensor) + "},0.5"), read_effect_table);
  ASSERT_TRUE(banded.ok());
  // `per_cell` equals `values` only because both were read from the same `kTensor` text.
  EXPECT_EQ(banded->se_band->per_cell, banded->values);
  EXPECT_EQ(*parse(table_array(",[" + std::string(kTensor) + "],0.5"), read_effect_table), *banded);

  // In the ",0.5" case the variance lands in the band slot and fails there as a non-band.
  expect_failures(
      {
          // The variance follows the defaulted band: six elements are needed.
          {table_array(""), "invalid length 5, expected struct EffectTable with 6 elements"},
          {table_array(",0.5"), "invalid type: floating point `0.5`, expected struct SeBand"},
          {table_array(",[],0.5"), "invalid length 0, expected struct SeBand with 1 element"},
          {table_array(",{},0.5"), "missing field `per_cell`"},
          {table_array(",null,0.5,1"), "trailing characters"},
          {R"({"u":[0],"axes":[],"values":[[],{"Dense":[1]}],"support":[[],{"Dense":[1]}],"se_band":null,)"
           R"("se_band":null,"variance":0})",
           "duplicate field `se_band`"},
          {R"({"axes":[],"values":[[],{"Dense":[1]}]})", "missing field `u`"},
          {R"({"u":[],"axes":[],"values":[[],{"Dense":[1]}],"support":[[],{"Dense":[1]}]})",
           "missing field `variance`"},
          {R"("t")", "invalid type: string \"t\", expected struct EffectTable"},
      },
      read_effect_table);
}

// Bank field order does not matter, and `factored` may be left out in the object form or in a
// four-element array, reading as empty. Giving `factored` as an explicit null is still an error.
// `joint_total` stays empty in every form.
TEST(JsonReadTablesTest, BankFactoredDefaultAndKeyOrder) {
  const std::string grid = R"({"borders":[0.5],"n_bins":3,"missing_bin":0})";
  const std::string fields_in_order =
      R"({"f0":0.25,"tables":[],"merged_grids":[)" + grid + R"(],"w":"Joint","factored":[]})";
  const std::string reversed = R"({"factored":[],"w":"Joint","merged_grids":[)" + grid + R"(],"tables":[],"f0":0.25})";
  const std::string without = R"({"f0":0.25,"tables":[],"merged_grids":[)" + grid + R"(],"w":"Joint"})";
  const std::string four = "[0.25,[],[" + grid + R"(],"Joint"])";
  const auto a = parse(fields_in_order, read_table_bank);
  ASSERT_TRUE(a.ok());
  // Each alternative text is checked field by field against the bank read from the in-order
  // object.
  for (const std::string& text : {reversed, without, four}) {
    const auto b = parse(text, read_table_bank);
    ASSERT_TRUE(b.ok()) << text << ": " << b.error().message();
    EXPECT_EQ(b->f0, a->f0);
    EXPECT_EQ(b->merged_grids.size(), 1u);
    EXPECT_EQ(b->w, a->w);
    EXPECT_TRUE(b->tables.empty() && b->factored.empty());
    EXPECT_FALSE(b->joint_total.has_value());
  }
  expect_failures(
      {
          {R"({"f0":0,"tables":[],"merged_grids":[],"w":"Joint","factored":null})",
           "invalid type: null, expected a sequence"},
          {R"([0,[],[],"Joint",null])", "invalid type: null, expected a sequence"},
          {R"({"tables":[],"w":"Joint"})", "missing field `f0`"},
          {R"({"f0":0,"tables":[],"w":"Joint"})", "missing field `merged_grids`"},
          {R"([0,[],[]])", "invalid length 3, expected struct TableBank with 5 elements"},
          {R"([0,[],[],"Joint",[],1])", "trailing characters"},
          {R"({"f0":0,"f0":0})", "duplicate field `f0`"},
          {R"(null)", "invalid type: null, expected struct TableBank"},
      },
      read_table_bank);
}

// The compact text written by `write`.
template <class Write>
std::string compact(Write&& write) {
  // Writes with the compact layout and returns the produced text.
  JsonWriter w(JsonWriter::Layout::Compact);
  write(w);
  return w.take();
}

// Each field of the hand model is written on its own in compact form, then put together as a
// seven-element array in `keys` order and as an object with its keys reversed. The object starts
// with an unknown key whose nested value must be skipped. All three texts must read back and
// rewrite to exactly the writer's own output.
TEST(JsonReadTablesTest, TableModelAndMultiClassForms) {
  const table_model::TableModel hand = table_model::testing::hand_model();
  // Array positions follow this key order, and the reversed object walks it backward.
  const std::string keys[7] = {"bank", "grids", "provenance", "link", "mode", "schema", "schema_version"};
  // `schema_version` is given as the literal 7, not written from the model.
  const std::string values[7] = {
      compact([&](JsonWriter& w) { write_table_bank(w, hand.bank); }),
      compact([&](JsonWriter& w) { write_grid_list(w, hand.grids); }),
      compact([&](JsonWriter& w) { write_provenance_list(w, hand.provenance); }),
      compact([&](JsonWriter& w) { write_link(w, hand.link); }),
      compact([&](JsonWriter& w) { write_exactness_mode(w, hand.mode); }),
      compact([&](JsonWriter& w) { write_model_schema(w, hand.schema); }),
      "7",
  };
  const std::string written = compact([&](JsonWriter& w) { write_table_model(w, hand); });
  std::string array = "[";
  std::string reversed = R"({"unknown":{"deep":[[[1]]]})";
  for (int i = 0; i < 7; ++i) array += (i > 0 ? "," : "") + values[i];
  for (int i = 6; i >= 0; --i) reversed += ",\"" + keys[i] + "\":" + values[i];
  array += "]";
  reversed += "}";
  for (const std::string& text : {written, array, reversed}) {
    const auto m = parse(text, read_table_model);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->bank.tables, hand.bank.tables);
    EXPECT_EQ(m->bank.factored, hand.bank.factored);
    EXPECT_TRUE(data::grids_equal(m->bank.merged_grids, hand.bank.merged_grids));
    EXPECT_EQ(m->schema, hand.schema);
    EXPECT_EQ(m->provenance, hand.provenance);
    // Rewriting the parsed model must match byte for byte, so each form loses nothing that the
    // writer emits.
    EXPECT_EQ(compact([&](JsonWriter& w) { write_table_model(w, *m); }), written);
  }
  // Leaving out only `schema_version` gives six elements, which fails. Unlike the bank's
  // `factored`, no trailing field defaults here.
  std::string six = "[";
  for (int i = 0; i < 6; ++i) six += (i > 0 ? "," : "") + values[i];
  six += "]";
  // A `schema_version` of -0 fails as u32, so a negative zero counts as negative.
  expect_failures(
      {
          {six, "invalid length 6, expected struct TableModel with 7 elements"},
          {R"({"grids":[],"link":"Log"})", "missing field `bank`"},
          {R"({"bank":)" + values[0] + R"(,"schema_version":-0})", "invalid value: integer `-0`, expected u32"},
          {"true", "invalid type: boolean `true`, expected struct TableModel"},
      },
      read_table_model);

  // An empty class list with no labels passes this reader.
  const auto empty = parse(R"({"classes":[],"class_labels":[],"schema_version":2})", read_multiclass_table_model);
  ASSERT_TRUE(empty.ok());  // the document's validation decides on it
  EXPECT_TRUE(empty->classes.empty());
  // One class is given in the written object form and the other in the array form, so forms may be
  // mixed within the class list.
  const auto two = parse("[[" + written + "," + array + R"(],["a","b"],7])", read_multiclass_table_model);
  ASSERT_TRUE(two.ok()) << two.error().message();
  EXPECT_EQ(two->classes.size(), 2u);
  EXPECT_EQ(two->class_labels, (std::vector<std::string>{"a", "b"}));
  // Class labels must be strings, and `classes` must be a sequence.
  expect_failures(
      {
          {R"({"class_labels":[]})", "missing field `classes`"},
          {R"({"classes":[],"schema_version":7})", "missing field `class_labels`"},
          {R"([[],[]])", "invalid length 2, expected struct MultiClassTableModel with 3 elements"},
          {R"([[],[1],7])", "invalid type: integer `1`, expected a string"},
          {R"([{},[],7])", "invalid type: map, expected a sequence"},
      },
      read_multiclass_table_model);
}

}  // namespace
}  // namespace norva::serialize::json
