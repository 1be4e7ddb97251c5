#pragma once
// Binary model documents: bytes out of a model and a checked model back.
//
//   [magic: 4 bytes, not for ModelDoc] [body: kind (not for ModelDoc),
//    format_version, schema_version, model record] -- nothing after the body
//
// Writing validates the model, stamps a copy (envelope.hpp) and writes the
// body; the documents with a magic get it in front. Reading checks the magic,
// picks the size limit from the body length alone, reads the whole body
// under it, refuses trailing bytes and runs the envelope check, which ends
// with the model's own validation. Nothing is kept between calls; any thread.
//
// A boosted model to bytes and back:
//   NR_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes, encode_model(model));
//   NR_ASSIGN_OR_RETURN(ModelDoc doc, decode_doc(bytes));   // doc.model

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/serialize/decoder.hpp"
#include "core/serialize/envelope.hpp"

namespace norva::serialize {

/// The size limit for a body of `body_len` bytes: 16 × max(4096, the smallest
/// power of 16 at least body_len) up to 2^56 bytes, Decoder::kUnlimited above.
std::uint64_t decode_limit(std::uint64_t body_len);

/// The single boosted-model document (no magic).
Result<std::vector<std::uint8_t>> encode_model(const engine::Model& model);
/// The body of a filled ModelDoc: both versions, then the Model record.
Result<std::vector<std::uint8_t>> encode_doc(const ModelDoc& doc);
/// The whole checked document; its caller keeps `model`.
Result<ModelDoc> decode_doc(std::span<const std::uint8_t> input);

/// The K-class boosted-model document ("NVMC").
Result<std::vector<std::uint8_t>> encode_multiclass(const engine::MultiClassModel& model);
Result<engine::MultiClassModel> decode_multiclass(std::span<const std::uint8_t> input);

/// Document readers: the envelope fields and the model record, no checks.
Decoded<ModelDoc> read_model_doc(Decoder& d);
Decoded<MultiClassDoc> read_multiclass_doc(Decoder& d);

// Pieces shared by every binary document codec.

/// The body after `magic`, or the serialization error `missing_magic_message`.
Result<std::span<const std::uint8_t>> strip_magic(std::span<const std::uint8_t> input, std::string_view magic,
                                                  std::string_view missing_magic_message);

/// `magic` followed by the body, in an exactly sized buffer.
Result<std::vector<std::uint8_t>> with_magic(std::string_view magic, const std::vector<std::uint8_t>& body);

/// Reads `body` whole with `read` under the limit of its length; a fault
/// becomes a serialization error, and bytes left over fail with
/// "trailing bytes after {doc_name}: decoded {}, {length_word} {}".
template <class Doc, class Read>
Result<Doc> read_whole(std::span<const std::uint8_t> body, Read&& read, std::string_view doc_name,
                       std::string_view length_word) {
  Decoder d(body, decode_limit(body.size()));
  Decoded<Doc> doc = read(d);
  if (!doc.ok()) return doc.error().to_error();
  if (d.consumed() != body.size()) {
    return NrError::serialization(
        fmt::format("trailing bytes after {}: decoded {}, {} {}", doc_name, d.consumed(), length_word, body.size()));
  }
  return std::move(doc).value();
}

}  // namespace norva::serialize
