// Binary table records: the worked vectors both ways, feature sets either
// side of the inline room, and the readers' own edge cases (plain channel
// bytes, option and variant indexes, forged counts, huge claimed shapes).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/serialize/decoder.hpp"
#include "core/serialize/encoder.hpp"
#include "core/serialize/table_record_read.hpp"
#include "core/serialize/table_record_write.hpp"
#include "tests/cpp/serialize/bytes_fixture.hpp"

namespace norva::serialize {
namespace {

using explain::AxisId;
using explain::FactoredEffect;
using explain::FeatureSet;
using explain::RefMeasure;
using explain::SparseEntry;
using explain::Tensor;
using fixture::cat;
using fixture::hex;
using fixture::to_hex;

// Copies the double's eight bytes in host memory order; the worked vectors below spell doubles
// least significant byte first, so 2.0 appears as 0000000000000040 and 1.0 as 000000000000F03F.
std::vector<std::uint8_t> f64_bytes(double v) {
  std::vector<std::uint8_t> out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}

// Reads one value with no size limit and fails the test both when the reader reports an error and
// when it stops short of the last byte, so a reader that leaves input unread cannot pass a vector.
template <class T, class Read>
T read_all(const std::vector<std::uint8_t>& bytes, Read read) {
  Decoder d(bytes, Decoder::kUnlimited);
  Decoded<T> v = read(d);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().render());
  EXPECT_EQ(d.consumed(), bytes.size());
  return std::move(v).value();
}

// Gives the rendered error, or the text "no fault" when the read succeeds, so a case that decodes
// by mistake fails as a string mismatch; unlike read_all it does not check how many bytes were
// consumed.
template <class T, class Read>
std::string read_fault(const std::vector<std::uint8_t>& bytes, Read read) {
  Decoder d(bytes, Decoder::kUnlimited);
  Decoded<T> v = read(d);
  if (v.ok()) return "no fault";
  return v.error().render();
}

template <class Write>
std::vector<std::uint8_t> written(Write write) {
  Encoder e;
  write(e);
  return std::move(e).bytes();
}

// Raw feature 2, one border at 0.5 and three cells with both optional lists absent; in the first
// vector this is 02, 01, 0000003F (0.5f), 03, then 00 00 for the two missing options.
AxisId small_axis() {
  AxisId a;
  a.raw = 2;
  a.borders = {0.5f};
  a.cells = 3;
  return a;
}

// ---- worked vectors ----------------------------------------------------------

struct Golden {
  std::string name;
  std::vector<std::uint8_t> bytes;
  // Must produce exactly bytes; the reference-measure cases leave check_read null and are checked
  // in the writing direction only.
  std::function<void(Encoder&)> write;
  /// Reads the bytes back and compares with the value the writer wrote.
  std::function<void(const std::vector<std::uint8_t>&)> check_read;
};

TEST(TableRecords, WorkedVectorsBothWays) {
  // Holds -0.0 and 1e300 so that the memcmp below tells -0.0 from 0.0, which an == comparison
  // would not.
  const std::vector<double> six = {1.0, -2.5, 0.0, 3.25, -0.0, 1e300};
  const Tensor sparse = Tensor::from_parts({3}, Tensor::Sparse{{1, 2.0}});
  const Tensor dense = Tensor::from_parts({2, 3}, six);
  FactoredEffect empty_effect;  // order 0: read as stored, refused only by validation
  // Dense tensor header: a count of 02 extents (2 and 3), variant 00 for dense, then a count of 06
  // values, each appended as eight raw bytes.
  std::vector<std::uint8_t> dense_bytes = hex("02 02 03 00 06");
  for (const double v : six) dense_bytes = cat({dense_bytes, f64_bytes(v)});

  // The sparse vector is one extent of 03, variant 01, then one entry at index 01 holding 2.0; the
  // empty effect is a list count of one, four empty counts and an eight-byte zero variance, 1 + 4
  // + 8 = 13 bytes; reference measures are a tag 00 to 03, with a float after tags 00 and 03.
  const std::vector<Golden> cases = {
      {"small axis (a list of one)", hex("01  02 01 0000003F 03 00 00"),
       [](Encoder& e) { write_axis_ids(e, std::vector<AxisId>{small_axis()}); },
       [](const auto& b) {
         const auto axes = read_all<std::vector<AxisId>>(b, read_axis_ids);
         ASSERT_EQ(axes.size(), 1u);
         EXPECT_EQ(axes[0], small_axis());
       }},
      {"sparse tensor", hex("01 03 01 01 01 0000000000000040"), [&](Encoder& e) { write_tensor(e, sparse); },
       [&](const auto& b) { EXPECT_EQ(read_all<Tensor>(b, read_tensor), sparse); }},
      {"dense (2, 3) tensor", dense_bytes, [&](Encoder& e) { write_tensor(e, dense); },
       [&](const auto& b) {
         const Tensor t = read_all<Tensor>(b, read_tensor);
         ASSERT_TRUE(t.is_dense());
         EXPECT_EQ(std::vector<std::uint32_t>(t.extents().begin(), t.extents().end()),
                   (std::vector<std::uint32_t>{2, 3}));
         EXPECT_EQ(std::memcmp(t.dense()->data(), six.data(), 6 * sizeof(double)), 0);
         EXPECT_EQ(*t.at(std::vector<std::size_t>{1, 0}), 3.25);  // flat index 3
       }},
      {"empty factored effect (13 bytes)", hex("01 00 00 00 00 0000000000000000"),
       [&](Encoder& e) { write_factored_effects(e, std::vector<FactoredEffect>{empty_effect}); },
       [&](const auto& b) {
         const auto effects = read_all<std::vector<FactoredEffect>>(b, read_factored_effects);
         ASSERT_EQ(effects.size(), 1u);
         EXPECT_EQ(effects[0], empty_effect);
       }},
      {"no factored effects", hex("00"), [](Encoder& e) { write_factored_effects(e, {}); },
       [](const auto& b) { EXPECT_TRUE(read_all<std::vector<FactoredEffect>>(b, read_factored_effects).empty()); }},
      {"ProductMarginals 1.0", hex("00 0000803F"),
       [](Encoder& e) { write_ref_measure(e, RefMeasure::product_marginals(1.0f)); }, nullptr},
      {"Uniform", hex("01"), [](Encoder& e) { write_ref_measure(e, RefMeasure::uniform()); }, nullptr},
      {"Joint", hex("02"), [](Encoder& e) { write_ref_measure(e, RefMeasure::joint()); }, nullptr},
      {"ExposureMarginals 0.5", hex("03 0000003F"),
       [](Encoder& e) { write_ref_measure(e, RefMeasure::exposure_marginals(0.5f)); }, nullptr},
  };
  // Bytes are compared as hex strings so a mismatch prints both sides readably; the read check
  // runs on the expected bytes, not on the written ones.
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(written(c.write)), to_hex(c.bytes));
    if (c.check_read) c.check_read(c.bytes);
  }
  // The sparse tensor still gives a dense view, with its one stored entry at cell 1.
  EXPECT_EQ(sparse.dense_values()->at(1), 2.0);
}

