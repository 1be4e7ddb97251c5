#pragma once
// The rating basis as callers write it, read under the strict JSON record
// rules (object or positional array forms, unlisted keys skipped, repeated
// keys refused, nothing but whitespace after the value):
//
//   {"reference": [{"feature_set": [0, 2], "coord": [1, 3]}]}
//   [[[[0, 2], [1, 3]]]]
//
// Only the shape is judged here: whether the references name tables of a
// bank, and with the right number of cells, is the export's concern.

#include <string_view>

#include "core/error/error.hpp"
#include "core/serialize/rating_export.hpp"

namespace norva::serialize {

/// The basis, or the serialization error "could not parse RatingBasis JSON:
/// {reader failure at line and column}".
Result<RatingBasis> parse_rating_basis(std::string_view text);

}  // namespace norva::serialize
