// Refusals of the binary readers: each fault with its values, the limit
// before the input, and the reservation bounds.

#include "core/serialize/decoder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/serialize/binary_codec.hpp"
#include "core/serialize/record_read.hpp"
#include "tests/cpp/serialize/bytes_fixture.hpp"

namespace norva::serialize {
namespace {

using fixture::cat;
using fixture::hex;
using Bytes = std::vector<std::uint8_t>;
using Read = std::function<std::string(Decoder&)>;

/// "ok", or the rendered fault.
template <class F>
Read reading(F f) {
  // The lambda captures `f` by value, so the table of readers below outlives the temporaries. It
  // turns any result into "ok" or the error's `render()` text, which lets one string comparison
  // cover every reader.
  return [f](Decoder& d) {
    auto r = f(d);
    return r.ok() ? std::string("ok") : r.error().render();
  };
}

// Primitive decoder methods and record readers share one `Read` signature, so each case in the
// table can name either kind.
const Read u16 = reading([](Decoder& d) { return d.read_u16(); });
const Read u32 = reading([](Decoder& d) { return d.read_u32(); });
const Read u64 = reading([](Decoder& d) { return d.read_u64(); });
const Read f32 = reading([](Decoder& d) { return d.read_f32(); });
const Read boolean = reading([](Decoder& d) { return d.read_bool(); });
const Read option = reading([](Decoder& d) { return d.read_option_tag(); });
const Read str = reading([](Decoder& d) { return d.read_string(); });
const Read link = reading(read_link);
const Read mode = reading(read_exactness_mode);
const Read axis_kind = reading(read_axis_kind);
const Read objective = reading(read_objective_tag);
const Read schema = reading(read_model_schema);
const Read grids = reading(read_border_grids);
const Read tree = reading(read_oblivious_tree);
const Read bank = reading(read_correction_bank);
const Read model = reading(read_model);

// Builds the text of the out-of-range enum error: `found` is the index read and `bound` is the
// variant count.
std::string invalid(unsigned found, unsigned bound) {
  return fmt::format("Message(\"invalid value: integer `{}`, expected variant index 0 <= i < {}\")", found, bound);
}

// One split on axis 0 (bin_le 1, missing_left false).
const char* const kSplit = "00 01 00";

// The 40-byte schema with one categorical feature; its level's weight starts at byte 18.
const char* const kWorkedSchema =
    "01 01 78 01 01 02 01 00 02 01 01 61 00 00 00 00 3F 01 00 00 00 40 00 00 80 3E 01 05 01 00 01 00 00 00 00 00 00 "
    "01 02 00";

// `limit` defaults to unlimited. Cases that set it show that the limit is checked before missing
// input is reported.
struct FaultCase {
  const char* name;
  Bytes bytes;
  Read read;
  std::string expected;
  std::uint64_t limit = Decoder::kUnlimited;
};

TEST(DecoderFaults, EachRefusalCarriesItsValues) {
  // This is a count of 9 followed by nine complete splits, so the depth refusal is reached with
  // the splits present. The "input ends in the splits" case below fails on missing bytes instead.
  Bytes nine_splits = hex("09");
  for (int i = 0; i < 9; ++i) nine_splits = cat({nine_splits, hex(kSplit)});
  // The schema is cut at byte offsets to reach a single field. "two bytes into a weight" keeps 20
  // bytes, and the weight starts at byte 18, so 2 of its 4 bytes are present and 2 are missing.
  const Bytes worked = hex(kWorkedSchema);
  // Several cases show the order of checks. A width marker is refused before its bytes are read. A
  // declared string length is charged against the limit before the input is checked, so a length
  // of 2^40 with one byte present reports 2^40 - 1 = 1099511627775 missing bytes. A length near
  // 2^64 overflows the charge and gives `LimitExceeded` even without a limit. The "minimal schema"
  // cases, one under and at its charge, show that reading it charges exactly 34.
  const std::vector<FaultCase> cases = {
      {"nothing left", {}, u32, "UnexpectedEnd { missing: 1 }"},
      {"marker 251 alone", hex("FB"), u32, "UnexpectedEnd { missing: 2 }"},
      {"marker 252 and one byte", hex("FC 00"), u32, "UnexpectedEnd { missing: 3 }"},
      {"marker 253 for a u32, small value", hex("FD 05 00 00 00 00 00 00 00"), u32,
       "InvalidVarint { expected: U32, announced: U64 }"},
      {"marker 253 for a u32 judged before its bytes", hex("FD"), u32,
       "InvalidVarint { expected: U32, announced: U64 }"},
      {"marker 252 for a u16", hex("FC 00 00 00 00"), u16, "InvalidVarint { expected: U16, announced: U32 }"},
      {"marker 254", hex("FE"), u64, "InvalidVarint { expected: U64, announced: U128 }"},
      {"marker 255", hex("FF"), u64, "InvalidVarint { expected: U64, announced: Reserved }"},
      {"non-shortest form is read", hex("FB 05 00"), u32, "ok"},
      {"bool 2", hex("02"), boolean, "InvalidBool(2)"},
      {"option tag 2", hex("02"), option, "UnexpectedVariant { type_name: \"Option\", allowed: 0..=1, found: 2 }"},
      {"string over the limit before the input", hex("FC 70 11 01 00 61"), str, "LimitExceeded", 1u << 16},
      {"string shorter than declared", hex("05 61 62"), str, "UnexpectedEnd { missing: 3 }"},
      {"string length near 2^64 overflows the charge", hex("FD FF FF FF FF FF FF FF FF"), str, "LimitExceeded"},
      {"string length 2^40 without a limit", hex("FD 00 00 00 00 00 01 00 00 61"), str,
       "UnexpectedEnd { missing: 1099511627775 }"},
      {"invalid first byte", hex("01 FF"), str, "InvalidUtf8 { valid_up_to: 0, error_len: Some(1) }"},
      {"input ends inside a character", hex("03 61 E2 82"), str, "InvalidUtf8 { valid_up_to: 1, error_len: None }"},
      {"bad continuation", hex("03 E2 28 A1"), str, "InvalidUtf8 { valid_up_to: 0, error_len: Some(1) }"},
      {"bad third byte", hex("04 61 E2 82 41"), str, "InvalidUtf8 { valid_up_to: 1, error_len: Some(2) }"},
      {"surrogate", hex("03 ED A0 80"), str, "InvalidUtf8 { valid_up_to: 0, error_len: Some(1) }"},
      {"overlong", hex("02 C0 80"), str, "InvalidUtf8 { valid_up_to: 0, error_len: Some(1) }"},
      {"f32 with 3 bytes", hex("00 00 00"), f32, "UnexpectedEnd { missing: 1 }"},
      {"f32 with 3 bytes and no room", hex("00 00 00"), f32, "LimitExceeded", 3},
      {"f32 exactly at the limit", hex("00 00 00 00"), f32, "ok", 4},
      {"link 3", hex("03"), link, invalid(3, 3)},
      {"mode 2", hex("02"), mode, invalid(2, 2)},
      {"reason not UTF-8", hex("01 01 FF"), mode, "InvalidUtf8 { valid_up_to: 0, error_len: Some(1) }"},
      {"axis kind 3", hex("03"), axis_kind, invalid(3, 3)},
      {"loss 6", hex("00 06 00"), objective, invalid(6, 6)},
      {"power tag 2", hex("01 04 02"), objective,
       "UnexpectedVariant { type_name: \"Option\", allowed: 0..=1, found: 2 }"},
      {"power cut short", hex("01 04 01 00 00"), objective, "UnexpectedEnd { missing: 2 }"},
      {"class label tag 2", hex("00 00 00 02 00 00 00"), schema,
       "UnexpectedVariant { type_name: \"Option\", allowed: 0..=1, found: 2 }"},
      {"minimal schema one under its charge", hex("00 00 00 00 00 00 00"), schema, "LimitExceeded", 33},
      {"minimal schema at its charge", hex("00 00 00 00 00 00 00"), schema, "ok", 34},
      {"leakage 3", cat({Bytes(worked.begin(), worked.begin() + 26), hex("03")}), schema, invalid(3, 3)},
      {"smooth 2", cat({Bytes(worked.begin(), worked.begin() + 28), hex("02")}), schema, invalid(2, 2)},
      {"target 4", cat({Bytes(worked.begin(), worked.begin() + 29), hex("04")}), schema, invalid(4, 4)},
      {"two bytes into a weight", Bytes(worked.begin(), worked.begin() + 20), schema, "UnexpectedEnd { missing: 2 }"},
      {"level label not UTF-8", cat({Bytes(worked.begin(), worked.begin() + 10), hex("01 FF")}), schema,
       "InvalidUtf8 { valid_up_to: 0, error_len: Some(1) }"},
      {"encoder count 2^40", hex("00 00 FD 00 00 00 00 00 01 00 00 03 00"), schema, "UnexpectedEnd { missing: 1 }"},
      {"grid list ends after n_bins", hex("01 01 00 00 00 3F 03"), grids, "UnexpectedEnd { missing: 1 }"},
      {"split count 0", hex("00 01 02 03"), tree, "Message(\"oblivious tree depth 0 outside 1..=8\")"},
      {"split count 9", nine_splits, tree, "Message(\"oblivious tree depth 9 outside 1..=8\")"},
      {"split count 9, input ends in the splits", cat({hex("09"), hex(kSplit)}), tree, "UnexpectedEnd { missing: 1 }"},
      {"depth 3 after two splits", cat({hex("02"), hex(kSplit), hex(kSplit), fixture::zeros(32), hex("03")}), tree,
       "Message(\"oblivious tree depth 3 != splits len 2\")"},
      {"missing_left 2", hex("01 00 01 02"), tree, "InvalidBool(2)"},
      {"correction tag 2", hex("02"), bank, "UnexpectedVariant { type_name: \"Option\", allowed: 0..=1, found: 2 }"},
      {"correction tag missing", {}, bank, "UnexpectedEnd { missing: 1 }"},
      {"tree count 2^40", hex("00 00 00 00 FD 00 00 00 00 00 01 00 00 00 00 80 3F 01"), model,
       "UnexpectedEnd { missing: 1 }"},
  };
  // Every case gets a fresh decoder over its own bytes and limit, so no charge or position carries
  // over between cases.
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d(c.bytes, c.limit);
    EXPECT_EQ(c.read(d), c.expected);
  }
}

TEST(DecoderFaults, ASplitCountOfZeroConsumesOnlyTheCount) {
  const Bytes b = hex("00 01 02 03");
  Decoder d(b, Decoder::kUnlimited);
  EXPECT_FALSE(read_oblivious_tree(d).ok());
  // A zero count is refused right after the count byte. Nothing past it is consumed, unlike the
  // count of 9, which reads on.
  EXPECT_EQ(d.consumed(), 1u);
}

TEST(DecoderValues, VarintsAreNotRequiredToBeShortest) {
  const Bytes b = hex("FB 05 00 FB 00 00");
  Decoder d(b, Decoder::kUnlimited);
  // A value in a wider-than-needed form is accepted. Together with the u16 read that follows, the
  // two 3-byte forms leave the decoder charged 6.
  EXPECT_EQ(*d.read_u32(), 5u);
  EXPECT_EQ(*d.read_u16(), 0u);
  EXPECT_EQ(d.charged(), 6u);
}

TEST(DecoderValues, IdAndBinBytesAreNeverMarkers) {
  // A categorical axis kind with channel 251: one plain byte, then the next value.
  const Bytes b = hex("01 FB 02");
  Decoder d(b, Decoder::kUnlimited);
  EXPECT_EQ(read_axis_kind(d)->encoding.value, 251);
  EXPECT_EQ(read_axis_kind(d)->tag, AxisKind::Tag::Missing);
}

TEST(DecoderLimits, FollowTheBodyLength) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {0, 1ull << 16},           {4096, 1ull << 16},        {4097, 1ull << 20},
      {1ull << 16, 1ull << 20},  {(1ull << 16) + 1, 1ull << 24}, {1ull << 20, 1ull << 24},
      {(1ull << 20) + 1, 1ull << 28}, {(1ull << 28) + 1, 1ull << 36}, {1ull << 52, 1ull << 56},
      {1ull << 56, 1ull << 60},  {(1ull << 56) + 1, Decoder::kUnlimited},
  };
  // Across these rows the limit is the smallest of 2^16, 2^20, …, 2^60 that is at least 16 times
  // the body length. For example, 4096 maps to 2^16 and 4097 to 2^20. Lengths above 2^56 get no
  // limit.
  for (const auto& [len, limit] : cases) EXPECT_EQ(decode_limit(len), limit) << len;
}

