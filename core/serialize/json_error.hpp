#pragma once
// A failure of the JSON reader or writer, and its conversion into the
// serialization kind of NrError.

#include <cstdint>
#include <string>

#include "core/error/error.hpp"

namespace norva::serialize {

/// The message of a JSON failure and where the reader stood when it found it.
struct JsonError {
  std::string message;
  std::uint64_t line = 0;    // counted from 1; 0 when the failure has no position (the writer's)
  std::uint64_t column = 0;  // bytes from the start of the line
};

/// "{message} at line {line} column {column}", or the message alone when the
/// failure has no position.
NrError serialization_error(const JsonError& error);

}  // namespace norva::serialize
