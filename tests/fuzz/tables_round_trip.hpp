#pragma once
// The property the table-model document harnesses share: any bytes are
// refused cleanly (never as an internal fault: what a document holds is the
// reader's or the validation's to refuse) or decode to a valid model whose
// document writes, reads back and writes the same bytes again; the body
// reads alike under the chosen limit and unlimited.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/error/error.hpp"
#include "core/serialize/decoder.hpp"

namespace norva::fuzz {

inline void require(bool ok) {
  if (!ok) std::abort();
}

/// `decode` and `encode` the whole document, `read_doc` its body after the
/// 4-byte header.
template <class Decode, class ReadDoc, class Encode>
void check_tables_round_trip(std::span<const std::uint8_t> input, Decode decode, ReadDoc read_doc, Encode encode) {
  const auto model = decode(input);
  if (input.size() >= 4) {
    serialize::Decoder unlimited(input.subspan(4), serialize::Decoder::kUnlimited);
    const bool read_ok = read_doc(unlimited).ok();
    if (model.ok()) require(read_ok && unlimited.consumed() == input.size() - 4);
  }
  if (!model.ok()) {
    require(model.error().kind() != ErrorKind::Internal);
    return;
  }
  require(model->validate().ok());
  const auto written = encode(*model);
  require(written.ok());
  const auto again = decode(*written);
  require(again.ok());
  require(*encode(*again) == *written);
}

}  // namespace norva::fuzz
