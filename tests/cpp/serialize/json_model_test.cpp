// The JSON documents of boosted models: golden texts, the error table with
// positions, the version rules and migrations, and the round trip.
#include "core/serialize/json_model.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/serialize/binary_codec.hpp"
#include "core/serialize/json_reader.hpp"
#include "core/serialize/json_write_model.hpp"
#include "tests/cpp/serialize/serialize_fixture.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::serialize {
namespace {

using test_support::TestRng;

// The advice ending every unsupported-version message, held as a std::string so the cases can
// append it with +.
const std::string kAdvice(kVersionAdvice);

// The single-model document of the minimal model.
constexpr std::string_view kMinimalDoc = R"({
  "format_version": 1,
  "schema_version": 2,
  "model": {
    "f0": 0.0,
    "trees": [],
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
    "schema_version": 2,
    "correction": null
  }
})";

// kMinimalDoc with each `from` replaced by its `to`, in order (each must occur).
std::string minimal_with(std::initializer_list<std::pair<std::string_view, std::string_view>> edits) {
  // Only the first occurrence of each pattern is replaced, and edits apply in order, so a later
  // edit sees the text of earlier ones; a pattern that does not occur fails the test and is
  // skipped.
  std::string text(kMinimalDoc);
  for (const auto& [from, to] : edits) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

// Folding success into "ok" lets every case compare a single string.
std::string decode_message(std::string_view text) {
  auto doc = decode_doc_json(text);
  return doc.ok() ? std::string("ok") : doc.error().message();
}

TEST(JsonModelDocTest, MinimalModelDocumentText) {
  engine::Model m = fixture::minimal_model();
  m.schema_version = 7;  // written at the content minimum whatever it carries
  // The caller's model keeps its label of 7; only the written text is stamped at the content
  // minimum of 2, and reading it back gives 2 in both the envelope and the model.
  const auto text = encode_model_json(m);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, kMinimalDoc);
  EXPECT_EQ(m.schema_version, 7u);
  const auto back = decode_doc_json(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->schema_version, 2u);
  EXPECT_EQ(back->model.schema_version, 2u);
}

