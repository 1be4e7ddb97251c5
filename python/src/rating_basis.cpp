/*
 * Reads the optional basis text into a rating basis and raises a core parse failure as a Python
 * exception; an absent text leaves the output empty and succeeds.
 */
#include "python/src/rating_basis.hpp"

#include <utility>

#include "core/serialize/rating_basis_read.hpp"
#include "python/src/errors.hpp"

namespace norva::py {

bool parse_rating_basis(const std::optional<std::string>& text, std::optional<serialize::RatingBasis>& out) {
  out.reset();
  if (!text) return true;
  Result<serialize::RatingBasis> basis = serialize::parse_rating_basis(*text);
  if (!basis.ok()) {
    raise_nr(std::move(basis).error());
    return false;
  }
  out = std::move(*basis);
  return true;
}

}  // namespace norva::py
