#pragma once
// The `basis_json` argument of the rating-table methods, read into a rating
// basis with the lock held, before any core work.

#include <optional>
#include <string>

#include "core/serialize/rating_export.hpp"
#include "python/src/py_ref.hpp"

namespace norva::py {

/// Nothing for None, else the parsed basis; false with SerializationError
/// ("could not parse RatingBasis JSON: {}") set.
bool parse_rating_basis(const std::optional<std::string>& text, std::optional<serialize::RatingBasis>& out);

}  // namespace norva::py