// Writes only the model record, with no envelope, through json::write_model. The golden text shows
// -0.0 keeping its sign, a large float written as 1e+13, a tab in a name escaped, every optional
// field present, and enum variants with data written as single-key objects.
TEST(JsonModelDocTest, RecordGoldenText) {
  engine::Model m;
  m.f0 = -0.0f;
  engine::WeightedTree wt;
  wt.weight = 0.5f;
  wt.tree.splits = {engine::Split{0, 3, true}};
  wt.tree.leaves = {1.0f, -1.0f, 0, 0, 0, 0, 0, 0};
  wt.tree.depth = 1;
  m.trees = {wt};
  m.grids = {data::BorderGrid{{0.5f, 1e13f}, 4, 0}, data::BorderGrid{{}, 1, 0}};
  m.provenance = {AxisProvenance{FeatureId{0}, AxisKind::numeric()},
                  AxisProvenance{FeatureId{3}, AxisKind::categorical(TsEncodingId{2})}};
  m.link = loss::Link::Log;
  m.mode = engine::ExactnessMode::approximate("abc");
  m.schema.feature_names = {"x", "tab\t"};
  m.schema.feature_kinds = {AxisKind::numeric(), AxisKind::categorical(TsEncodingId{2})};
  cat::CatEncoder enc;
  enc.raw = FeatureId{3};
  enc.id = TsEncodingId{2};
  enc.levels = {cat::CatLevel{cat::kRareLabel, {"a", "b"}, 0.1f, 1, 2.5f}};
  enc.base = 0.5f;
  enc.config = cat::TsConfig{cat::LeakageScheme::kfold(5), cat::Smooth::automatic(), cat::CatTarget::mean(), 1, 2, 0.0f};
  m.schema.cat_encoders.encoders = {enc};
  m.schema.class_labels = std::vector<std::string>{"lo", "hi"};
  m.schema.objective = loss::ObjectiveTag{loss::Link::Log, loss::LossId::Tweedie, 1.5f};
  m.schema_version = 3;
  m.correction = engine::CorrectionBank{{engine::CorrectionTable{{0}, {2}, {{0, 1, 1, 0}}, {0.1, 1e16}}}};

  JsonWriter w;
  json::write_model(w, m);
  EXPECT_EQ(w.text(), R"({
  "f0": -0.0,
  "trees": [
    [
      0.5,
      {
        "splits": [
          {
            "axis": 0,
            "bin_le": 3,
            "missing_left": true
          }
        ],
        "leaves": [
          1.0,
          -1.0,
          0.0,
          0.0,
          0.0,
          0.0,
          0.0,
          0.0
        ],
        "depth": 1
      }
    ]
  ],
  "grids": [
    {
      "borders": [
        0.5,
        1e+13
      ],
      "n_bins": 4,
      "missing_bin": 0
    },
    {
      "borders": [],
      "n_bins": 1,
      "missing_bin": 0
    }
  ],
  "provenance": [
    {
      "raw": 0,
      "kind": "Numeric"
    },
    {
      "raw": 3,
      "kind": {
        "CategoricalTS": {
          "encoding": 2
        }
      }
    }
  ],
  "link": "Log",
  "mode": {
    "Approximate": {
      "reason": "abc"
    }
  },
  "schema": {
    "feature_names": [
      "x",
      "tab\t"
    ],
    "feature_kinds": [
      "Numeric",
      {
        "CategoricalTS": {
          "encoding": 2
        }
      }
    ],
    "cat_encoders": {
      "encoders": [
        {
          "raw": 3,
          "id": 2,
          "levels": [
            {
              "label": "__norva_rare__",
              "members": [
                "a",
                "b"
              ],
              "encoding": 0.1,
              "bin": 1,
              "weight": 2.5
            }
          ],
          "base": 0.5,
          "config": {
            "leakage": {
              "KFold": {
                "k": 5
              }
            },
            "smooth": "Auto",
            "target": "Mean",
            "target_borders": 1,
            "one_hot_max_size": 2,
            "min_data_per_group": 0.0
          }
        }
      ]
    },
    "class_labels": [
      "lo",
      "hi"
    ],
    "objective": {
      "link": "Log",
      "loss": "Tweedie",
      "tweedie_rho": 1.5
    }
  },
  "schema_version": 3,
  "correction": {
    "tables": [
      {
        "axes": [
          0
        ],
        "shape": [
          2
        ],
        "bin_to_cell": [
          [
            0,
            1,
            1,
            0
          ]
        ],
        "values": [
          0.1,
          1e+16
        ]
      }
    ]
  }
})");
}

// Nested arrays read through the counted containers of the reader: the
// nesting budget at document level.
std::string nested_message(std::string_view text) {
  // Arrays are entered while the next value is an array, and each entered array that still has
  // elements is counted and later closed with array_next. The innermost empty array is not
  // counted, so it is not closed a second time. With 127 levels every step passes; the 128th enter
  // fails with the recursion limit.
  JsonReader r(text);
  std::size_t open = 0;
  Status s;
  bool more = true;
  while (s.ok() && more && r.peek() == JsonReader::Next::Array) {
    auto entered = r.enter_array();
    if (!entered.ok()) {
      s = std::move(entered).error();
    } else {
      more = *entered;
      open += more ? 1 : 0;
    }
  }
  for (; s.ok() && open > 0; --open) {
    auto more = r.array_next();
    if (!more.ok()) s = std::move(more).error();
  }
  if (s.ok()) s = r.finish();
  return s.ok() ? std::string("ok") : s.error().message();
}