TEST(TableRecords, FeatureSetsInlineAndSpilled) {
  // Eight and nine straddle the inline room; ids step by 300, so every id after the first is too
  // large for a single byte and needs a marker form.
  for (const std::size_t n : {0u, 1u, 8u, 9u, 40u}) {
    SCOPED_TRACE(n);
    std::vector<FeatureId> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(FeatureId{static_cast<std::uint32_t>(300 * i)});
    const FeatureSet set{std::span<const FeatureId>(ids)};
    const std::vector<std::uint8_t> bytes = written([&](Encoder& e) { write_feature_set(e, set); });
    const FeatureSet back = read_all<FeatureSet>(bytes, read_feature_set);
    EXPECT_EQ(back, set);
    EXPECT_EQ(std::vector<FeatureId>(back.ids().begin(), back.ids().end()), ids);
  }
  // Stored order and repeats are kept; wide forms read as their value.
  const FeatureSet odd = read_all<FeatureSet>(hex("03 05 02 02"), read_feature_set);
  EXPECT_EQ(odd, (FeatureSet{FeatureId{5}, FeatureId{2}, FeatureId{2}}));
  // FB 0700 is 7 in a two-byte form and FC 09000000 is 9 in a four-byte form; neither is refused
  // for being longer than needed.
  EXPECT_EQ(read_all<FeatureSet>(hex("02 FB 0700 FC 09000000"), read_feature_set),
            (FeatureSet{FeatureId{7}, FeatureId{9}}));
  // FD announces an eight-byte value, which the 32-bit id reader refuses even though the value is
  // only 1.
  EXPECT_EQ((read_fault<FeatureSet>(hex("01 FD 0100000000000000"), read_feature_set)),
            "InvalidVarint { expected: U32, announced: U64 }");
}

