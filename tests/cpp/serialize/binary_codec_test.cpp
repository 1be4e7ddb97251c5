// The boosted-model document codec end to end: random round trips, every
// proper prefix, byte flips at the places the readers judge, magics,
// trailing bytes, and hostile counts under an allocation meter.

#include "core/serialize/binary_codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/serialize/decoder.hpp"
#include "core/serialize/encoder.hpp"
#include "core/serialize/record_write.hpp"
#include "tests/cpp/serialize/bytes_fixture.hpp"
#include "tests/cpp/serialize/serialize_fixture.hpp"
#include "tests/cpp/support/random_model.hpp"

#if defined(__SANITIZE_ADDRESS__)
// This is declared only in AddressSanitizer builds, where the sanitizer runtime provides it.
// `AllocationMeter` uses it to register its malloc and free callbacks.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace norva::serialize {
namespace {

using Bytes = std::vector<std::uint8_t>;
using fixture::cat;
using fixture::hex;
using fixture::to_hex;
using test_support::TestRng;

// `decode_multiclass` gives this exact message whenever the four-byte magic check fails, including
// for inputs shorter than four bytes.
const char* const kMulticlassMagicMessage = "not a norva multiclass model (missing magic prefix)";

// Joins zero to three pieces from a fixed list that mixes multi-byte UTF-8, quotes, a backslash, a
// tab and an empty piece. The result can therefore be empty, and it covers the string escaping and
// length paths.
std::string random_label(TestRng& rng) {
  static const std::vector<std::string> pieces = {"a", "Zeta", "é", "日本", "🙂", "\"q\"", "back\\slash", "tab\t", ""};
  std::string out;
  const auto n = rng.between(0, 3);
  for (std::uint64_t i = 0; i < n; ++i) out += pieces[rng.between(0, pieces.size() - 1)];
  return out;
}

// Chooses one of the three leakage schemes with a random parameter, and either automatic or fixed
// smoothing. Target tags 0–2 are built directly, while tag 3 becomes `class_freq` with a class
// index up to 2^20.
cat::TsConfig random_config(TestRng& rng) {
  cat::TsConfig c;
  switch (rng.between(0, 2)) {
    case 0: c.leakage = cat::LeakageScheme::ordered(static_cast<std::uint32_t>(rng.between(1, 300))); break;
    case 1: c.leakage = cat::LeakageScheme::kfold(static_cast<std::uint32_t>(rng.between(2, 70000))); break;
    default: c.leakage = cat::LeakageScheme::leave_one_out();
  }
  c.smooth = rng.between(0, 1) ? cat::Smooth::automatic() : cat::Smooth::fixed(rng.uniform(0.0f, 30.0f));
  const auto target = rng.between(0, 3);
  c.target = target == 3 ? cat::CatTarget::class_freq(static_cast<std::uint32_t>(rng.between(0, 1u << 20)))
                         : cat::CatTarget{static_cast<cat::CatTarget::Tag>(target), 0};
  c.target_borders = static_cast<std::uint32_t>(rng.between(1, 5));
  c.one_hot_max_size = static_cast<std::uint32_t>(rng.between(0, 300));
  c.min_data_per_group = rng.uniform(0.0f, 5.0f);
  return c;
}

/// A valid random model with levels, options, labels and modes filled in.
engine::Model random_model(std::uint64_t seed, std::uint16_t max_bins = 255) {
  // This generator is separate from `o.seed`, which drives `make_random_model`, so the extras
  // added below vary independently of the tree shapes.
  TestRng rng(seed * 7919 + 1);
  test_support::RandomModelOptions o;
  o.seed = seed;
  o.n_axes = rng.between(1, 6);
  o.n_rows = 4;
  o.n_trees = rng.between(0, 6);
  o.min_depth = 1;
  o.max_depth = static_cast<unsigned>(rng.between(1, 8));
  o.max_bins = static_cast<std::uint16_t>(rng.between(2, max_bins));
  o.categorical_pair = rng.between(0, 1) == 1;
  o.n_correction_tables = rng.between(0, 3);
  o.link = static_cast<loss::Link>(rng.between(0, 2));
  engine::Model m = test_support::make_random_model(o).model;
  // Every categorical encoder gets zero to four levels, each with a random label, zero to two
  // members, an encoding, a bin in 1–255 and a weight.
  for (cat::CatEncoder& enc : m.schema.cat_encoders.encoders) {
    const auto n_levels = rng.between(0, 4);
    for (std::uint64_t i = 0; i < n_levels; ++i) {
      cat::CatLevel l;
      // Only the first level can take `kRareLabel`, so that label never appears twice in one
      // encoder.
      l.label = i == 0 && rng.between(0, 1) ? std::string(cat::kRareLabel) : random_label(rng);
      for (auto k = rng.between(0, 2); k > 0; --k) l.members.push_back(random_label(rng));
      l.encoding = rng.uniform(-3.0f, 3.0f);
      l.bin = static_cast<std::uint8_t>(rng.between(1, 255));
      l.weight = rng.uniform(0.0f, 100.0f);
      enc.levels.push_back(std::move(l));
    }
    enc.base = rng.uniform(-1.0f, 1.0f);
    enc.config = random_config(rng);
  }
  for (std::string& name : m.schema.feature_names) name = random_label(rng) + name;
  if (rng.between(0, 1)) m.mode = engine::ExactnessMode::approximate(random_label(rng));
  if (rng.between(0, 1)) m.schema.class_labels = std::vector<std::string>{random_label(rng), random_label(rng)};
  m.schema.objective.loss = static_cast<loss::LossId>(rng.between(0, 5));
  // The Tweedie power is drawn only when the loss is Tweedie. Other losses leave `tweedie_rho` at
  // its default.
  if (m.schema.objective.loss == loss::LossId::Tweedie) m.schema.objective.tweedie_rho = rng.uniform(1.0f, 2.0f);
  // A negative zero and a large f0 keep their bit patterns.
  if (rng.between(0, 3) == 0) m.f0 = -0.0f;
  m.bag_f0 = std::vector<float>{1.0f, 2.0f};  // runtime only: never written
  // This is one of the runtime-only fields. `RandomModelsRoundTrip` expects it to be absent after
  // decoding.
  m.fit_reports = std::vector<engine::BagFitReport>(1);
  // Setting the version above the required minimum shows that encoding writes
  // `required_schema_version()` instead of this field.
  m.schema_version = 7;
  // Round trips are only meaningful for models that pass validation, and the decoder runs the same
  // checks.
  EXPECT_TRUE(m.validate().ok()) << m.validate().error().display();
  return m;
}

// Class b reverses a's trees and negates their leaves, so its bytes differ from a's. Dropping its
// correction mixes classes with and without a bank, and repeating a checks that identical classes
// encode alike.
engine::MultiClassModel random_multiclass(std::uint64_t seed, std::uint16_t max_bins = 255) {
  engine::Model a = random_model(seed, max_bins);
  engine::Model b = a;
  std::reverse(b.trees.begin(), b.trees.end());
  for (engine::WeightedTree& wt : b.trees) {
    for (float& v : wt.tree.leaves) v = -v;
  }
  b.correction.reset();
  engine::MultiClassModel mc;
  mc.classes = {a, b, a};
  mc.class_labels = {"low", "mid", "high"};
  mc.schema_version = 7;
  return mc;
}

// Serves as the reference decode: `Decoder::kUnlimited` removes the charge limit. It assumes that
// the document reads without error.
engine::Model unlimited_model(const Bytes& doc) {
  Decoder d(doc, Decoder::kUnlimited);
  return read_model_doc(d)->model;
}

/// The same document behind the tables magic.
Bytes cat_tables_magic(Bytes doc) {
  // Copies the four letters without the terminating NUL. The document must already hold at least
  // four bytes.
  std::copy_n("NVTM", 4, doc.begin());
  return doc;
}

// Gives the record bytes with no envelope. Comparing these as hex checks every persisted field,
// including float bit patterns such as -0.0, which `==` would equate with 0.0.
Bytes model_body(const engine::Model& m) {
  Encoder e;
  write_model(e, m);
  return std::move(e).bytes();
}

TEST(BinaryCodec, RandomModelsRoundTrip) {
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    const engine::Model m = random_model(seed);
    const Result<Bytes> bytes = encode_model(m);
    ASSERT_TRUE(bytes.ok()) << bytes.error().display();
    const Result<ModelDoc> doc = decode_doc(*bytes);
    ASSERT_TRUE(doc.ok()) << doc.error().display();
    // The document and the model both carry the minimum version the model needs, not the 7 that
    // `random_model` set.
    const std::uint32_t minimum = m.required_schema_version();
    EXPECT_EQ(doc->schema_version, minimum);
    EXPECT_EQ(doc->model.schema_version, minimum);
    // Same record bytes: every persisted field equal, floats bit for bit.
    engine::Model expected = persisted_copy(m);
    expected.schema_version = minimum;
    EXPECT_EQ(to_hex(model_body(doc->model)), to_hex(model_body(expected)));
    EXPECT_EQ(doc->model.schema, m.schema);
    EXPECT_EQ(doc->model.trees, m.trees);
    EXPECT_EQ(doc->model.correction, m.correction);
    // None of the runtime-only fields survive a round trip, even though `random_model` set
    // `bag_f0` and `fit_reports`.
    EXPECT_FALSE(doc->model.bag_f0 || doc->model.bag_partition || doc->model.bag_membership ||
                 doc->model.training_cat_bins || doc->model.fit_reports || doc->model.delta_step_gate);
    // Re-encoding the decoded model reproduces the original bytes exactly, so the encoding is
    // stable.
    EXPECT_EQ(to_hex(*encode_model(doc->model)), to_hex(*bytes));
    EXPECT_EQ(m.schema_version, 7u);  // the caller's model is untouched
  }
}