// Every message carries a line and column. Among the cases: a leading byte-order mark is refused,
// the document may be written as a three-element array, 1e39 is out of range for an f32 field but
// fine for an f64 one while 1e309 is out of range for both, 1e-50 is accepted, and an unknown
// field nested 200 deep is skipped, although the counted containers of nested_message stop at 128.
TEST(JsonModelDocTest, ErrorTable) {
  // A model with one grid and a correction whose f64 value is the case's.
  auto with_correction_value = [](std::string_view value) {
    // One numeric axis with a one-cell correction table, so the only thing that varies is the text
    // of the f64 value.
    return minimal_with({{R"("grids": [])", R"("grids": [{"borders": [], "n_bins": 1, "missing_bin": 0}])"},
                         {R"("provenance": [])", R"("provenance": [{"raw": 0, "kind": "Numeric"}])"},
                         {R"("feature_names": [])", R"("feature_names": ["x"])"},
                         {R"("feature_kinds": [])", R"("feature_kinds": ["Numeric"])"},
                         {R"("correction": null)",
                          std::string(R"("correction": {"tables": [{"axes": [0], "shape": [1], "bin_to_cell": [[0]], )") +
                              R"("values": [)" + std::string(value) + "]}]}"}});
  };
  // Everything after `"model": `, whose length is 9; model_record then drops the final two
  // characters, leaving the bare model object for the array-form cases.
  const std::string record = minimal_with({}).substr(minimal_with({}).find(R"("model": )") + 9);
  const std::string model_record = record.substr(0, record.size() - 2);  // without "\n}"
  struct Case {
    std::string text;
    std::string message;
    bool nested = false;  // read as nested arrays instead of a document
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n  ", "EOF while parsing a value at line 2 column 2"},
      {std::string(kMinimalDoc) + "\n", "ok"},
      {std::string(kMinimalDoc) + "\n{}", "trailing characters at line 28 column 1"},
      {"\xEF\xBB\xBF" + std::string(kMinimalDoc), "expected value at line 1 column 1"},
      {minimal_with({{R"("format_version": 1,)", R"("format_version": 1, "format_version": 1,)"}}),
       "duplicate field `format_version` at line 2 column 40"},
      {R"({"schema_version": 2})", "missing field `format_version` at line 1 column 21"},
      {R"({"format_version": 1, "schema_version": 2})", "missing field `model` at line 1 column 42"},
      {minimal_with({{"\"f0\": 0.0,\n    \"trees\": [],\n", ""}}), "missing field `f0` at line 24 column 3"},
      {"[1, 2]", "invalid length 2, expected struct ModelDoc with 3 elements at line 1 column 6"},
      {"[1, 2, " + model_record + ", 4]", "trailing characters at line 23 column 6"},
      {"[1, 2, " + model_record + "]", "ok"},
      {"[1, 2, ]", "trailing comma at line 1 column 8"},
      {minimal_with({{R"("correction": null)", R"("correction": null,)"}}), "trailing comma at line 26 column 3"},
      {"7", "invalid type: integer `7`, expected struct ModelDoc at line 1 column 1"},
      {minimal_with({{R"("mode": "Exact")", R"("mode": "exact")"}}),
       "unknown variant `exact`, expected `Exact` or `Approximate` at line 10 column 19"},
      {minimal_with({{R"("mode": "Exact")", R"("mode": "Approximate")"}}),
       "invalid type: unit variant, expected struct variant at line 10 column 25"},
      {minimal_with({{R"("mode": "Exact")", R"("mode": {"Exact": 0})"}}),
       "invalid type: integer `0`, expected unit at line 10 column 23"},
      {minimal_with({{R"("mode": "Exact")", R"("mode": {"Exact": null})"}}), "ok"},
      {minimal_with({{R"("link": "Identity",)", R"("link": {"Log": null, "Logit": null},)"}}),
       "expected value at line 9 column 25"},
      {minimal_with({{R"("grids": [])", R"("grids": [{"borders": [], "n_bins": 1, "missing_bin": 256}])"}}),
       "invalid value: integer `256`, expected u8 at line 7 column 59"},
      {minimal_with({{R"("schema_version": 2,)", R"("schema_version": -1,)"}}),
       "invalid value: integer `-1`, expected u32 at line 3 column 21"},
      {minimal_with({{R"("schema_version": 2,)", R"("schema_version": 1.5,)"}}),
       "invalid type: floating point `1.5`, expected u32 at line 3 column 21"},
      {minimal_with({{R"("f0": 0.0)", R"("f0": 1e39)"}}), "number out of range at line 5 column 11"},
      {with_correction_value("1e39"), "ok"},
      {with_correction_value("1e309"), "number out of range at line 25 column 92"},
      {minimal_with({{R"("f0": 0.0)", R"("f0": 1e-50)"}}), "ok"},
      {minimal_with({{R"("f0": 0.0)", R"("f0": null)"}}), "invalid type: null, expected f32 at line 5 column 11"},
      {with_correction_value("null"), "invalid type: null, expected f64 at line 25 column 92"},
      {minimal_with({{R"("grids": [])", R"("grids": [], "unknown": )" + std::string(200, '[') + std::string(200, ']')}}),
       "ok"},
      {std::string(127, '[') + std::string(127, ']'), "ok", true},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.nested ? nested_message(c.text) : decode_message(c.text), c.message) << c.text;
  }
}

