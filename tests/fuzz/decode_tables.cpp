// Any bytes are refused cleanly or decode, as a single table-model document,
// to a valid model whose document writes, reads back and writes the same
// bytes again; the body reads alike under the chosen limit and unlimited.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/serialize/tables_doc.hpp"
#include "tests/fuzz/tables_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norva::serialize;
  norva::fuzz::check_tables_round_trip(std::span<const std::uint8_t>(data, size), decode_tables, read_tables_doc,
                                       encode_tables);
  return 0;
}
