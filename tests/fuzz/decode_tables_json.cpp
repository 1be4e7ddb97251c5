// Any text is refused cleanly (never as an internal fault) or decodes, as a
// tables or a multiclass-tables JSON document, to a valid model whose
// document writes, reads back to the same model bit for bit and writes the
// same text again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/serialize/json_tables.hpp"
#include "core/serialize/tables_doc.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check_tables(std::string_view text) {
  using namespace norva::serialize;
  const auto model = decode_tables_json(text);
  if (!model.ok()) {
    require(model.error().kind() != norva::ErrorKind::Internal);
    return;
  }
  require(model->validate().ok());
  const auto written = encode_tables_json(*model);
  require(written.ok());
  const auto again = decode_tables_json(*written);
  require(again.ok());
  // The binary form holds every persisted float's bit pattern.
  require(*encode_tables(*again) == *encode_tables(*model));
  require(*encode_tables_json(*again) == *written);
}

void check_multiclass_tables(std::string_view text) {
  using namespace norva::serialize;
  const auto model = decode_multiclass_tables_json(text);
  if (!model.ok()) {
    require(model.error().kind() != norva::ErrorKind::Internal);
    return;
  }
  require(model->validate().ok());
  const auto written = encode_multiclass_tables_json(*model);
  require(written.ok());
  const auto again = decode_multiclass_tables_json(*written);
  require(again.ok());
  require(*encode_multiclass_tables(*again) == *encode_multiclass_tables(*model));
  require(*encode_multiclass_tables_json(*again) == *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_tables(text);
  check_multiclass_tables(text);
  return 0;
}