// A model read back under a single-model document must equal `m` relabelled.
engine::Model relabelled(engine::Model m, std::uint32_t v) {
  m.schema_version = v;
  return m;
}

TEST(JsonModelDocTest, VersionRulesAndMigration) {
  const engine::Model shallow = fixture::model_with_tree({0, 1}, {0, 1});            // needs 2
  // Depth 5 on three raws needs 3, while two axes over two raws need only 2.
  const engine::Model deep = fixture::model_with_tree({0, 1, 2}, {0, 1, 2, 0, 1});  // depth 5 on 3 raws: needs 3
  ASSERT_EQ(shallow.required_schema_version(), 2u);
  ASSERT_EQ(deep.required_schema_version(), 3u);
  // Writes whatever labels it is given, so the cases can present versions, disagreements and
  // formats that the stamping writers would never produce.
  auto doc_text = [](const engine::Model& m, std::uint32_t format, std::uint32_t envelope, std::uint32_t model) {
    return *encode_doc_json(ModelDoc{format, envelope, relabelled(m, model)});
  };
  struct Case {
    std::string text;
    std::string message;  // "ok:<label>" when read, with the label it comes back with
  };
  // The cases fix the rules: labels 1 and 2 of a shallow model both read back as 2, and 7 stays 7.
  // A deep model labelled 1 fails moving from 2 to 3, so label 1 is brought to 2 before a missing
  // step is reported. An envelope label of 8 is refused before format and before disagreement, and
  // disagreement is reported before any migration, as the last case shows.
  const Case cases[] = {
      {doc_text(shallow, 1, 1, 1), "ok:2"},
      {doc_text(shallow, 1, 2, 2), "ok:2"},
      {doc_text(shallow, 1, 7, 7), "ok:7"},
      {doc_text(deep, 1, 1, 1), "no migration path registered from schema_version 2 to 3; " + kAdvice},
      {doc_text(deep, 1, 0, 0), "no migration path registered from schema_version 0 to 3; " + kAdvice},
      {doc_text(deep, 1, 2, 2), "no migration path registered from schema_version 2 to 3; " + kAdvice},
      {doc_text(deep, 1, 3, 3), "ok:3"},
      {doc_text(deep, 1, 2, 3), "envelope schema_version 2 disagrees with model schema_version 3"},
      {doc_text(shallow, 1, 3, 4), "envelope schema_version 3 disagrees with model schema_version 4"},
      {doc_text(shallow, 1, 8, 8), "unsupported schema_version 8 (this build supports exactly 7); " + kAdvice},
      {doc_text(shallow, 2, 8, 2), "unsupported schema_version 8 (this build supports exactly 7); " + kAdvice},
      {doc_text(shallow, 2, 2, 2), "unsupported format_version 2 (this build supports exactly 1); " + kAdvice},
      {doc_text(shallow, 1, 0, 0), "no migration path registered from schema_version 0 to 2; " + kAdvice},
      {doc_text(shallow, 1, 0, 1), "envelope schema_version 0 disagrees with model schema_version 1"},
  };
  for (const Case& c : cases) {
    const auto doc = decode_doc_json(c.text);
    // A read renders as "ok:" and the label it came back with, so success and failure compare
    // alike.
    std::string got = doc.ok() ? "ok:" + std::to_string(doc->schema_version) : doc.error().message();
    if (doc.ok()) {
      EXPECT_EQ(doc->model.schema_version, doc->schema_version);
      // Trees come back unchanged; which model to compare against is chosen by whether the text
      // holds a depth-5 tree.
      EXPECT_EQ(doc->model.trees, (c.text.find("\"depth\": 5") == std::string::npos ? shallow : deep).trees);
    }
    EXPECT_EQ(got, c.message) << c.text;
    if (!doc.ok()) {
      EXPECT_EQ(doc.error().kind(), ErrorKind::Serialization);
    }
  }
}