TEST(BinaryCodec, RandomMulticlassModelsRoundTrip) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    const engine::MultiClassModel mc = random_multiclass(seed);
    const Result<Bytes> bytes = encode_multiclass(mc);
    ASSERT_TRUE(bytes.ok()) << bytes.error().display();
    // A multiclass document starts with its own four-byte magic, which the single-model documents
    // lack.
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 4), "NVMC");
    const Result<engine::MultiClassModel> back = decode_multiclass(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().display();
    const std::uint32_t minimum = mc.required_schema_version();
    EXPECT_EQ(back->schema_version, minimum);
    ASSERT_EQ(back->classes.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(back->classes[k].schema_version, minimum);
      EXPECT_EQ(back->classes[k].trees, mc.classes[k].trees);
      // Each class is a full model record, so its runtime-only fields are dropped just as for a
      // single model.
      EXPECT_FALSE(back->classes[k].bag_f0.has_value());
    }
    EXPECT_EQ(back->class_labels, mc.class_labels);
    EXPECT_EQ(to_hex(*encode_multiclass(*back)), to_hex(*bytes));
  }
}

// `charged()` after an unlimited read gives the exact charge of the document. Any limit at or
// above it must succeed and yield the same model, and a limit one below it must fail.
TEST(BinaryCodec, TheSameBytesReadAlikeUnderEveryLimitTheyFit) {
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(seed);
    const Bytes doc = *encode_model(random_model(seed));
    Decoder unlimited(doc, Decoder::kUnlimited);
    ASSERT_TRUE(read_model_doc(unlimited).ok());
    const std::uint64_t charge = unlimited.charged();
    // A present value charges at most 8 per byte, so a real document never
    // meets the limit chosen for its length.
    EXPECT_LE(charge, 8 * doc.size());
    // Tries the limits 2^16, 2^20, …, 2^60 and skips those below the document's charge. The
    // decoded body must equal the unlimited decode for every limit that fits.
    for (int shift = 16; shift <= 60; shift += 4) {
      const std::uint64_t limit = std::uint64_t{1} << shift;
      if (limit < charge) continue;
      Decoder d(doc, limit);
      const Decoded<ModelDoc> r = read_model_doc(d);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(to_hex(model_body(r->model)), to_hex(model_body(unlimited_model(doc))));
    }
    Decoder exact(doc, charge);
    EXPECT_TRUE(read_model_doc(exact).ok());
    // A limit of `charge - 1` shows that the limit is enforced exactly, without slack.
    Decoder short_by_one(doc, charge - 1);
    const Decoded<ModelDoc> r = read_model_doc(short_by_one);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render(), "LimitExceeded");
  }
  // The two versions charge 8 whatever their width on the wire, f0 4 more.
  const Bytes versions = hex("01 02");
  // The input holds just the two version bytes. The f0 read fails for want of 4 bytes, yet
  // `charged()` is 12, so the charge is taken before the read is attempted.
  Decoder d(versions, Decoder::kUnlimited);
  EXPECT_EQ(read_model_doc(d).error().render(), "UnexpectedEnd { missing: 4 }");
  EXPECT_EQ(d.charged(), 12u);
}

