// Any text is refused cleanly or decodes, as a single-model or a K-class
// JSON document, to a valid model whose document writes, reads back to the
// same model bit for bit and writes the same text again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/serialize/binary_codec.hpp"
#include "core/serialize/json_model.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check_single(std::string_view text) {
  using namespace norva::serialize;
  const auto doc = decode_doc_json(text);
  if (!doc.ok()) return;
  require(doc->model.validate().ok());
  const auto written = encode_model_json(doc->model);
  require(written.ok());
  const auto again = decode_doc_json(*written);
  require(again.ok());
  // The binary form holds every persisted float's bit pattern.
  require(*encode_model(again->model) == *encode_model(doc->model));
  require(*encode_model_json(again->model) == *written);
}

void check_multiclass(std::string_view text) {
  using namespace norva::serialize;
  const auto model = decode_multiclass_json(text);
  if (!model.ok()) return;
  require(model->validate().ok());
  const auto written = encode_multiclass_json(*model);
  require(written.ok());
  const auto again = decode_multiclass_json(*written);
  require(again.ok());
  require(*encode_multiclass(*again) == *encode_multiclass(*model));
  require(*encode_multiclass_json(*again) == *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_single(text);
  check_multiclass(text);
  return 0;
}