// A NaN f0 makes the writer return the model's own validation error. For the multiclass model
// labelled 7, the text is stamped at 4, the largest class minimum, while the caller's label stays
// 7; reading back gives 4 everywhere.
TEST(JsonModelDocTest, WritersValidateAndLeaveTheModelAlone) {
  engine::Model bad = fixture::minimal_model();
  bad.f0 = std::numeric_limits<float>::quiet_NaN();
  const auto text = encode_model_json(bad);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), bad.validate().error());

  engine::MultiClassModel mc;
  mc.classes = {fixture::model_with_tree({0, 1, 2, 3}, {0, 1, 2, 3}), fixture::model_with_tree({0, 1, 2, 3}, {0})};
  mc.class_labels = {"a", "b"};
  mc.schema_version = 7;
  mc.classes[1].schema_version = 7;
  const auto mtext = encode_multiclass_json(mc);
  ASSERT_TRUE(mtext.ok()) << mtext.error().message();
  EXPECT_TRUE(mtext->starts_with(
      "{\n  \"kind\": \"norva-multiclass\",\n  \"format_version\": 1,\n  \"schema_version\": 4,\n  \"model\": {\n"));
  EXPECT_EQ(mc.schema_version, 7u);
  const auto back = decode_multiclass_json(*mtext);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->schema_version, 4u);
  for (const engine::Model& c : back->classes) EXPECT_EQ(c.schema_version, 4u);
}

// Replacing every "schema_version": 2 with 1 relabels the envelope, the multiclass model and each
// class together, and the read is refused with the range error instead of being migrated.
TEST(JsonModelDocTest, MulticlassDocumentsAreNotMigrated) {
  engine::MultiClassModel mc;
  mc.classes = {fixture::model_with_tree({0}, {0}), fixture::model_with_tree({0}, {0})};
  mc.class_labels = {"a", "b"};
  std::string text = *encode_multiclass_json(mc);
  auto relabel = [](std::string t, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains its pattern is
    // not replaced again.
    for (auto at = t.find(from); at != std::string::npos; at = t.find(from, at + to.size())) t.replace(at, from.size(), to);
    return t;
  };
  const std::string one = relabel(text, "\"schema_version\": 2", "\"schema_version\": 1");
  const auto back = decode_multiclass_json(one);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().message(), "unsupported multiclass schema_version 1 (this build supports 2..=7); " + kAdvice);
  const auto kind = decode_multiclass_json(relabel(text, "\"norva-multiclass\"", "\"norva-tables\""));
  ASSERT_FALSE(kind.ok());
  EXPECT_EQ(kind.error().message(), "not a multiclass envelope: kind \"norva-tables\" != \"norva-multiclass\"");
  // The array form of a multiclass document needs four elements, one more than the single-model
  // form.
  EXPECT_EQ(decode_multiclass_json("[\"norva-multiclass\", 1, 2]").error().message(),
            "invalid length 3, expected struct MultiClassDoc with 4 elements at line 1 column 26");
}

