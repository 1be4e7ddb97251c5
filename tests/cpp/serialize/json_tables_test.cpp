// The JSON documents of table models: the envelope text, the error table with
// positions, the version rules and migrations of older documents, and the
// round trip of generated models compared bit for bit.
#include "core/serialize/json_tables.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/serialize/envelope.hpp"
#include "core/serialize/json_migrate.hpp"
#include "core/serialize/tables_doc.hpp"
#include "tests/cpp/serialize/tables_fixture.hpp"
#include "tests/cpp/table_model/table_fixture.hpp"

namespace norva::serialize {
namespace {

using fixture::generated;
using table_model::MultiClassTableModel;
using table_model::TableModel;
using table_model::testing::hand_model;

// A std::string copy of kVersionAdvice, so that expected messages can be built with operator+ on a
// string rather than on a string_view.
const std::string kAdvice(kVersionAdvice);

template <class T>
std::string message_of(const Result<T>& r) {
  // Turns a Result into one comparable string: "ok" on success, otherwise the error's message.
  // Each case table can then state success and failure in the same column.
  return r.ok() ? "ok" : r.error().message();
}

// Replaces the first `from` after `at` (which must occur) by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to, std::size_t at = 0) {
  // When the needle is absent, the EXPECT_NE failure names it and the text is returned unchanged.
  // The case then fails on its message instead of the replace running with npos.
  const std::size_t i = text.find(from, at);
  EXPECT_NE(i, std::string::npos) << from;
  if (i != std::string::npos) text.replace(i, from.size(), to);
  return text;
}

// The document of the empty table model: no features, no tables.
constexpr std::string_view kEmptyDoc = R"({
  "kind": "norva-tables",
  "format_version": 1,
  "schema_version": 7,
  "model": {
    "bank": {
      "f0": 0.0,
      "tables": [],
      "merged_grids": [],
      "w": {
        "ProductMarginals": {
          "laplace": 1.0
        }
      },
      "factored": []
    },
    "grids": [],
    "provenance": [],
    "link": "Identity",
    "mode": "Exact",
    "schema": {
      "feature_names": [],
      "feature_kinds": [],
      "cat_encoders": {
        "encoders": []
      },
      "class_labels": null,
      "objective": {
        "link": "Identity",
        "loss": "SquaredError",
        "tweedie_rho": null
      }
    },
    "schema_version": 7
  }
})";

// Applies the edits in order, each to the first match counted from the start of the text. A later
// edit therefore sees the result of the earlier ones.
std::string empty_with(std::initializer_list<std::pair<std::string_view, std::string_view>> edits) {
  std::string text(kEmptyDoc);
  for (const auto& [from, to] : edits) text = replaced(text, from, to);
  return text;
}

// Default-constructed TableModel must encode to exactly kEmptyDoc: two-space indent, this key
// order, f0 as 0.0, absent optionals as null and both labels as 7. That text must then decode.
TEST(JsonTablesDocTest, EmptyModelDocumentText) {
  const auto text = encode_tables_json(TableModel{});
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, kEmptyDoc);
  EXPECT_EQ(message_of(decode_tables_json(kEmptyDoc)), "ok");
}

