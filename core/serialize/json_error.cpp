/*
 * Turns a JSON reader or writer failure into a serialization error, adding line and column only
 * when the failure has a position.
 */
#include "core/serialize/json_error.hpp"

#include <fmt/format.h>

namespace norva::serialize {

NrError serialization_error(const JsonError& error) {
  if (error.line == 0) return NrError::serialization(error.message);
  return NrError::serialization(fmt::format("{} at line {} column {}", error.message, error.line, error.column));
}

}  // namespace norva::serialize