TEST(BinaryCodec, EveryProperPrefixMissesBytes) {
  // A `max_bins` of 6 is passed for these documents. The size assertions make sure each has over
  // 200 prefixes to test.
  const Bytes single = *encode_model(random_model(11, 6));
  const Bytes multi = *encode_multiclass(random_multiclass(12, 6));
  ASSERT_GT(single.size(), 200u);
  ASSERT_GT(multi.size(), 200u);
  // Every cut point inside a valid document must be reported as a missing-bytes error, never as
  // some other fault or a crash.
  for (std::size_t n = 0; n < single.size(); ++n) {
    const Result<ModelDoc> r = decode_doc(std::span(single.data(), n));
    ASSERT_FALSE(r.ok()) << n;
    ASSERT_EQ(r.error().kind(), ErrorKind::Serialization) << n;
    ASSERT_EQ(r.error().message().rfind("UnexpectedEnd { missing: ", 0), 0u) << n << ": " << r.error().message();
  }
  for (std::size_t n = 0; n < multi.size(); ++n) {
    const Result<engine::MultiClassModel> r = decode_multiclass(std::span(multi.data(), n));
    ASSERT_FALSE(r.ok()) << n;
    ASSERT_EQ(r.error().kind(), ErrorKind::Serialization) << n;
    // The magic is checked before anything else, so prefixes shorter than four bytes fail on the
    // magic rather than on missing bytes.
    if (n < 4) {
      ASSERT_EQ(r.error().message(), kMulticlassMagicMessage) << n;
    } else {
      ASSERT_EQ(r.error().message().rfind("UnexpectedEnd { missing: ", 0), 0u) << n << ": " << r.error().message();
    }
  }
}