// ---- reader edge cases ------------------------------------------------------

TEST(TableRecords, AxisOptionsAndPlainChannelBytes) {
  // Present but empty lists differ from absent ones.
  const auto axes = read_all<std::vector<AxisId>>(hex("01 04 00 02 01 00 01 00"), read_axis_ids);
  ASSERT_EQ(axes.size(), 1u);
  EXPECT_TRUE(axes[0].joint_channels.has_value() && axes[0].joint_channels->empty());
  EXPECT_TRUE(axes[0].band_of.has_value() && axes[0].band_of->empty());

  // Channel bytes 251..=255 are ids, each one byte; the next byte is the next value.
  const auto joint = read_all<std::vector<AxisId>>(hex("01 04 00 05 01 04 FB FC FD FF 00"), read_axis_ids);
  ASSERT_EQ(joint.size(), 1u);
  const std::vector<TsEncodingId> want = {TsEncodingId{251}, TsEncodingId{252}, TsEncodingId{253},
                                          TsEncodingId{255}};
  EXPECT_EQ(*joint[0].joint_channels, want);
  EXPECT_FALSE(joint[0].band_of.has_value());
  // Writing the read axis back gives the same bytes, so the writer also emits channels as plain
  // bytes.
  AxisId round = joint[0];
  EXPECT_EQ(to_hex(written([&](Encoder& e) { write_axis_ids(e, std::vector<AxisId>{round}); })),
            "01 04 00 05 01 04 FB FC FD FF 00");
}

