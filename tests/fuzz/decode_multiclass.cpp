// Any input is refused cleanly or decodes to a valid K-class model whose
// document writes and reads back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/serialize/binary_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norva::serialize;
  const auto model = decode_multiclass(std::span(data, size));
  if (!model.ok()) return 0;
  if (!model->validate().ok()) std::abort();
  const auto bytes = encode_multiclass(*model);
  if (!bytes.ok()) std::abort();
  const auto again = decode_multiclass(*bytes);
  if (!again.ok()) std::abort();
  const auto bytes_again = encode_multiclass(*again);
  if (!bytes_again.ok() || *bytes_again != *bytes) std::abort();
  return 0;
}
