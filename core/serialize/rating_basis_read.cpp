/*
 * Parses rating-basis JSON text into a RatingBasis with the strict record reader. read_basis reads
 * the one-field outer record, whose list holds two-field references, and then requires the reader
 * to finish at the end of the text. parse_rating_basis adds the serialization-error prefix to any
 * failure.
 */
#include "core/serialize/rating_basis_read.hpp"

#include "core/serialize/json_reader.hpp"
#include "core/serialize/json_record.hpp"

namespace norva::serialize {
namespace {

using json::read_record;
using json::read_unsigned;
using json::read_vector;
using json::Record;
using json::store;

Result<std::vector<std::uint32_t>> read_ids(JsonReader& r) {
  return read_vector<std::uint32_t>(r, read_unsigned<std::uint32_t>);
}

Result<RatingReference> read_reference(JsonReader& r) {
  // The callback gets the index of the field it is reading: 0 fills feature_set and 1 fills coord,
  // in both the keyed and the positional form.
  static const Record<2> kRec{"struct RatingReference", {{{"feature_set"}, {"coord"}}}};
  RatingReference ref;
  NR_TRY(read_record(r, kRec, [&](std::size_t i) -> Status {
    return i == 0 ? store(ref.feature_set, read_ids(r)) : store(ref.coord, read_ids(r));
  }));
  return ref;
}

Result<RatingBasis> read_basis(std::string_view text) {
  static const Record<1> kRec{"struct RatingBasis", {{{"reference"}}}};
  JsonReader r(text);
  RatingBasis basis;
  NR_TRY(read_record(r, kRec, [&](std::size_t) -> Status {
    return store(basis.reference, read_vector<RatingReference>(r, read_reference));
  }));
  // Trailing text other than whitespace fails here, after a well-formed record.
  NR_TRY(r.finish());
  return basis;
}

}  // namespace

Result<RatingBasis> parse_rating_basis(std::string_view text) {
  Result<RatingBasis> basis = read_basis(text);
  if (!basis.ok()) {
    // Any reader failure is re-wrapped as a serialization error, with its message kept after the
    // fixed prefix.
    return NrError::serialization("could not parse RatingBasis JSON: " + std::move(basis).error().message());
  }
  return basis;
}

}  // namespace norva::serialize