TEST(TableRecords, ReaderFaults) {
  struct Case {
    std::string name;
    std::function<std::string()> fault;
    std::string want;
  };
  // Worked counts: three borders need 12 bytes but only 10 follow, hence missing 2; a double cut
  // after 3 of its 8 bytes lacks 5.
  const std::vector<Case> cases = {
      {"channel option tag 2", [] { return read_fault<std::vector<AxisId>>(hex("01 04 00 05 02"), read_axis_ids); },
       "UnexpectedVariant { type_name: \"Option\", allowed: 0..=1, found: 2 }"},
      {"borders count 3 with ten bytes",
       [] { return read_fault<std::vector<AxisId>>(hex("01 04 03 00000000 00000000 0000"), read_axis_ids); },
       "UnexpectedEnd { missing: 2 }"},
      {"tensor variant 2", [] { return read_fault<Tensor>(hex("01 03 02"), read_tensor); },
       "Message(\"invalid value: integer `2`, expected variant index 0 <= i < 2\")"},
      {"tensor variant marker 253", [] { return read_fault<Tensor>(hex("01 03 FD 0000000000000000"), read_tensor); },
       "InvalidVarint { expected: U32, announced: U64 }"},
      {"entry value cut after 3 bytes", [] { return read_fault<Tensor>(hex("01 03 01 01 01 000000"), read_tensor); },
       "UnexpectedEnd { missing: 5 }"},
      {"sparse count 1,000,000 with three entries",
       [] {
         // FC 40420F00 claims 1,000,000 entries but only three nine-byte entries follow, so the
         // fault is the missing index byte of the fourth entry, not a refusal of the count.
         return read_fault<Tensor>(
             cat({hex("01 03 01 FC 40420F00"), hex("00 0000000000000000 01 0000000000000000 02 0000000000000000")}),
             read_tensor);
       },
       "UnexpectedEnd { missing: 1 }"},
      {"mask byte 2",
       [] { return read_fault<std::vector<FactoredEffect>>(hex("01 00 00 00 01 00 01 02 01 02"), read_factored_effects); },
       "InvalidBool(2)"},
      {"mask byte 255",
       [] { return read_fault<std::vector<FactoredEffect>>(hex("01 00 00 00 01 00 01 01 FF"), read_factored_effects); },
       "InvalidBool(255)"},
      {"input ends before a flag",
       [] { return read_fault<std::vector<FactoredEffect>>(hex("01 00 00 00 01 00 01 03 01 00"), read_factored_effects); },
       "UnexpectedEnd { missing: 1 }"},
      {"variance cut after 3 bytes",
       [] { return read_fault<std::vector<FactoredEffect>>(hex("01 00 00 00 00 000000"), read_factored_effects); },
       "UnexpectedEnd { missing: 5 }"},
      {"2^32 boxes in a short input",
       [] {
         // FD 0000000001000000 claims 2^32 boxes; box 0 reads as two empty counts and box 1 finds
         // no byte left. The next case claims 2^40 effects and fails at the first effect's third
         // count in the same way.
         return read_fault<std::vector<FactoredEffect>>(hex("01 00 00 00 FD 0000000001000000 00 00"),
                                                        read_factored_effects);
       },
       "UnexpectedEnd { missing: 1 }"},
      {"2^40 effects in a short input",
       [] { return read_fault<std::vector<FactoredEffect>>(hex("FD 0000000000010000 00 00"), read_factored_effects); },
       "UnexpectedEnd { missing: 1 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fault(), c.want);
  }
  // A mask of three flags reads as stored.
  const auto effects = read_all<std::vector<FactoredEffect>>(
      hex("01 00 00 00 01 00 01 03 01 00 01 0000000000000000"), read_factored_effects);
  EXPECT_EQ(effects.at(0).boxes.at(0).low.at(0), (std::vector<bool>{true, false, true}));
}

TEST(TableRecords, TensorsAreTakenAsStored) {
  // A shape of 2^60 cells with three entries stays three entries.
  const std::vector<std::uint8_t> huge =
      hex("03 FC 00001000 FC 00001000 FC 00001000 01 03 "
          "00 000000000000F03F  FD FFFFFFFFFFFFFF0F 0000000000000040  05 000000000000F87F");
  // Three extents of FC 00001000, each 2^20, make 2^60 cells; the entries are index 0 with 1.0, FD
  // FFFFFFFFFFFFFF0F (2^60 - 1) with 2.0, and 5 with a NaN.
  const Tensor t = read_all<Tensor>(huge, read_tensor);
  ASSERT_TRUE(t.is_sparse());
  EXPECT_EQ(t.sparse()->size(), 3u);
  EXPECT_EQ(t.sparse()->at(1).index, (std::uint64_t{1} << 60) - 1);
  EXPECT_TRUE(std::isnan(t.sparse()->at(2).value));

  // No axes with one dense value; a dense list of the wrong length; an
  // index in the nine-byte form; a variant index in the three-byte form.
  EXPECT_EQ(read_all<Tensor>(hex("00 00 01 000000000000F03F"), read_tensor).dense()->size(), 1u);
  // One value under an extent of 4 is still read; the reader does not compare the value count with
  // the shape.
  EXPECT_EQ(read_all<Tensor>(hex("01 04 00 01 000000000000F03F"), read_tensor).dense()->size(), 1u);
  EXPECT_EQ(read_all<Tensor>(hex("01 03 01 01 FD 0200000000000000 0000000000000040"), read_tensor).sparse()->at(0),
            (SparseEntry{2, 2.0}));
  // After the variant 0 in its three-byte form comes a value count of 00, giving an empty dense
  // tensor; 01 00 below is a sparse tensor with no entries.
  EXPECT_TRUE(read_all<Tensor>(hex("01 03 FB 0000 00"), read_tensor).is_dense());
  EXPECT_TRUE(read_all<Tensor>(hex("01 03 01 00"), read_tensor).sparse()->empty());
}

}  // namespace
}  // namespace norva::serialize