/// A model over two numeric axes with a depth-2 tree, Log link, a Tweedie
/// power, class labels and one correction table; offsets of the bytes the
/// flip test changes.
struct FlipDoc {
  // These are byte offsets in `bytes`, recorded while `flip_doc` writes each field, so each flip
  // hits the byte that the reader under test judges.
  Bytes bytes;
  std::size_t format = 0, version = 0, split_count = 0, missing_left = 0, depth = 0, kind = 0, link = 0, mode = 0,
              labels_tag = 0, loss = 0, rho_tag = 0, correction_tag = 0;
};

// Writes the same fields in the same order as `encode_model`, recording offsets along the way. The
// closing hex comparison proves that the layout, and so every recorded offset, matches the real
// encoder.
FlipDoc flip_doc() {
  engine::Model m = fixture::model_with_tree({0, 1}, {0, 1});
  m.link = loss::Link::Log;
  m.schema.objective = loss::ObjectiveTag{loss::Link::Log, loss::LossId::Tweedie, 1.5f};
  m.schema.class_labels = std::vector<std::string>{"only"};
  m.correction = engine::CorrectionBank{{engine::CorrectionTable{{1}, {2}, {{0, 0, 1, 1, 1}}, {0.5, -0.5}}}};
  FlipDoc f;
  Encoder e;
  // Reads the current encoder length, which is the offset of the next byte written.
  auto at = [&] { return e.bytes().size(); };
  f.format = at();
  e.varint(1);
  f.version = at();
  e.varint(2);
  e.f32(m.f0);
  e.count(1);
  e.f32(m.trees[0].weight);
  f.split_count = at();
  e.count(2);
  // Skips two bytes, the axis varint and the `bin_le` byte of the first split, to land on its
  // `missing_left` flag.
  f.missing_left = at() + 2;
  for (const engine::Split& s : m.trees[0].tree.splits) {
    e.varint(s.axis);
    e.u8(s.bin_le);
    e.boolean(s.missing_left);
  }
  for (const float v : m.trees[0].tree.leaves) e.f32(v);
  f.depth = at();
  e.u8(2);
  write_border_grids(e, m.grids);
  f.kind = at() + 2;  // after the count and the first raw
  write_axis_provenance(e, m.provenance);
  f.link = at();
  write_link(e, m.link);
  f.mode = at();
  write_exactness_mode(e, m.mode);
  const std::size_t schema_start = at();
  write_model_schema(e, m.schema);
  // Schema tail: labels tag, count 1, "only" (5 bytes), link, loss, rho tag, 4 bytes.
  f.rho_tag = at() - 5;
  f.loss = f.rho_tag - 1;
  f.labels_tag = f.loss - 1 - 5 - 1 - 1;
  EXPECT_GT(f.labels_tag, schema_start);
  e.varint(m.schema_version);
  f.correction_tag = at();
  write_correction_bank(e, m.correction);
  f.bytes = std::move(e).bytes();
  // Fails if any `write_*` call above drifts from `encode_model`, which would make the recorded
  // offsets point at the wrong bytes.
  EXPECT_EQ(to_hex(f.bytes), to_hex(*encode_model(m)));
  return f;
}