TEST(JsonTablesDocTest, ErrorTable) {
  const std::string bank_at = R"("bank": )";
  // The model object starts six characters before "bank": its opening brace, the newline and four
  // spaces. This substring therefore runs from that brace to the end of the document.
  const std::string model_value = std::string(kEmptyDoc).substr(kEmptyDoc.find(bank_at) - 6);
  // Dropping the envelope's closing newline and brace leaves only the model object's text. The
  // array-form cases below splice it in as the fourth element.
  const std::string model_record = model_value.substr(0, model_value.size() - 2);  // without "\n}"
  // One table of one axis (raw 0, merged borders [0.5]) with the given variance
  // text, and a border text on the model grid.
  auto one_table = [&](std::string_view variance, std::string_view border) {
    // Builds a one-feature model with one table of three cells on raw feature 0, a matching merged
    // grid, model grid, provenance and schema entries. Only the variance and the model-grid border
    // text vary, so each number case can target an f32 field or the variance.
    return empty_with({{R"("tables": [])",
                        std::string(R"("tables": [{"u": [0], "axes": [{"raw": 0, "borders": [0.5], "cells": 3}], )") +
                            R"("values": {"shape": [3], "data": {"Dense": [0, 1, -1]}}, )" +
                            R"("support": {"shape": [3], "data": {"Dense": [1, 1, 1]}}, "variance": )" +
                            std::string(variance) + "}]"},
                       {R"("merged_grids": [])", R"("merged_grids": [{"borders": [0.5], "n_bins": 3, "missing_bin": 0}])"},
                       {R"("grids": [])", std::string(R"("grids": [{"borders": [)") + std::string(border) +
                                              R"(], "n_bins": 3, "missing_bin": 0}])"},
                       {R"("provenance": [])", R"("provenance": [{"raw": 0, "kind": "Numeric"}])"},
                       {R"("feature_names": [])", R"("feature_names": ["x"])"},
                       {R"("feature_kinds": [])", R"("feature_kinds": ["Numeric"])"}});
  };
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n \t", "EOF while parsing a value at line 2 column 2"},
      {std::string(kEmptyDoc) + "\r\n", "ok"},
      {std::string(kEmptyDoc) + " x", "trailing characters at line 36 column 3"},
      {"\xEF\xBB\xBF" + std::string(kEmptyDoc), "expected value at line 1 column 1"},
      {empty_with({{R"("kind": "norva-tables",)", R"("kind": "norva-tables", "kind": "norva-tables",)"}}),
       "duplicate field `kind` at line 2 column 33"},
      {R"({"model": null, "format_version": 1, "schema_version": 7})",
       "invalid type: null, expected struct TableModel at line 1 column 11"},
      {R"({"format_version": 1, "schema_version": 7})", "missing field `kind` at line 1 column 42"},
      {R"({"kind": "norva-tables", "schema_version": 7, "unknown": [[{}]]})",
       "missing field `format_version` at line 1 column 64"},
      {empty_with({{"\"f0\": 0.0,\n", ""}, {"\"tables\": [],\n", ""}}), "missing field `f0` at line 14 column 5"},
      {R"(["norva-tables", 1, 7])", "invalid length 3, expected struct TablesDoc with 4 elements at line 1 column 22"},
      {R"(["norva-tables", 1, 7, )" + model_record + ", 0]", "trailing characters at line 31 column 6"},
      {R"(["norva-tables", 1, 7, )" + model_record + "]", "ok"},
      {R"(["norva-tables", 1, 7, )" + model_record + ",]", "trailing comma at line 31 column 5"},
      {empty_with({{R"("factored": [])", R"("factored": [],)"}}), "trailing comma at line 16 column 5"},
      {"\"norva-tables\"", "invalid type: string \"norva-tables\", expected struct TablesDoc at line 1 column 1"},
      {empty_with({{R"("link": "Identity",)", R"("link": "identity",)"}}),
       "unknown variant `identity`, expected one of `Identity`, `Log`, `Logit` at line 19 column 22"},
      {empty_with({{R"("link": "Identity",)", R"("link": {"Log": 0},)"}}),
       "invalid type: integer `0`, expected unit at line 19 column 21"},
      {empty_with({{R"("link": "Identity",)", R"("link": {"Log": null, "Logit": null},)"}}),
       "expected value at line 19 column 25"},
      {empty_with({{R"("w": {)", R"("w": "ExposureMarginals", "x": {)"}}),
       "invalid type: unit variant, expected struct variant at line 10 column 30"},
      {one_table("0.5", "0.5"), "ok"},
      {replaced(one_table("0.5", "0.5"), R"("missing_bin": 0}])", R"("missing_bin": 256}])"),
       "invalid value: integer `256`, expected u8 at line 9 column 71"},
      {empty_with({{R"("schema_version": 7
  }
})",
                    R"("schema_version": -1
  }
})"}}),
       "invalid value: integer `-1`, expected u32 at line 34 column 23"},
      {empty_with({{R"("schema_version": 7,)", R"("schema_version": 1.5,)"}}),
       "invalid type: floating point `1.5`, expected u32 at line 4 column 21"},
      {empty_with({{R"("schema_version": 7,)", R"("schema_version": -0,)"}}),
       "invalid value: integer `-0`, expected u32 at line 4 column 21"},
      {empty_with({{R"("schema_version": 7,)", R"("schema_version": 1e0,)"}}),
       "invalid type: floating point `1.0`, expected u32 at line 4 column 21"},
      {one_table("0.5", "1e39"), "number out of range at line 17 column 28"},
      {one_table("1e39", "0.5"), "ok"},
      {one_table("1e999", "0.5"), "number out of range at line 8 column 207"},
      {one_table("0.5", "1e-50"), "ok"},  // an f32 underflow reads as zero
      {one_table("0.5", "null"), "invalid type: null, expected f32 at line 17 column 28"},
      {empty_with({{R"("f0": 0.0)", R"("f0": null)"}}), "invalid type: null, expected f64 at line 7 column 13"},
      {empty_with({{R"("grids": [])", R"("grids": [], "unknown": )" + std::string(100000, '[') +
                                          std::string(100000, ']')}}),
       "ok"},
  };
  // The f32 model-grid border refuses 1e39, while the variance field accepts it and refuses only
  // 1e999.
  for (const Case& c : cases) {
    const auto m = decode_tables_json(c.text);
    // An ignored unknown field nested 100000 levels deep must still decode.
    EXPECT_EQ(message_of(m), c.message) << c.text.substr(0, 400);
    if (!m.ok()) {
      EXPECT_EQ(m.error().kind(), ErrorKind::Serialization) << c.message;
    }
  }
}

