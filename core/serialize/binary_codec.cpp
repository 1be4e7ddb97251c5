/*
 * Turns models into binary documents and back. Writers build the body through encode_with, so a
 * failed allocation inside the Encoder becomes an error, and the multiclass writer then puts the
 * magic in front with with_magic. Readers strip the magic when there is one, read the whole body
 * through read_whole under decode_limit, and end with the envelope check. The read_* functions
 * only parse fields in wire order, so each reader's field order must match what its writer emits.
 */
#include "core/serialize/binary_codec.hpp"

#include <algorithm>
#include <cstring>

#include "core/serialize/encoder.hpp"
#include "core/serialize/record_read.hpp"
#include "core/serialize/record_write.hpp"
#include "core/util/checked.hpp"

namespace norva::serialize {
namespace {

// The floor of the limit: any body up to 4096 bytes gets 16 × 4096 = 65536.
constexpr std::uint64_t kSmallestBody = 4096;
// Bodies above 2^56 get no limit. For any body up to this size, power goes 2^12, 2^16, … up to at
// most 2^56, so the returned 2^60 still fits in 64 bits.
constexpr std::uint64_t kLargestLimitedBody = std::uint64_t{1} << 56;

/// Runs an encoding step, a failed allocation becoming an error.
template <class Write>
Result<std::vector<std::uint8_t>> encode_with(Write&& write) {
  Encoder e;
  // write may throw std::bad_alloc while the buffer grows; try_grow turns that into the returned
  // error, and the bytes are moved out only on success.
  NR_TRY(util::try_grow("document encoding", [&] { write(e); }));
  return std::move(e).bytes();
}

}  // namespace

// Example: body_len 5000 leaves the loop at power 65536 and returns 1048576. body_len 0 skips the
// loop and returns 65536.
std::uint64_t decode_limit(std::uint64_t body_len) {
  if (body_len > kLargestLimitedBody) return Decoder::kUnlimited;
  std::uint64_t power = kSmallestBody;  // 16^3
  while (power < body_len) power *= 16;
  return power * 16;
}

Result<std::span<const std::uint8_t>> strip_magic(std::span<const std::uint8_t> input, std::string_view magic,
                                                  std::string_view missing_magic_message) {
  // The size test comes first, so memcmp never reads past a short input.
  if (input.size() < magic.size() || std::memcmp(input.data(), magic.data(), magic.size()) != 0) {
    return NrError::serialization(std::string(missing_magic_message));
  }
  return input.subspan(magic.size());
}

Result<std::vector<std::uint8_t>> with_magic(std::string_view magic, const std::vector<std::uint8_t>& body) {
  NR_ASSIGN_OR_RETURN(std::vector<std::uint8_t> out,
                      util::try_alloc<std::uint8_t>(magic.size() + body.size(), "document output"));
  std::copy(magic.begin(), magic.end(), out.begin());
  // The body lands right after the magic in the buffer sized for both.
  std::copy(body.begin(), body.end(), out.begin() + static_cast<std::ptrdiff_t>(magic.size()));
  return out;
}

Result<std::vector<std::uint8_t>> encode_doc(const ModelDoc& doc) {
  return encode_with([&](Encoder& e) {
    // The order here (format_version, schema_version, model) is the order read_model_doc reads
    // back.
    e.varint(doc.format_version);
    e.varint(doc.schema_version);
    write_model(e, doc.model);
  });
}

Result<std::vector<std::uint8_t>> encode_model(const engine::Model& model) {
  // The model is validated and stamped into a document before any byte is written; a failure stops
  // here.
  NR_ASSIGN_OR_RETURN(const ModelDoc doc, stamp_model_doc(model));
  return encode_doc(doc);
}

Decoded<ModelDoc> read_model_doc(Decoder& d) {
  ModelDoc doc;
  // Versions are written as varints and read as u32, so a value announced with the 64-bit marker
  // is refused.
  NR_ASSIGN_OR_RETURN(doc.format_version, d.read_u32());
  NR_ASSIGN_OR_RETURN(doc.schema_version, d.read_u32());
  NR_ASSIGN_OR_RETURN(doc.model, read_model(d));
  return doc;
}

Result<ModelDoc> decode_doc(std::span<const std::uint8_t> input) {
  // There is no magic for this document, so the whole input is the body, and "input" names its
  // length in the trailing-bytes error.
  NR_ASSIGN_OR_RETURN(ModelDoc doc, read_whole<ModelDoc>(input, read_model_doc, "ModelDoc", "input"));
  NR_TRY(validate_doc(doc));
  return doc;
}

Result<std::vector<std::uint8_t>> encode_multiclass(const engine::MultiClassModel& model) {
  NR_ASSIGN_OR_RETURN(const MultiClassDoc doc, stamp_multiclass_doc(model));
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> body, encode_with([&](Encoder& e) {
                        // The kind string comes first, then both versions, then the model record,
                        // as read_multiclass_doc expects.
                        e.string(doc.kind);
                        e.varint(doc.format_version);
                        e.varint(doc.schema_version);
                        write_multiclass_model(e, doc.model);
                      }));
  return with_magic(kMultiClassMagic, body);
}

Decoded<MultiClassDoc> read_multiclass_doc(Decoder& d) {
  MultiClassDoc doc;
  NR_ASSIGN_OR_RETURN(doc.kind, d.read_string());
  NR_ASSIGN_OR_RETURN(doc.format_version, d.read_u32());
  NR_ASSIGN_OR_RETURN(doc.schema_version, d.read_u32());
  // The classes, their labels and the model's own schema_version follow in the order
  // write_multiclass_model must emit them.
  NR_ASSIGN_OR_RETURN(doc.model.classes, d.read_list<engine::Model>(read_model));
  NR_ASSIGN_OR_RETURN(doc.model.class_labels,
                      d.read_list<std::string>([](Decoder& x) { return x.read_string(); }));
  NR_ASSIGN_OR_RETURN(doc.model.schema_version, d.read_u32());
  return doc;
}

Result<engine::MultiClassModel> decode_multiclass(std::span<const std::uint8_t> input) {
  NR_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> body,
                      strip_magic(input, kMultiClassMagic, "not a norva multiclass model (missing magic prefix)"));
  NR_ASSIGN_OR_RETURN(MultiClassDoc doc,
                      read_whole<MultiClassDoc>(body, read_multiclass_doc, "MultiClassDoc", "body"));
  NR_TRY(validate_multiclass_doc(doc));
  // Only the model is returned; the envelope fields are dropped once validated.
  return std::move(doc.model);
}

}  // namespace norva::serialize