TEST(BinaryCodec, ByteFlipsGiveTheReadersFaults) {
  const FlipDoc f = flip_doc();
  ASSERT_TRUE(decode_doc(f.bytes).ok());
  const std::string option_2 = "UnexpectedVariant { type_name: \"Option\", allowed: 0..=1, found: 2 }";
  // Builds the message for an enum index that is out of range: `found` is the value read and
  // `bound` is the number of variants.
  auto invalid = [](unsigned found, unsigned bound) {
    return fmt::format("Message(\"invalid value: integer `{}`, expected variant index 0 <= i < {}\")", found, bound);
  };
  struct Flip {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
    std::string message;
  };
  // Each entry overwrites one byte and gives the exact message. Envelope checks, record readers
  // and cross-field checks such as "link against the schema" each have their own entry.
  const std::vector<Flip> flips = {
      {"format_version", f.format, 2,
       "unsupported format_version 2 (this build supports exactly 1); " + std::string(kVersionAdvice)},
      {"envelope version", f.version, 3, "envelope schema_version 3 disagrees with model schema_version 2"},
      {"split count 0", f.split_count, 0, "Message(\"oblivious tree depth 0 outside 1..=8\")"},
      {"missing_left", f.missing_left, 2, "InvalidBool(2)"},
      {"depth", f.depth, 3, "Message(\"oblivious tree depth 3 != splits len 2\")"},
      {"axis kind", f.kind, 3, invalid(3, 3)},
      {"link index", f.link, 3, invalid(3, 3)},
      {"link against the schema", f.link, 0, "schema objective link does not match model link"},
      {"mode", f.mode, 2, invalid(2, 2)},
      {"class labels tag", f.labels_tag, 2, option_2},
      {"loss", f.loss, 6, invalid(6, 6)},
      {"tweedie tag", f.rho_tag, 2, option_2},
      {"correction tag", f.correction_tag, 2, option_2},
  };
  for (const Flip& flip : flips) {
    SCOPED_TRACE(flip.name);
    // Each flip starts from a fresh copy, so only one byte differs from the valid document.
    Bytes b = f.bytes;
    ASSERT_LT(flip.offset, b.size());
    b[flip.offset] = flip.value;
    const Result<ModelDoc> r = decode_doc(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), flip.message);
  }
  // A split count above the tree's own reads on into the leaves and fails there.
  Bytes more = f.bytes;
  // The count of 9 is outside 1–8 too, but the splits are read before any depth check fires. The
  // test only requires failure, not a particular message.
  more[f.split_count] = 9;
  EXPECT_FALSE(decode_doc(more).ok());
}

