// Binary table-model documents: envelopes, magics, trailing bytes, every
// proper prefix, huge claimed shapes, hostile records refused alike by the
// binary and JSON readers, and a randomised round trip over generated table
// models (dense and sparse tables, bands, factored effects, a joint
// categorical axis, K classes) compared bit for bit.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/serialize/binary_codec.hpp"
#include "core/serialize/decoder.hpp"
#include "core/serialize/encoder.hpp"
#include "core/serialize/json_document.hpp"
#include "core/serialize/json_tables.hpp"
#include "core/serialize/json_write_tables.hpp"
#include "core/serialize/table_record_write.hpp"
#include "core/serialize/tables_doc.hpp"
#include "tests/cpp/serialize/bytes_fixture.hpp"
#include "tests/cpp/serialize/serialize_fixture.hpp"
#include "tests/cpp/serialize/tables_fixture.hpp"
#include "tests/cpp/table_model/table_fixture.hpp"

namespace norva::serialize {
namespace {

using fixture::generated;
using fixture::hex;
using fixture::to_hex;
using table_model::MultiClassTableModel;
using table_model::TableModel;
using table_model::testing::hand_model;

using Bytes = std::vector<std::uint8_t>;

// Two copies of the hand model whose second class differs only by bank.f0 = -1.5, labelled "no"
// and "yes".
MultiClassTableModel two_classes() {
  MultiClassTableModel mc;
  mc.classes = {hand_model(), hand_model()};
  mc.classes[1].bank.f0 = -1.5;
  mc.class_labels = {"no", "yes"};
  return mc;
}

/// Body of a tables document written by hand: envelope fields, then the model.
Bytes tables_doc_bytes(std::string_view kind, std::uint32_t format, std::uint32_t schema, const TableModel& m) {
  // Writes kind, format and schema exactly as given, with no checks, so tests can put envelope
  // values the public encoder would not; the model record follows and the tables magic goes in
  // front.
  Encoder e;
  e.string(kind);
  e.varint(format);
  e.varint(schema);
  write_table_model(e, m);
  return *with_magic(kTablesMagic, std::move(e).bytes());
}

// Maps success to "ok" and failure to the error's message so both compare as one string.
std::string message_of(const Status& s) { return s.ok() ? "ok" : s.error().message(); }

template <class T>
std::string message_of(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().message();
}

// The case table fixes the order of envelope checks: kind first (a wrong kind with format 2 still
// reports the kind), then format exactly 1, then the schema upper bound 7, then the lowest schema
// the contents require, 7 for the hand model.
TEST(TablesDoc, EnvelopeChecksInOrder) {
  const TableModel m = hand_model();
  struct Case {
    std::string kind;
    std::uint32_t format;
    std::uint32_t schema;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"norva-tables", 1, 7, "ok"},
      {"norva-table", 1, 7, "not a tables-only envelope: kind \"norva-table\" != \"norva-tables\""},
      {"norva-table", 2, 7, "not a tables-only envelope: kind \"norva-table\" != \"norva-tables\""},
      {"norva-tables", 0, 7, "unsupported tables format_version 0 (this build supports exactly 1)"},
      {"norva-tables", 1, 8,
       "unsupported tables schema_version 8 (this build supports 2..=7); pin the norva version that produced this "
       "artifact, or re-export it (refit or re-save) under this build"},
      {"norva-tables", 1, 6,
       "tables schema_version 6 is below the 7 its contents require (a tree deeper than the legacy cap needs "
       "schema_version 7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.format) + " " + std::to_string(c.schema));
    EXPECT_EQ(message_of(decode_tables(tables_doc_bytes(c.kind, c.format, c.schema, m))), c.want);
  }
  // The model's own version is checked by its validation.
  TableModel old = m;
  // The envelope says 7 while the model record says 6; the envelope passes and the model's
  // validation refuses with its own range.
  old.schema_version = 6;
  EXPECT_EQ(message_of(decode_tables(tables_doc_bytes("norva-tables", 1, 7, old))),
            "tables model schema_version 6 outside 7..=7");

  // make picks schema 7 for two hand models, while an empty class list gets 2, checked below.
  MultiClassTablesDoc mdoc = MultiClassTablesDoc::make(two_classes());
  EXPECT_EQ(mdoc.schema_version, 7u);
  EXPECT_EQ(message_of(validate_multiclass_tables_doc(mdoc)), "ok");
  mdoc.format_version = 0;
  EXPECT_EQ(message_of(validate_multiclass_tables_doc(mdoc)),
            "unsupported multiclass-tables format_version 0 (this build supports 1)");
  // Format is still 0 here, yet the kind message wins, so this validator also checks kind before
  // format.
  mdoc.kind = "norva-tables";
  EXPECT_EQ(message_of(validate_multiclass_tables_doc(mdoc)),
            "not a multiclass-tables envelope: kind \"norva-tables\" != \"norva-multiclass-tables\"");
  EXPECT_EQ(MultiClassTablesDoc::make(MultiClassTableModel{}).schema_version, 2u);
  EXPECT_EQ(TablesDoc::make(m).kind, "norva-tables");
}

TEST(TablesDoc, MagicMixUpsBetweenTheFourKinds) {
  // One document of each of the four kinds; the two multiclass magics are checked by their first
  // four bytes so each case below is known to start with the intended magic.
  const Bytes model_doc = *encode_model(fixture::model_with_tree({0, 1}, {0, 1}));
  engine::MultiClassModel mc_model;
  mc_model.classes = {fixture::model_with_tree({0}, {0}), fixture::model_with_tree({0}, {0})};
  mc_model.class_labels = {"a", "b"};
  mc_model.schema_version = 2;
  const Bytes multiclass_doc = *encode_multiclass(mc_model);
  const Bytes tables_doc = *encode_tables(hand_model());
  const Bytes mc_tables_doc = *encode_multiclass_tables(two_classes());
  ASSERT_EQ(std::string(multiclass_doc.begin(), multiclass_doc.begin() + 4), "NVMC");
  ASSERT_EQ(std::string(mc_tables_doc.begin(), mc_tables_doc.begin() + 4), "NVMT");

  const std::string not_tables = "not a norva tables-only model (missing magic prefix)";
  const std::string not_mc_tables = "not a norva multiclass-tables model (missing magic prefix)";
  const std::string not_mc = "not a norva multiclass model (missing magic prefix)";
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string want;
  };
  // Each decoder refuses every other kind's magic, and an input of three bytes, too short for a
  // magic, with the same missing-magic text.
  const std::vector<Case> cases = {
      {"tables <- model", [&] { return message_of(decode_tables(model_doc)); }, not_tables},
      {"tables <- multiclass", [&] { return message_of(decode_tables(multiclass_doc)); }, not_tables},
      {"tables <- multiclass tables", [&] { return message_of(decode_tables(mc_tables_doc)); }, not_tables},
      {"tables <- three bytes", [&] { return message_of(decode_tables(hex("4E 56 54"))); }, not_tables},
      {"multiclass tables <- model", [&] { return message_of(decode_multiclass_tables(model_doc)); }, not_mc_tables},
      {"multiclass tables <- multiclass", [&] { return message_of(decode_multiclass_tables(multiclass_doc)); },
       not_mc_tables},
      {"multiclass tables <- tables", [&] { return message_of(decode_multiclass_tables(tables_doc)); },
       not_mc_tables},
      {"multiclass <- tables", [&] { return message_of(decode_multiclass(tables_doc)); }, not_mc},
      {"multiclass <- multiclass tables", [&] { return message_of(decode_multiclass(mc_tables_doc)); }, not_mc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.want);
  }
  // The magic-less document refuses the others when it reads them as its own body.
  EXPECT_FALSE(decode_doc(tables_doc).ok());
  EXPECT_FALSE(decode_doc(mc_tables_doc).ok());
}

TEST(TablesDoc, TrailingBytesAndConsumedCount) {
  Bytes doc = *encode_tables(hand_model());
  // body is the document without its four-byte magic.
  const std::size_t body = doc.size() - 4;
  doc.push_back(0);
  // With one extra zero byte the record still decodes to body bytes, and the whole-body check
  // reports body against body + 1.
  EXPECT_EQ(message_of(decode_tables(doc)),
            "trailing bytes after TablesDoc: decoded " + std::to_string(body) + ", body " + std::to_string(body + 1));
  // The reader alone stops at the envelope's end.
  Decoder d(std::span<const std::uint8_t>(doc).subspan(4), Decoder::kUnlimited);
  ASSERT_TRUE(read_tables_doc(d).ok());
  // The reader reports body bytes consumed and leaves the extra byte unread, so the trailing-byte
  // refusal comes from decode_tables.
  EXPECT_EQ(d.consumed(), body);

  Bytes mc = *encode_multiclass_tables(two_classes());
  mc.push_back(7);
  // mc.size() already counts the extra byte, so decoded is size - 5 (magic and extra) and body is
  // size - 4.
  EXPECT_EQ(message_of(decode_multiclass_tables(mc)),
            "trailing bytes after MultiClassTablesDoc: decoded " + std::to_string(mc.size() - 5) + ", body " +
                std::to_string(mc.size() - 4));
}

// Cuts each document at every length short of its full size; both decoders are first shown to
// accept the whole document.
TEST(TablesDoc, EveryProperPrefixFailsCleanly) {
  const Bytes tables = *encode_tables(hand_model());
  const Bytes multiclass = *encode_multiclass_tables(two_classes());
  struct Kind {
    std::string name;
    const Bytes* doc;
    std::function<std::string(std::span<const std::uint8_t>)> decode;
    std::string magic_message;
  };
  const std::vector<Kind> kinds = {
      {"tables", &tables, [](auto b) { return message_of(decode_tables(b)); },
       "not a norva tables-only model (missing magic prefix)"},
      {"multiclass tables", &multiclass, [](auto b) { return message_of(decode_multiclass_tables(b)); },
       "not a norva multiclass-tables model (missing magic prefix)"},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(k.decode(*k.doc), "ok");
    for (std::size_t n = 0; n < k.doc->size(); ++n) {
      const std::string got = k.decode(std::span<const std::uint8_t>(k.doc->data(), n));
      // Lengths 0 to 3 cannot hold the magic and get the magic text; from 4 on every cut must
      // surface as UnexpectedEnd, never as another error from a partial record.
      if (n < 4) {
        ASSERT_EQ(got, k.magic_message) << n;
      } else {
        // rfind at position 0 is a starts-with test, since the missing count varies with the cut.
        ASSERT_EQ(got.rfind("UnexpectedEnd { missing: ", 0), 0u) << n << ": " << got;
      }
    }
  }
}

TEST(TablesDoc, HugeClaimedShapesAreRefusedWithoutDenseWork) {
  TableModel m = hand_model();
  // Values of table 1 become a sparse tensor over 2^60 cells with three entries.
  m.bank.tables[1].values = explain::Tensor::from_parts({1u << 20, 1u << 20, 1u << 20},
                                                        explain::Tensor::Sparse{{0, 1.0}, {5, 2.0}, {7, 3.0}});
  // The refusal compares the claimed shape with the two axes of three cells each, and the message
  // prints the full extents.
  EXPECT_EQ(message_of(decode_tables(tables_doc_bytes("norva-tables", 1, 7, m))),
            "table 1 FeatureSet([FeatureId(0), FeatureId(1)]) values tensor shape [1048576, 1048576, 1048576] != "
            "axes cells [3, 3]");
  // A joint axis may claim any cell count: 3 × 2^30 cells pass the tensor
  // checks on their stored entries alone and meet the bank's grid after.
  TableModel wide = hand_model();
  explain::EffectTable& t = wide.bank.tables[2];
  t.axes[1].cells = 1u << 30;
  // Entries at 0, 9 and 3 × 2^29 = 1,610,612,736 all fall below 3 × 2^30 = 3,221,225,472 cells,
  // and the support is an empty sparse tensor of the same shape.
  t.values = explain::Tensor::from_parts({3, 1u << 30}, explain::Tensor::Sparse{{0, 1.0}, {9, 2.0}, {3u << 29, 4.0}});
  t.support = explain::Tensor::from_parts({3, 1u << 30}, explain::Tensor::Sparse{});
  // The refusal comes from raw feature 2's grid of 4 cells against the axis's 1,073,741,824.
  EXPECT_EQ(message_of(decode_tables(tables_doc_bytes("norva-tables", 1, 7, wide))),
            "table 2 FeatureSet([FeatureId(1), FeatureId(2)]) axis 1 disagrees with the bank's merged "
            "grid of raw feature 2: 1073741824 merged cells, grid has 4");

  // A factored axis claiming 2^32 - 1 cells with masks of three flags.
  TableModel boxes = hand_model();
  // Only a refusal is required here, not its wording.
  boxes.bank.factored[0].axes[0].cells = 0xFFFFFFFFu;
  EXPECT_NE(message_of(decode_tables(tables_doc_bytes("norva-tables", 1, 7, boxes))), "ok");

  // 2^40 classes in a short body.
  Encoder e;
  e.string(kMultiClassTablesKind);
  e.varint(1);
  e.varint(7);
  e.count(std::uint64_t{1} << 40);
  const Bytes forged = *with_magic(kMultiClassTablesMagic, std::move(e).bytes());
  EXPECT_EQ(message_of(decode_multiclass_tables(forged)), "UnexpectedEnd { missing: 8 }");
}

// Records that read cleanly and agree with one another except for the one
// relation that only the model's validation judges: both readers refuse the
// document with the validation's own kind and text, never as an internal fault.
TEST(TablesDoc, HostileRecordsGetTheValidationKindFromBothReaders) {
  // Message prefix for the joint-axis-cells case.
  const std::string f0 = "factored 0 FeatureSet([FeatureId(0), FeatureId(1), FeatureId(2)])";
  // The hand model's factored effect cut down to its first `order` axes,
  // weights, corners and masks: consistent apart from its order.
  auto factored_of_order = [](std::size_t order) {
    // Cuts the feature set, axes, weights and box 0's masks to the first order entries and box 0's
    // corners to 2^order, e.g. 4 corners for order 2; other boxes are left as they are.
    return [order](TableModel& m) {
      explain::FactoredEffect& f = m.bank.factored[0];
      std::vector<FeatureId> ids(f.u.ids().begin(), f.u.ids().begin() + static_cast<std::ptrdiff_t>(order));
      f.u = explain::FeatureSet(std::span<const FeatureId>(ids));
      f.axes.resize(order);
      f.per_axis_w.resize(order);
      f.boxes[0].p.resize(std::size_t{1} << order);
      f.boxes[0].low.resize(order);
    };
  };
  struct Case {
    std::string name;
    std::function<void(TableModel&)> mutate;
    ErrorKind kind;
    std::string message;
  };
  // Each case breaks one relation of an otherwise valid hand model; only the mask case is
  // ShapeMismatch, the rest are InvalidInput.
  const std::vector<Case> cases = {
      {"factored order 2", factored_of_order(2), ErrorKind::InvalidInput,
       "a factored effect needs an order in 3..=8, got 2"},
      {"factored order 0", factored_of_order(0), ErrorKind::InvalidInput,
       "a factored effect needs an order in 3..=8, got 0"},
      {"factored weights", [](TableModel& m) { m.bank.factored[0].per_axis_w[2].assign(4, 0.0); },
       ErrorKind::InvalidInput,
       "factored effect FeatureSet([FeatureId(0), FeatureId(1), FeatureId(2)]) axis 2: invalid reference weights"},
      {"factored mask", [](TableModel& m) { m.bank.factored[0].boxes[0].low[2].pop_back(); }, ErrorKind::ShapeMismatch,
       "factored effect [FeatureId(0), FeatureId(1), FeatureId(2)] box 0 axis 2: mask of 3 for 4 merged cells"},
      {"joint axis cells", [](TableModel& m) { m.bank.factored[0].axes[2].cells = 0; }, ErrorKind::InvalidInput,
       f0 + " axis 2 joint cell count must be > 0"},
      {"joint axis borders", [](TableModel& m) { m.bank.tables[2].axes[1].borders = {0.5f}; },
       ErrorKind::InvalidInput,
       "table 2 FeatureSet([FeatureId(1), FeatureId(2)]) axis 1 is P1 multi-channel but has 1 non-empty border(s)"},
      {"unsorted sparse entries",
       [](TableModel& m) {
         // Entries at 2 then 1: the sparse lookup of cell 1 finds 0 while the materialized value
         // is 2, and the validation reports that disagreement.
         m.bank.tables[0].values = explain::Tensor::from_parts({3}, explain::Tensor::Sparse{{2, 1.0}, {1, 2.0}});
       },
       ErrorKind::InvalidInput,
       "table 0 FeatureSet([FeatureId(0)]) values cell 1 sparse lookup (0) disagrees with materialized value (2); "
       "corrupt or unsorted sparse entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableModel m = hand_model();
    c.mutate(m);
    // The same model goes into a JSON document with the same kind, format 1 and schema 7 as the
    // binary one, so both readers face matching input.
    const std::string json = json::write_document(kTablesKind, 1, 7, [&](JsonWriter& w) { json::write_table_model(w, m); });
    // Both results must fail with the same kind and message text, so neither reader may refuse
    // earlier with wording of its own.
    for (const auto& decoded : {decode_tables(tables_doc_bytes(kTablesKind, 1, 7, m)), decode_tables_json(json)}) {
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().kind(), c.kind);
      EXPECT_EQ(decoded.error().message(), c.message);
    }
  }
}

TEST(TablesDoc, WritersValidateFirstAndLeaveTheModel) {
  TableModel bad = hand_model();
  // An infinite f0 is refused by encode_tables, and a single class by encode_multiclass_tables,
  // each with the validation's text.
  bad.bank.f0 = std::numeric_limits<double>::infinity();
  EXPECT_EQ(message_of(encode_tables(bad)), "tables model bank.f0 must be finite, got inf");
  MultiClassTableModel one;
  one.classes = {hand_model()};
  one.class_labels = {"only"};
  EXPECT_EQ(message_of(encode_multiclass_tables(one)), "multiclass tables model must have >= 2 classes, got 1");

  TableModel measured = hand_model();
  // joint_total is set on the model; encoding leaves it in place, yet the decoded model has no
  // value for it, so the document does not carry this field.
  measured.bank.joint_total = 3.5;
  const Bytes bytes = *encode_tables(measured);
  EXPECT_EQ(measured.bank.joint_total, 3.5);
  EXPECT_FALSE(decode_tables(bytes)->bank.joint_total.has_value());
}

// ---- randomised round trip ---------------------------------------------------

TEST(TablesDoc, RandomisedRoundTripIsBitExact) {
  // Forty seeds cover every remainder the fixture draws on (mod 2, 3, 4 and 5), so each
  // reference-measure tag, each link value and both mode branches appear.
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    const TableModel m = generated(seed);
    ASSERT_TRUE(m.validate().ok()) << m.validate().error().message();
    const Result<Bytes> bytes = encode_tables(m);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    const Result<TableModel> back = decode_tables(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->bank.tables, m.bank.tables);
    EXPECT_EQ(back->bank.factored, m.bank.factored);
    EXPECT_EQ(back->bank.w, m.bank.w);
    EXPECT_EQ(back->link, m.link);
    EXPECT_EQ(back->mode.reason, m.mode.reason);
    // Floats are copied by their bits, so equal bytes mean bitwise-equal numbers.
    EXPECT_EQ(to_hex(*encode_tables(*back)), to_hex(*bytes));

    MultiClassTableModel mc;
    // k runs from 2 to 4 classes, e.g. seed 7 gives 2 + 1 = 3.
    const std::size_t k = 2 + seed % 3;
    for (std::size_t c = 0; c < k; ++c) {
      TableModel cls = m;
      // Class c shifts f0 by c and scales the first table's variance by c + 1, so class 0 equals m
      // and the others differ.
      cls.bank.f0 += static_cast<double>(c);
      if (!cls.bank.tables.empty()) cls.bank.tables[0].variance *= static_cast<double>(c + 1);
      mc.classes.push_back(std::move(cls));
      mc.class_labels.push_back("class " + std::to_string(c));
    }
    const Result<Bytes> mc_bytes = encode_multiclass_tables(mc);
    ASSERT_TRUE(mc_bytes.ok()) << mc_bytes.error().message();
    const Result<MultiClassTableModel> mc_back = decode_multiclass_tables(*mc_bytes);
    ASSERT_TRUE(mc_back.ok()) << mc_back.error().message();
    EXPECT_EQ(mc_back->class_labels, mc.class_labels);
    // Re-encoding the decoded classes must give the same bytes, covering every class's floats bit
    // for bit.
    EXPECT_EQ(to_hex(*encode_multiclass_tables(*mc_back)), to_hex(*mc_bytes));
  }
}

// The same body read under its own computed limit, under 2^40 and with no limit must give one
// model, checked by re-writing each and comparing bytes with the first.
TEST(TablesDoc, SameRecordUnderEveryLimit) {
  const Bytes doc = *encode_tables(generated(6));
  const std::span<const std::uint8_t> body = std::span<const std::uint8_t>(doc).subspan(4);
  Encoder first;
  for (const std::uint64_t limit : {decode_limit(body.size()), std::uint64_t{1} << 40, Decoder::kUnlimited}) {
    Decoder d(body, limit);
    Decoded<TablesDoc> read = read_tables_doc(d);
    ASSERT_TRUE(read.ok()) << read.error().render();
    Encoder e;
    write_table_model(e, read->model);
    // first stays empty until the first pass moves its encoder in; later passes compare against
    // it.
    if (first.bytes().empty()) {
      first = std::move(e);
    } else {
      EXPECT_EQ(e.bytes(), first.bytes());
    }
  }
}

}  // namespace
}  // namespace norva::serialize
