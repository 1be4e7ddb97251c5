#pragma once
// A JSON text written whole, with a failed allocation as an error value
// instead of an exception: the one guard every report writer runs under.
//
//   json_text(layout, write)       the text, or the internal error
//                                  "report JSON allocation failed"
//   serialized(what, text)         a failure as the serialization error
//                                  "could not serialize {what}: {message}"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/serialize/json_writer.hpp"
#include "core/util/checked.hpp"

namespace norva::serialize {

/// The text `write(JsonWriter&)` puts into a fresh writer of `layout`.
template <class Write>
Result<std::string> json_text(JsonWriter::Layout layout, Write&& write) {
  JsonWriter w(layout);
  NR_TRY(util::try_grow("report JSON", [&] { write(w); }));
  return w.take();
}

/// `text` as it is, or its failure as a serialization error naming `what`.
inline Result<std::string> serialized(std::string_view what, Result<std::string> text) {
  if (text.ok()) return text;
  return NrError::serialization(fmt::format("could not serialize {}: {}", what, text.error().message()));
}

}  // namespace norva::serialize