// The non-finite base passes the writer, is written as null since JSON has no non-finite numbers,
// and the read then fails at that null because the field is an f32. A NaN Tweedie power is written
// like an absent one and so reads back absent.
TEST(JsonModelDocTest, NonFiniteUncheckedFieldsWriteNullAndDoNotReadBack) {
  engine::Model m = fixture::model_over({0});
  m.grids[0] = data::BorderGrid{{}, 1, 0};
  m.provenance[0].kind = AxisKind::categorical(TsEncodingId{0});
  m.schema.feature_kinds[0] = m.provenance[0].kind;
  cat::CatEncoder enc;
  enc.base = std::numeric_limits<float>::infinity();
  m.schema.cat_encoders.encoders = {enc};
  const auto text = encode_model_json(m);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_NE(text->find("\"base\": null"), std::string::npos);
  EXPECT_EQ(decode_message(*text), "invalid type: null, expected f32 at line 43 column 21");

  // A non-finite Tweedie power is written like an absent one and reads back absent.
  engine::Model t = fixture::minimal_model();
  t.schema.objective.tweedie_rho = std::numeric_limits<float>::quiet_NaN();
  const auto back = decode_doc_json(*encode_model_json(t));
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->model.schema.objective.tweedie_rho.has_value());
}

// Random finite values by bit pattern: subnormals, huge values, both zeros.
float random_f32(TestRng& rng) {
  for (;;) {
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng.next()));
    if (std::isfinite(v)) return v;
  }
}
double random_f64(TestRng& rng) {
  for (;;) {
    const double v = std::bit_cast<double>(rng.next());
    if (std::isfinite(v)) return v;
  }
}

// Joins up to four pieces that cover multi-byte UTF-8, a quote, a backslash, control characters,
// DEL, a slash and the empty string, so names exercise every escaping path.
std::string random_text(TestRng& rng) {
  static const std::vector<std::string> pieces = {"a", "Zé", "日本", "🙂", "\"", "\\", "\t", "\n", "\x01", "/", "\x7f", ""};
  std::string out;
  for (auto n = rng.between(0, 4); n > 0; --n) out += pieces[rng.between(0, pieces.size() - 1)];
  return out;
}

engine::Model random_model(std::uint64_t seed) {
  // The local generator is seeded from a mix of the seed, apart from the seed passed to
  // make_random_model.
  TestRng rng(seed * 104729 + 3);
  test_support::RandomModelOptions o;
  o.seed = seed;
  o.n_axes = rng.between(1, 6);
  o.n_rows = 1;
  o.n_trees = rng.between(0, 8);
  o.max_depth = static_cast<unsigned>(rng.between(1, 8));
  o.max_bins = static_cast<std::uint16_t>(rng.between(2, 255));
  o.categorical_pair = rng.between(0, 1) == 1;
  o.n_correction_tables = rng.between(0, 2);
  o.link = static_cast<loss::Link>(rng.between(0, 2));
  engine::Model m = test_support::make_random_model(o).model;
  m.f0 = random_f32(rng);
  for (engine::WeightedTree& wt : m.trees) {
    wt.weight = random_f32(rng);
    for (float& v : wt.tree.leaves) v = random_f32(rng);
  }
  for (data::BorderGrid& g : m.grids) {
    // Borders rise by 1e29 from -1e30; even with 255 bins the last border stays near 2.4e31, well
    // inside the float range.
    for (std::size_t k = 0; k < g.borders.size(); ++k) g.borders[k] = -1e30f + static_cast<float>(k) * 1e29f;
  }
  if (m.correction) {
    for (engine::CorrectionTable& t : m.correction->tables) {
      for (double& v : t.values) v = random_f64(rng);
    }
  }
  for (cat::CatEncoder& enc : m.schema.cat_encoders.encoders) {
    for (auto n = rng.between(0, 3); n > 0; --n) {
      enc.levels.push_back(cat::CatLevel{random_text(rng), {random_text(rng)}, random_f32(rng),
                                         static_cast<std::uint8_t>(rng.between(0, 255)), random_f32(rng)});
    }
    enc.base = random_f32(rng);
    enc.config.smooth = rng.between(0, 1) ? cat::Smooth::fixed(random_f32(rng)) : cat::Smooth::automatic();
    // These settings take any 32-bit value, so the writer must carry them at full width.
    enc.config.leakage = cat::LeakageScheme::ordered(static_cast<std::uint32_t>(rng.next()));
    enc.config.target = cat::CatTarget::class_freq(static_cast<std::uint32_t>(rng.next()));
    enc.config.one_hot_max_size = static_cast<std::uint32_t>(rng.next());
    enc.config.min_data_per_group = random_f32(rng);
  }
  for (std::string& name : m.schema.feature_names) name += random_text(rng);
  if (rng.between(0, 1)) m.mode = engine::ExactnessMode::approximate(random_text(rng));
  if (rng.between(0, 1)) m.schema.class_labels = std::vector<std::string>{random_text(rng)};
  m.schema.objective.loss = static_cast<loss::LossId>(rng.between(0, 5));
  // The power is set whatever the loss, as the codec keeps it regardless.
  if (rng.between(0, 1)) m.schema.objective.tweedie_rho = random_f32(rng);
  m.bag_f0 = std::vector<float>{1.0f};  // runtime only: never written
  // Any label from the content minimum up to 7 is used, so the round trip checks that the writer
  // restamps it to the minimum.
  m.schema_version = static_cast<std::uint32_t>(rng.between(m.required_schema_version(), 7));
  EXPECT_TRUE(m.validate().ok()) << m.validate().error().display();
  return m;
}