TEST(BinaryCodec, MagicsAndTrailingBytes) {
  const Bytes single = *encode_model(fixture::model_with_tree({0}, {0}));
  const Bytes multi = *encode_multiclass(random_multiclass(3));

  // These inputs are the single-model document, three bytes that are shorter than a magic, and a
  // multiclass body behind the tables magic. All three fail the magic check with the same message.
  for (const Bytes& not_multi : {single, hex("4E 56 4D"), cat_tables_magic(multi)}) {
    const Result<engine::MultiClassModel> r = decode_multiclass(not_multi);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kMulticlassMagicMessage);
  }
  // A multiclass document is refused by the single-model decoder as well.
  EXPECT_FALSE(decode_doc(multi).ok());

  Bytes longer = single;
  longer.push_back(0);
  // One extra byte after a complete single document is an error, and the message gives both
  // lengths.
  EXPECT_EQ(decode_doc(longer).error().message(),
            fmt::format("trailing bytes after ModelDoc: decoded {}, input {}", single.size(), longer.size()));
  Bytes longer_multi = multi;
  longer_multi.push_back(7);
  // The multiclass message counts lengths without the 4-byte magic. For example, a document of N
  // bytes plus one extra byte reports "decoded N-4, body N-3".
  EXPECT_EQ(decode_multiclass(longer_multi).error().message(),
            fmt::format("trailing bytes after MultiClassDoc: decoded {}, body {}", multi.size() - 4, multi.size() - 3));

  // A kind of the same length passes the magic and trailing checks; the envelope refuses it.
  Bytes renamed = multi;
  // The offset 4 + 1 + 15 skips the magic and the kind's one-byte length, then lands on the last
  // of the 16 letters of "norva-multiclass". The kind keeps its length, so only the envelope's
  // kind comparison catches the change.
  renamed[4 + 1 + 15] = 'z';
  EXPECT_EQ(decode_multiclass(renamed).error().message(),
            "not a multiclass envelope: kind \"norva-multiclasz\" != \"norva-multiclass\"");
}

TEST(BinaryCodec, AMulticlassDocumentWithoutClassesReadsThenFailsValidation) {
  Encoder e;
  e.string("norva-multiclass");
  e.varint(1);
  e.varint(2);
  e.count(0);
  e.count(0);
  e.varint(2);
  const Bytes body = std::move(e).bytes();
  Decoder d(body, decode_limit(body.size()));
  // The raw body reads completely under the limit for its length, and every byte is consumed. The
  // reader itself accepts zero classes.
  ASSERT_TRUE(read_multiclass_doc(d).ok());
  EXPECT_EQ(d.consumed(), body.size());
  // `with_magic` prepends the multiclass magic. `decode_multiclass` then validates the result and
  // refuses a model with zero classes.
  const Result<engine::MultiClassModel> r = decode_multiclass(*with_magic(kMultiClassMagic, body));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "multiclass model must have >= 2 classes, got 0");
}

// Bytes asked of the allocator while a meter runs on this thread.
struct AllocationMeter {
  // These counters are thread-local, so allocations on other threads are never counted. `on` gates
  // the hook, so only allocations inside `measure` add up.
  static inline thread_local bool on = false;
  static inline thread_local std::size_t total = 0;
  static inline thread_local std::size_t largest = 0;
  static void hook(const volatile void*, std::size_t n) {
    if (!on) return;
    total += n;
    largest = std::max(largest, n);
  }
  // Frees are ignored: the meter sums requested bytes and never nets them against releases.
  static void free_hook(const volatile void*) {}
  static bool available() {
#if defined(__SANITIZE_ADDRESS__)
    // The hooks are installed once, on first use. Without the sanitizer runtime the meter reports
    // itself unavailable, and the test that needs it is skipped.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(hook, free_hook) != 0;
    return installed;
#else
    return false;
#endif
  }
  template <class F>
  static void measure(F&& f) {
    // Counters are reset before each run, so totals from earlier cases do not carry over.
    total = 0;
    largest = 0;
    on = true;
    f();
    on = false;
  }
};