// `m`'s document with the envelope label and the model's own label replaced.
std::string tables_text(const TableModel& m, std::uint32_t envelope, std::uint32_t model) {
  // The encoder writes 7 for both labels. The first find hits the envelope's label near the top,
  // and the rfind hits the model's label at the end.
  std::string text = *encode_tables_json(m);
  const std::string_view label = R"("schema_version": 7)";
  text = replaced(text, label, R"("schema_version": )" + std::to_string(envelope));
  // rfind runs on the already edited text, so the model's label is still found when the envelope's
  // new value has a different number of digits.
  return replaced(text, label, R"("schema_version": )" + std::to_string(model), text.rfind(label));
}

// The first generated model with a banded table axis.
TableModel banded_model() {
  // Tries even seeds from 2 with no upper bound. The search ends only when some table of a
  // generated model has an axis with band_of set.
  for (std::uint64_t seed = 2;; seed += 2) {
    TableModel m = generated(seed);
    for (const explain::EffectTable& t : m.bank.tables) {
      for (const explain::AxisId& a : t.axes) {
        if (a.band_of) return m;
      }
    }
  }
}

// json_tables_version yields the least schema version the contents need, taken as the largest of
// the separate needs. Traced: empty or order 2 gives 2, an order-3 factored effect or a 4-feature
// table gives 4, a 5-feature table gives 5, an exposure measure gives 6, and a banded axis gives
// 7.
TEST(JsonTablesDocTest, TableVersionNeedsFollowTheContents) {
  TableModel order2 = hand_model();
  // Clearing the factored effects leaves only hand_model's order-2 tables, so this copy needs only
  // 2.
  order2.bank.factored.clear();
  TableModel exposure = order2;
  exposure.bank.w = explain::RefMeasure::exposure_marginals(0.01f);
  TableModel banded = banded_model();
  ASSERT_TRUE(banded.validate().ok());
  TableModel order5;  // judged by the contents alone, never validated here
  order5.bank.tables.push_back(explain::EffectTable{});
  order5.bank.tables[0].u = explain::FeatureSet{FeatureId{0}, FeatureId{1}, FeatureId{2}, FeatureId{3}, FeatureId{4}};
  TableModel order4 = order5;
  order4.bank.tables[0].u = explain::FeatureSet{FeatureId{0}, FeatureId{1}, FeatureId{2}, FeatureId{3}};
  EXPECT_EQ(json_tables_version(TableModel{}), 2u);
  EXPECT_EQ(json_tables_version(order2), 2u);
  EXPECT_EQ(json_tables_version(hand_model()), 4u);  // a factored effect of order 3
  EXPECT_EQ(json_tables_version(order4), 4u);
  EXPECT_EQ(json_tables_version(order5), 5u);
  EXPECT_EQ(json_tables_version(exposure), 6u);
  EXPECT_EQ(json_tables_version(banded), 7u);
  banded.bank.w = explain::RefMeasure::exposure_marginals(0.5f);
  EXPECT_EQ(json_tables_version(banded), 7u);  // a band outranks the measure

  const std::string tables_below = " its contents require (a tree deeper than the legacy cap needs schema_version 7)";
  struct Case {
    std::string text;
    std::string message;
  };
  // The envelope and model labels are checked separately. Each must lie in 2..=7 and reach the
  // contents' need, but they need not agree, as 5 with 7 and 7 with 5 show. The version checks
  // come before the kind check: with label 8 a wrong kind still reports the version, while with 5
  // it reports the kind.
  const Case cases[] = {
      {tables_text(hand_model(), 5, 7), "ok"},
      {tables_text(hand_model(), 4, 4), "ok"},
      {tables_text(hand_model(), 7, 5), "ok"},
      {tables_text(order2, 2, 2), "ok"},
      {tables_text(hand_model(), 3, 7), "tables JSON schema_version 3 is below the 4" + tables_below},
      {tables_text(hand_model(), 7, 3), "tables JSON model schema_version 3 is below the 4" + tables_below},
      {tables_text(exposure, 5, 7), "tables JSON schema_version 5 is below the 6" + tables_below},
      {tables_text(exposure, 6, 6), "ok"},
      {tables_text(banded_model(), 6, 7), "tables JSON schema_version 6 is below the 7" + tables_below},
      {tables_text(banded_model(), 7, 6), "tables JSON model schema_version 6 is below the 7" + tables_below},
      {tables_text(banded_model(), 7, 7), "ok"},
      {tables_text(order2, 7, 1), "unsupported tables JSON model schema_version 1 (this build supports 2..=7); " + kAdvice},
      {tables_text(order2, 1, 7), "unsupported tables JSON schema_version 1 (this build supports 2..=7); " + kAdvice},
      {tables_text(order2, 8, 7), "unsupported tables JSON schema_version 8 (this build supports 2..=7); " + kAdvice},
      {replaced(tables_text(order2, 8, 7), "norva-tables", "norva-table"),
       "unsupported tables JSON schema_version 8 (this build supports 2..=7); " + kAdvice},
      {replaced(tables_text(order2, 5, 5), "norva-tables", "norva-table"),
       "not a tables-only envelope: kind \"norva-table\" != \"norva-tables\""},
      {replaced(tables_text(order2, 5, 5), R"("format_version": 1)", R"("format_version": 2)"),
       "unsupported tables format_version 2 (this build supports exactly 1)"},
  };
  // Any accepted document is migrated, so the decoded model carries schema_version 7 whatever its
  // labels said.
  for (const Case& c : cases) {
    const auto m = decode_tables_json(c.text);
    EXPECT_EQ(message_of(m), c.message) << c.text.substr(0, 120);
    if (m.ok()) {
      EXPECT_EQ(m->schema_version, 7u);
    } else {
      EXPECT_EQ(m.error().kind(), ErrorKind::Serialization);
    }
  }
}

