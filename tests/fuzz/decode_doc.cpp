// Any input is refused cleanly or decodes to a valid model whose document
// writes and reads back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/serialize/binary_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norva::serialize;
  const auto doc = decode_doc(std::span(data, size));
  if (!doc.ok()) return 0;
  if (!doc->model.validate().ok()) std::abort();
  // Written at its content minimum, then stable under another round.
  const auto bytes = encode_model(doc->model);
  if (!bytes.ok()) std::abort();
  const auto again = decode_doc(*bytes);
  if (!again.ok()) std::abort();
  const auto bytes_again = encode_model(again->model);
  if (!bytes_again.ok() || *bytes_again != *bytes) std::abort();
  return 0;
}
