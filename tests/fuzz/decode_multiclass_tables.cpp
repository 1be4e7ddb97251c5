// Any bytes are refused cleanly or decode, as a K-class table-model document,
// to a valid model whose document writes, reads back and writes the same
// bytes again; the body reads alike under the chosen limit and unlimited.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/serialize/decoder.hpp"
#include "core/serialize/tables_doc.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norva::serialize;
  const std::span<const std::uint8_t> input(data, size);
  const auto model = decode_multiclass_tables(input);
  if (input.size() >= 4) {
    Decoder unlimited(input.subspan(4), Decoder::kUnlimited);
    const bool read_ok = read_multiclass_tables_doc(unlimited).ok();
    if (model.ok()) require(read_ok && unlimited.consumed() == size - 4);
  }
  if (!model.ok()) return 0;
  require(model->validate().ok());
  const auto written = encode_multiclass_tables(*model);
  require(written.ok());
  const auto again = decode_multiclass_tables(*written);
  require(again.ok());
  require(*encode_multiclass_tables(*again) == *written);
  return 0;
}