// Makes k copies of m, adding the class index to each copy's f0 so the classes differ, and labels
// them "c0", "c1" and so on.
MultiClassTableModel classes_of(const TableModel& m, std::size_t k) {
  MultiClassTableModel mc;
  for (std::size_t c = 0; c < k; ++c) {
    mc.classes.push_back(m);
    mc.classes.back().bank.f0 += static_cast<double>(c);
    mc.class_labels.push_back("c" + std::to_string(c));
  }
  return mc;
}

// The K-class document text with its labels set: the envelope, each class in
// order, and the container (the last label of the text).
std::string multiclass_text(const MultiClassTableModel& mc, std::uint32_t envelope, std::vector<std::uint32_t> classes,
                            std::uint32_t container) {
  std::string text = *encode_multiclass_tables_json(mc);
  // The encoder writes the contents' need into every label: 7 for these generated classes, or 2
  // when there are none.
  const std::string label = R"("schema_version": )" + std::to_string(mc.classes.empty() ? 2 : 7);
  auto put = [&](std::size_t at, std::uint32_t v) {
    text.replace(at, label.size(), R"("schema_version": )" + std::to_string(v));
  };
  // The container's label is the last one in the text. Class labels are then searched from just
  // after the first label, which is the envelope's.
  put(text.rfind(label), container);
  std::vector<std::size_t> class_at;
  for (std::size_t at = text.find(label, text.find(label) + 1); at != std::string::npos && class_at.size() < classes.size();
       at = text.find(label, at + 1)) {
    class_at.push_back(at);
  }
  // Replacing back to front keeps the earlier stored offsets valid when a new value has a
  // different length than the old one.
  for (std::size_t c = classes.size(); c-- > 0;) put(class_at[c], classes[c]);
  // The envelope's label is the first in the text and is replaced last.
  put(text.find(label), envelope);
  return text;
}