TEST(DecoderReserve, NeverBeyondTheCapOrTheRemainingBytes) {
  const Bytes few(100, 0);
  Decoder d(few, Decoder::kUnlimited);
  std::vector<double> v;
  // A declared count of 2^40 reserves capacity no larger than the 100 bytes that remain.
  ASSERT_TRUE(d.reserve_for_count(v, 1ull << 40).ok());
  EXPECT_LE(v.capacity(), few.size());

  const Bytes many((1u << 21) + 5, 0);
  Decoder big(many, Decoder::kUnlimited);
  std::vector<double> w;
  ASSERT_TRUE(big.reserve_for_count(w, 1ull << 40).ok());
  // With over 2 MiB remaining, the reservation is held to `kListReserveBytes` instead.
  EXPECT_LE(w.capacity() * sizeof(double), Decoder::kListReserveBytes);

  std::vector<double> none;
  // A count of zero reserves nothing.
  ASSERT_TRUE(big.reserve_for_count(none, 0).ok());
  EXPECT_EQ(none.capacity(), 0u);
}

TEST(DecodeDoc, EmptyInputMissesOneByte) {
  const Result<ModelDoc> r = decode_doc({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
  // Even empty input is reported as one missing byte, with the serialization error kind, and not
  // as a separate empty-input fault.
  EXPECT_EQ(r.error().message(), "UnexpectedEnd { missing: 1 }");
}

}  // namespace
}  // namespace norva::serialize
