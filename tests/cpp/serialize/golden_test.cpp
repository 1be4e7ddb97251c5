// Golden byte vectors, both ways: each value writes exactly its bytes, and
// the bytes read back (consuming all of them, with the stated charge) into a
// value that writes the same bytes again.

#include <gtest/gtest.h>

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/serialize/binary_codec.hpp"
#include "core/serialize/decoder.hpp"
#include "core/serialize/encoder.hpp"
#include "core/serialize/record_read.hpp"
#include "core/serialize/record_write.hpp"
#include "tests/cpp/serialize/bytes_fixture.hpp"
#include "tests/cpp/serialize/serialize_fixture.hpp"

namespace norva::serialize {
namespace {

using fixture::cat;
using fixture::hex;
using fixture::to_hex;
using Bytes = std::vector<std::uint8_t>;

// One golden vector: its expected bytes, a closure that writes the value, and a closure that reads
// given bytes and checks them.
struct Golden {
  std::string name;
  Bytes bytes;
  std::function<Bytes()> write;
  std::function<void(const Bytes&)> check_read;
};

// Both closures capture the value and the functions by copy, so each table entry outlives the
// locals that built it. A read must succeed, consume every byte, match the charge when one is
// given, and write back the same bytes; values that have equality are also compared directly.
template <class V, class Write, class Read>
Golden golden(std::string name, Bytes bytes, V value, Write write, Read read,
              std::optional<std::uint64_t> charge = std::nullopt) {
  Golden g;
  g.name = std::move(name);
  g.bytes = std::move(bytes);
  g.write = [=] {
    Encoder e;
    write(e, value);
    return std::move(e).bytes();
  };
  g.check_read = [=](const Bytes& b) {
    Decoder d(b, Decoder::kUnlimited);
    auto r = read(d);
    // This ASSERT returns from the lambda only, skipping the later checks that would dereference a
    // failed result.
    ASSERT_TRUE(r.ok()) << r.error().render();
    EXPECT_EQ(d.consumed(), b.size());
    if (charge) {
      EXPECT_EQ(d.charged(), *charge);
    }
    Encoder again;
    write(again, *r);
    // Bytes are compared as hex text so a mismatch prints a readable dump.
    EXPECT_EQ(to_hex(again.bytes()), to_hex(b));
    // Grids have no equality of their own; the re-written bytes compare them.
    if constexpr (std::equality_comparable<V> && !std::is_same_v<V, std::vector<data::BorderGrid>>) {
      EXPECT_TRUE(*r == value);
    }
  };
  return g;
}

// Writers and readers of single values.
auto w_count = [](Encoder& e, std::uint64_t v) { e.count(v); };
auto r_count = [](Decoder& d) { return d.read_count(); };
// The u16 is written as a varint, so 255, being above 250, takes the three-byte form FB FF 00
// rather than one byte.
auto w_u16 = [](Encoder& e, std::uint16_t v) { e.varint(v); };
auto r_u16 = [](Decoder& d) { return d.read_u16(); };
auto w_string = [](Encoder& e, const std::string& s) { e.string(s); };
auto r_string = [](Decoder& d) { return d.read_string(); };
// The payload is written only when the tag says present; the reader likewise reads nothing after
// an absent tag.
auto w_opt_f32 = [](Encoder& e, std::optional<float> v) {
  e.option_tag(v.has_value());
  if (v) e.f32(*v);
};
auto r_opt_f32 = [](Decoder& d) -> Decoded<std::optional<float>> {
  NR_ASSIGN_OR_RETURN(const bool present, d.read_option_tag());
  if (!present) return std::optional<float>{};
  NR_ASSIGN_OR_RETURN(const float v, d.read_f32());
  return std::optional<float>{v};
};
// A list is its count followed by each element as a varint, so an empty list is the single byte
// 00.
auto w_u32_list = [](Encoder& e, const std::vector<std::uint32_t>& v) {
  e.count(v.size());
  for (auto x : v) e.varint(x);
};
auto r_u32_list = [](Decoder& d) { return d.read_list<std::uint32_t>([](Decoder& x) { return x.read_u32(); }); };
auto w_bool = [](Encoder& e, bool v) { e.boolean(v); };
auto r_bool = [](Decoder& d) { return d.read_bool(); };
auto w_f64 = [](Encoder& e, double v) { e.f64(v); };
auto r_f64 = [](Decoder& d) { return d.read_f64(); };

// A weighted tree is its f32 weight followed by the tree record.
auto w_pair = [](Encoder& e, const engine::WeightedTree& wt) {
  e.f32(wt.weight);
  write_oblivious_tree(e, wt.tree);
};
auto r_pair = [](Decoder& d) -> Decoded<engine::WeightedTree> {
  engine::WeightedTree wt;
  NR_ASSIGN_OR_RETURN(wt.weight, d.read_f32());
  NR_ASSIGN_OR_RETURN(wt.tree, read_oblivious_tree(d));
  return wt;
};
auto w_grids = [](Encoder& e, const std::vector<data::BorderGrid>& g) { write_border_grids(e, g); };
auto w_prov = [](Encoder& e, const std::vector<AxisProvenance>& p) { write_axis_provenance(e, p); };
auto w_kind = [](Encoder& e, const AxisKind& k) { write_axis_kind(e, k); };
auto w_mode = [](Encoder& e, const engine::ExactnessMode& m) { write_exactness_mode(e, m); };
auto w_tag = [](Encoder& e, const loss::ObjectiveTag& t) { write_objective_tag(e, t); };
auto w_schema = [](Encoder& e, const engine::ModelSchema& s) { write_model_schema(e, s); };
auto w_bank = [](Encoder& e, const std::optional<engine::CorrectionBank>& b) { write_correction_bank(e, b); };
auto w_model = [](Encoder& e, const engine::Model& m) { write_model(e, m); };

// One split on axis 0 with bin_le 3 and missing values going left, and eight leaves even though
// the depth is 1. The golden bytes show the eight leaves as 32 raw f32 bytes with no count: 4
// weight + 4 split + 32 leaves + 1 depth = 41 bytes.
engine::WeightedTree depth1_pair() {
  engine::WeightedTree wt;
  wt.weight = 0.5f;
  wt.tree.splits = {engine::Split{0, 3, true}};
  wt.tree.leaves = {1.0f, -1.0f, 0, 0, 0, 0, 0, 0};
  wt.tree.depth = 1;
  return wt;
}

// A KFold encoder whose other settings are fixed, so two golden vectors differ only in the target.
cat::CatEncoder kfold_encoder(cat::CatTarget target) {
  cat::CatEncoder enc;
  enc.raw = FeatureId{3};
  enc.id = TsEncodingId{0};
  enc.base = 0.5f;
  enc.config.leakage = cat::LeakageScheme::kfold(5);
  enc.config.smooth = cat::Smooth::automatic();
  enc.config.target = target;
  enc.config.target_borders = 1;
  enc.config.one_hot_max_size = 2;
  enc.config.min_data_per_group = 0.0f;
  return enc;
}

engine::ModelSchema schema_with(cat::CatEncoder enc) {
  engine::ModelSchema s;
  s.cat_encoders.encoders.push_back(std::move(enc));
  return s;
}

// The 40-byte schema: one categorical feature x with one level a.
engine::ModelSchema worked_schema() {
  engine::ModelSchema s;
  s.feature_names = {"x"};
  s.feature_kinds = {AxisKind::categorical(TsEncodingId{2})};
  cat::CatEncoder enc;
  enc.raw = FeatureId{0};
  enc.id = TsEncodingId{2};
  enc.levels.push_back(cat::CatLevel{"a", {}, 0.5f, 1, 2.0f});
  enc.base = 0.25f;
  enc.config.leakage = cat::LeakageScheme::kfold(5);
  enc.config.smooth = cat::Smooth::automatic();
  enc.config.target = cat::CatTarget::mean();
  enc.config.target_borders = 1;
  enc.config.one_hot_max_size = 0;
  enc.config.min_data_per_group = 0.0f;
  s.cat_encoders.encoders.push_back(enc);
  s.objective = loss::ObjectiveTag{loss::Link::Log, loss::LossId::Poisson, std::nullopt};
  return s;
}

// The bytes of the worked schema before and after its encoder config: 26 bytes and 4 bytes, which
// with a 10-byte config make the 40 bytes, so later cases change only the config.
const char* const kWorkedSchemaHead = "01 01 78  01 01 02  01 00 02 01 01 61 00 00 00 00 3F 01 00 00 00 40 00 00 80 3E";
const char* const kWorkedSchemaTail = "00  01 02 00";

std::vector<Golden> golden_table() {
  std::vector<Golden> t;
  // Variable-length integers at each boundary of the form.
  const std::vector<std::pair<std::uint64_t, const char*>> varints = {
      {0, "00"},
      {250, "FA"},
      {251, "FB FB 00"},
      {300, "FB 2C 01"},
      {65535, "FB FF FF"},
      {65536, "FC 00 00 01 00"},
      {4294967295u, "FC FF FF FF FF"},
      {4294967296u, "FD 00 00 00 00 01 00 00 00"},
  };
  for (const auto& [v, text] : varints) t.push_back(golden(fmt::format("varint {}", v), hex(text), v, w_count, r_count));
  t.push_back(golden("u16 255", hex("FB FF 00"), std::uint16_t{255}, w_u16, r_u16));
  t.push_back(golden("empty string", hex("00"), std::string(), w_string, r_string));
  t.push_back(golden("abc", hex("03 61 62 63"), std::string("abc"), w_string, r_string));
  t.push_back(golden("empty list", hex("00"), std::vector<std::uint32_t>{}, w_u32_list, r_u32_list));
  t.push_back(golden("absent option", hex("00"), std::optional<float>{}, w_opt_f32, r_opt_f32));
  t.push_back(golden("present f32 1.5", hex("01 00 00 C0 3F"), std::optional<float>{1.5f}, w_opt_f32, r_opt_f32));
  t.push_back(golden("true", hex("01"), true, w_bool, r_bool));
  t.push_back(golden("f64 1.0", hex("00 00 00 00 00 00 F0 3F"), 1.0, w_f64, r_f64));

  // Trees.
  t.push_back(golden("depth-1 pair", hex("00 00 00 3F 01 00 03 01 00 00 80 3F 00 00 80 BF"
                                         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                                         "00 00 00 00 00 00 00 00 01"),
                     depth1_pair(), w_pair, r_pair, 51));
  {
    engine::WeightedTree wt;
    wt.weight = 1.0f;
    wt.tree.splits = {engine::Split{0, 5, true}};
    wt.tree.leaves.assign(8, 0.0f);
    wt.tree.depth = 1;
    t.push_back(golden("weight 1.0, bin_le 5", cat({hex("00 00 80 3F 01 00 05 01"), fixture::zeros(32), hex("01")}),
                       wt, w_pair, r_pair, 51));
  }

  // Shared fields.
  t.push_back(golden("one grid", hex("01 01 00 00 00 3F 03 00"),
                     std::vector<data::BorderGrid>{{{0.5f}, 3, 0}}, w_grids, read_border_grids, 8 + 15));
  t.push_back(golden("no grids", hex("00"), std::vector<data::BorderGrid>{}, w_grids, read_border_grids, 8));
  t.push_back(golden("categorical provenance", hex("01 05 01 02"),
                     std::vector<AxisProvenance>{{FeatureId{5}, AxisKind::categorical(TsEncodingId{2})}}, w_prov,
                     read_axis_provenance, 8 + 9));
  t.push_back(golden("numeric provenance", hex("01 05 00"),
                     std::vector<AxisProvenance>{{FeatureId{5}, AxisKind::numeric()}}, w_prov, read_axis_provenance,
                     8 + 8));
  t.push_back(golden("CategoricalTS 2", hex("01 02"), AxisKind::categorical(TsEncodingId{2}), w_kind, read_axis_kind));
  t.push_back(
      golden("CategoricalTS 255", hex("01 FF"), AxisKind::categorical(TsEncodingId{255}), w_kind, read_axis_kind));
  t.push_back(golden("Missing", hex("02"), AxisKind::missing(), w_kind, read_axis_kind));
  // Exact has no payload, while Approximate writes its reason as a length-prefixed string even
  // when that string is empty.
  t.push_back(golden("Exact", hex("00"), engine::ExactnessMode::exact(), w_mode, read_exactness_mode, 4));
  t.push_back(golden("Approximate abc", hex("01 03 61 62 63"), engine::ExactnessMode::approximate("abc"), w_mode,
                     read_exactness_mode, 12 + 3));
  t.push_back(golden("Approximate empty", hex("01 00"), engine::ExactnessMode::approximate(""), w_mode,
                     read_exactness_mode));
  t.push_back(golden("Log Poisson", hex("01 02 00"), loss::ObjectiveTag{loss::Link::Log, loss::LossId::Poisson, {}},
                     w_tag, read_objective_tag, 9));
  t.push_back(golden("Log Tweedie 1.5", hex("01 04 01 00 00 C0 3F"),
                     loss::ObjectiveTag{loss::Link::Log, loss::LossId::Tweedie, 1.5f}, w_tag, read_objective_tag, 13));
  // A power is kept and read back even when the loss is not Tweedie, so the codec writes the field
  // whatever the loss.
  t.push_back(golden("power without Tweedie", hex("00 00 01 00 00 C0 3F"),
                     loss::ObjectiveTag{loss::Link::Identity, loss::LossId::SquaredError, 1.5f}, w_tag,
                     read_objective_tag));

  // Schemas.
  t.push_back(golden("minimal schema", hex("00 00 00 00 00 00 00"), engine::ModelSchema{}, w_schema,
                     read_model_schema, 34));
  t.push_back(golden("KFold encoder", hex("00 00 01  03 00 00 00 00 00 3F 01 05 01 00 01 02 00 00 00 00  00 00 00 00"),
                     schema_with(kfold_encoder(cat::CatTarget::mean())), w_schema, read_model_schema));
  // This vector differs from the one above only where the target is written: 300 appears in its
  // varint form FB 2C 01 from the varint table.
  t.push_back(golden("ClassFreq 300",
                     hex("00 00 01  03 00 00 00 00 00 3F 01 05 01 03 FB 2C 01 01 02 00 00 00 00  00 00 00 00"),
                     schema_with(kfold_encoder(cat::CatTarget::class_freq(300))), w_schema, read_model_schema));
  t.push_back(golden("worked schema",
                     hex(std::string(kWorkedSchemaHead) + " 01 05 01 00 01 00 00 00 00 00 " + kWorkedSchemaTail),
                     worked_schema(), w_schema, read_model_schema));
  {
    engine::ModelSchema s = worked_schema();
    cat::TsConfig& c = s.cat_encoders.encoders[0].config;
    c.leakage = cat::LeakageScheme::ordered(3);
    c.smooth = cat::Smooth::fixed(10.0f);
    c.target = cat::CatTarget::class_freq(2);
    c.target_borders = 10;
    c.one_hot_max_size = 0;
    c.min_data_per_group = 1.0f;
    const Bytes b =
        hex(std::string(kWorkedSchemaHead) + " 00 03 00 00 00 20 41 03 02 0A 00 00 00 80 3F " + kWorkedSchemaTail);
    // 26 head bytes, a 15-byte config and 4 tail bytes give 45.
    EXPECT_EQ(b.size(), 45u);
    t.push_back(golden("worked schema, other options", b, s, w_schema, read_model_schema));
  }
  {
    // A present but empty label list differs from an absent one: the minimal schema is seven zero
    // bytes, and this one is eight, with a present tag followed by a zero count.
    engine::ModelSchema s;
    s.class_labels = std::vector<std::string>{};
    t.push_back(golden("present empty class labels", hex("00 00 00 01 00 00 00 00"), s, w_schema, read_model_schema));
  }

  // Correction banks.
  t.push_back(golden("absent bank", hex("00"), std::optional<engine::CorrectionBank>{}, w_bank, read_correction_bank, 1));
  t.push_back(golden("empty bank", hex("01 00"), std::optional<engine::CorrectionBank>{engine::CorrectionBank{}},
                     w_bank, read_correction_bank, 9));
  {
    engine::CorrectionBank bank;
    // One table over axis 3 with shape 2, a bin map of 0, 0, 1 and two f64 values; the vector
    // shows those values as eight little-endian bytes each.
    bank.tables.push_back(engine::CorrectionTable{{3}, {2}, {{0, 0, 1}}, {0.5, -0.5}});
    t.push_back(golden("one correction table",
                       hex("01 01 01 03 01 02 01 03 00 00 01 02 00 00 00 00 00 00 E0 3F 00 00 00 00 00 00 E0 BF"),
                       std::optional<engine::CorrectionBank>{bank}, w_bank, read_correction_bank,
                       1 + 8 + 32 + 4 + 4 + 8 + 3 * 4 + 2 * 8));
  }

  // Models.
  t.push_back(golden("minimal model", hex("00 00 00 00  00 00 00 00 00  00 00 00 00 00 00 00  02  00"),
                     fixture::minimal_model(), w_model, read_model, 75));
  return t;
}

// Every vector is checked both ways: writing the value gives its bytes, and reading the bytes
// gives a value that writes them again.
TEST(Golden, EveryVectorWritesAndReadsBack) {
  for (const Golden& g : golden_table()) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(to_hex(g.write()), to_hex(g.bytes));
    g.check_read(g.bytes);
  }
}

// The single-model document is the bytes 01 02 before the model record, which decode as format 1
// and schema 2. The multiclass kind string is 16 characters, hence its length byte 10; after the
// two model records come the labels: a count of 2, then "a" and "b" each with its length.
TEST(Golden, MinimalModelDocuments) {
  const Bytes model = hex("00 00 00 00  00 00 00 00 00  00 00 00 00 00 00 00  02  00");
  const Bytes single = cat({hex("01 02"), model});
  EXPECT_EQ(to_hex(*encode_model(fixture::minimal_model())), to_hex(single));
  const Result<ModelDoc> doc = decode_doc(single);
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  EXPECT_EQ(doc->format_version, 1u);
  EXPECT_EQ(doc->schema_version, 2u);

  engine::MultiClassModel mc;
  mc.classes = {fixture::minimal_model(), fixture::minimal_model()};
  mc.class_labels = {"a", "b"};
  const Bytes multi = cat({hex("4E 56 4D 43  10"), Bytes{'n', 'o', 'r', 'v', 'a', '-', 'm', 'u', 'l', 't', 'i', 'c',
                                                         'l', 'a', 's', 's'},
                           hex("01 02  02"), model, model, hex("02 01 61 01 62  02")});
  EXPECT_EQ(to_hex(*encode_multiclass(mc)), to_hex(multi));
  // Decoding and encoding again must give the same bytes, so nothing is lost in the read.
  const Result<engine::MultiClassModel> back = decode_multiclass(multi);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back->class_labels, mc.class_labels);
  EXPECT_EQ(to_hex(*encode_multiclass(*back)), to_hex(multi));
}

}  // namespace
}  // namespace norva::serialize