TEST(JsonTablesDocTest, MulticlassVersionRules) {
  const MultiClassTableModel two = classes_of(hand_model(), 2);  // every class needs 4
  const std::string below = " its contents require (a tree deeper than the legacy cap needs schema_version 7)";
  const std::string range = " (this build supports 2..=7); " + kAdvice;
  struct Case {
    std::string text;
    std::string message;
  };
  // Class labels may differ from one another and from the container, as 4, {4, 5}, 6 shows,
  // provided each stays in range and reaches 4. A failing class reports with the single-model
  // prefix. A label of 0 reports out of range, which shows the range is checked before the need.
  const Case cases[] = {
      {multiclass_text(two, 7, {7, 7}, 7), "ok"},
      {multiclass_text(two, 4, {4, 5}, 6), "ok"},
      {multiclass_text(two, 3, {7, 7}, 7), "multiclass tables JSON schema_version 3 is below the 4" + below},
      {multiclass_text(two, 9, {7, 7}, 7), "unsupported multiclass tables JSON schema_version 9" + range},
      {multiclass_text(two, 7, {7, 7}, 1), "unsupported multiclass tables JSON model schema_version 1" + range},
      {multiclass_text(two, 7, {7, 7}, 3), "multiclass tables JSON model schema_version 3 is below the 4" + below},
      {multiclass_text(two, 7, {7, 3}, 7), "tables JSON model schema_version 3 is below the 4" + below},
      {multiclass_text(two, 7, {0, 3}, 7), "unsupported tables JSON model schema_version 0" + range},
      // Without classes the need is 2: the labels pass, are set to 2, and the
      // container's own validation refuses it.
      {R"({"kind": "norva-multiclass-tables", "format_version": 1, "schema_version": 5,)"
       R"( "model": {"classes": [], "class_labels": [], "schema_version": 3}})",
       "multiclass tables model must have >= 2 classes, got 0"},
      {R"({"kind": "norva-multiclass-tables", "format_version": 1, "schema_version": 1,)"
       R"( "model": {"classes": [], "class_labels": [], "schema_version": 3}})",
       "unsupported multiclass tables JSON schema_version 1" + range},
      {replaced(multiclass_text(two, 7, {7, 7}, 7), "norva-multiclass-tables", "norva-tables"),
       "not a multiclass-tables envelope: kind \"norva-tables\" != \"norva-multiclass-tables\""},
      {R"(["norva-multiclass-tables", 1, 7])",
       "invalid length 3, expected struct MultiClassTablesDoc with 4 elements at line 1 column 33"},
  };
  // On success the container and every class are raised to schema_version 7.
  for (const Case& c : cases) {
    const auto m = decode_multiclass_tables_json(c.text);
    EXPECT_EQ(message_of(m), c.message) << c.text.substr(0, 200);
    if (m.ok()) {
      EXPECT_EQ(m->schema_version, 7u);
      for (const TableModel& k : m->classes) EXPECT_EQ(k.schema_version, 7u);
    }
  }
}

// Both writers run validation before writing anything. The single-model writer returns exactly
// validate()'s error for a NaN f0, and the multiclass writer refuses one class.
TEST(JsonTablesDocTest, WritersValidateFirst) {
  TableModel bad = hand_model();
  bad.bank.f0 = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(message_of(encode_tables_json(bad)), bad.validate().error().message());
  const MultiClassTableModel one = classes_of(hand_model(), 1);
  EXPECT_EQ(message_of(encode_multiclass_tables_json(one)), "multiclass tables model must have >= 2 classes, got 1");
  const auto text = encode_multiclass_tables_json(classes_of(hand_model(), 3));
  ASSERT_TRUE(text.ok());
  // Pretty multiclass output puts kind, format_version, schema_version and model first, in that
  // order, with classes as the first key of the model.
  EXPECT_TRUE(text->starts_with("{\n  \"kind\": \"norva-multiclass-tables\",\n  \"format_version\": 1,\n"
                                "  \"schema_version\": 7,\n  \"model\": {\n    \"classes\": [\n"));
}

// Every generated model reads back equal, floats bit for bit (the binary
// document holds every float's bits), and writes the same text again.
TEST(JsonTablesDocTest, RandomModelsRoundTripBitForBit) {
  // Thirty fixed seeds make the run repeatable. Each model is compared by its binary encoding,
  // which catches float bits the JSON text could hide, and by a second JSON encoding.
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    const TableModel m = generated(seed);
    ASSERT_TRUE(m.validate().ok()) << m.validate().error().message();
    const auto text = encode_tables_json(m);
    ASSERT_TRUE(text.ok()) << text.error().message();
    const auto back = decode_tables_json(*text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*encode_tables(*back), *encode_tables(m));
    EXPECT_EQ(*encode_tables_json(*back), *text);

    // 2 + seed % 3 cycles the class count through 2, 3 and 4.
    const MultiClassTableModel mc = classes_of(m, 2 + seed % 3);
    const auto mc_text = encode_multiclass_tables_json(mc);
    ASSERT_TRUE(mc_text.ok()) << mc_text.error().message();
    const auto mc_back = decode_multiclass_tables_json(*mc_text);
    ASSERT_TRUE(mc_back.ok()) << mc_back.error().message();
    EXPECT_EQ(*encode_multiclass_tables(*mc_back), *encode_multiclass_tables(mc));
    EXPECT_EQ(*encode_multiclass_tables_json(*mc_back), *mc_text);
  }
}

}  // namespace
}  // namespace norva::serialize