// Finite models read back bit for bit: the binary form of a model holds
// every persisted float's bit pattern.
TEST(JsonModelDocTest, RandomModelsRoundTripBitForBit) {
  // The read model is compared in binary form, which holds each float's bit pattern, so -0.0 and
  // subnormals must survive exactly; writing the read document again must give the same text.
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    const engine::Model m = random_model(seed);
    const auto text = encode_model_json(m);
    ASSERT_TRUE(text.ok()) << text.error().message();
    const auto doc = decode_doc_json(*text);
    ASSERT_TRUE(doc.ok()) << "seed " << seed << ": " << doc.error().message();
    EXPECT_EQ(*encode_model(doc->model), *encode_model(m)) << "seed " << seed;
    EXPECT_EQ(doc->model.schema_version, m.required_schema_version());
    EXPECT_FALSE(doc->model.bag_f0.has_value());
    EXPECT_EQ(*encode_doc_json(*doc), *text) << "seed " << seed;
  }
}

TEST(JsonModelDocTest, RandomMulticlassModelsRoundTripBitForBit) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    TestRng rng(seed);
    engine::MultiClassModel mc;
    // Every class copies the first model and then gets its own leaves, so the classes share their
    // structure; the correction is dropped from some of them.
    const engine::Model first = random_model(seed);
    for (auto k = rng.between(2, 4); k > 0; --k) {
      engine::Model c = first;
      for (engine::WeightedTree& wt : c.trees) {
        for (float& v : wt.tree.leaves) v = random_f32(rng);
      }
      if (rng.between(0, 1)) c.correction.reset();
      mc.classes.push_back(std::move(c));
      mc.class_labels.push_back(random_text(rng));
    }
    // The label 7 is stamped down on writing, so the text cannot just echo it.
    mc.schema_version = 7;
    const auto text = encode_multiclass_json(mc);
    ASSERT_TRUE(text.ok()) << text.error().message();
    const auto back = decode_multiclass_json(*text);
    ASSERT_TRUE(back.ok()) << "seed " << seed << ": " << back.error().message();
    // Binary forms compare the classes bit for bit, and writing the read model again must give the
    // same JSON text.
    EXPECT_EQ(*encode_multiclass(*back), *encode_multiclass(mc)) << "seed " << seed;
    EXPECT_EQ(*encode_multiclass_json(*back), *text);
  }
}

}  // namespace
}  // namespace norva::serialize