TEST(BinaryCodec, HostileCountsFailFastWithBoundedMemory) {
  if (!AllocationMeter::available()) GTEST_SKIP() << "the allocation meter needs the sanitizer runtime";
  // `count_2_40` is a count of 2^40, placed in each document where a list length or string length
  // is read.
  const Bytes count_2_40 = hex("FD 00 00 00 00 00 01 00 00");
  const Bytes valid_tree = cat({hex("00 00 80 3F 01 00 01 00"), fixture::zeros(32), hex("01")});
  struct Case {
    const char* name;
    Bytes doc;
    std::function<std::string(const Bytes&)> decode;
    // By default a case must fail with a missing-bytes error. The last case expects
    // `LimitExceeded` instead, because the declared string length is refused against the short
    // body's limit before the bytes are looked for.
    std::string expected_prefix = "UnexpectedEnd { missing: ";
  };
  auto single = [](const Bytes& b) { return decode_doc(b).error().message(); };
  auto multi = [](const Bytes& b) { return decode_multiclass(b).error().message(); };
  const Bytes multi_head = cat({hex("4E 56 4D 43 10"), Bytes(kMultiClassKind.begin(), kMultiClassKind.end()), hex("01 02")});
  const std::vector<Case> cases = {
      {"2^40 trees", cat({hex("01 02 00 00 00 00"), count_2_40, valid_tree, valid_tree}), single},
      {"2^40 grids", cat({hex("01 02 00 00 00 00 00"), count_2_40, hex("00 03 00 00 03 00")}), single},
      {"2^40 borders", cat({hex("01 02 00 00 00 00 00 01"), count_2_40, fixture::zeros(40)}), single},
      {"2^40 feature names", cat({hex("01 02 00 00 00 00 00 00 00 00 00"), count_2_40, hex("01 61 01 62")}), single},
      {"2^40 correction values",
       cat({hex("01 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 01 01 01 00 01 01 01 01 00"), count_2_40,
            fixture::zeros(24)}),
       single},
      {"2^40 classes", cat({multi_head, count_2_40, fixture::zeros(30)}), multi},
      {"string of 2^40 bytes under the limit of a short body",
       cat({multi_head, hex("02"), fixture::zeros(18), hex("00 00 00 00 00 00 00 00 00 01"), count_2_40, hex("61 62")}),
       multi, "LimitExceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    // Each hostile count must be refused while fewer than 64 KiB are requested in total. A decoder
    // that reserved storage for the declared 2^40 elements would ask for far more.
    AllocationMeter::measure([&] { message = c.decode(c.doc); });
    EXPECT_EQ(message.rfind(c.expected_prefix, 0), 0u) << message;
    EXPECT_LT(AllocationMeter::total, 64u * 1024u);
  }

  // Validation of a decoded model stays within the document too: a
  // correction table claiming 2^62 cells is refused by counting, not by
  // allocating.
  engine::Model m = fixture::model_with_tree({0, 1}, {0, 1});
  // Two axis sizes of 2^31 give 2^31 × 2^31 = 2^62 = 4611686018427387904 cells. Validation must
  // compare that product with the single value present without allocating anything of that size.
  m.correction = engine::CorrectionBank{
      {engine::CorrectionTable{{0, 1}, {1u << 31, 1u << 31}, {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}, {0.0}}}};
  Encoder e;
  e.varint(1);
  e.varint(2);
  // The two leading varints form the envelope that `decode_doc` expects before the record. Writing
  // by hand skips `encode_model`, which could refuse the table before it is written.
  write_model(e, m);
  std::string message;
  AllocationMeter::measure([&] { message = decode_doc(e.bytes()).error().message(); });
  EXPECT_EQ(message, "correction table 0 values len 1 != cell count 4611686018427387904");
  EXPECT_LT(AllocationMeter::total, 64u * 1024u);
}

}  // namespace
}  // namespace norva::serialize
