/*
 * Builds the failure texts of the JSON record readers: the length phrase of the array form and the
 * backquoted list of accepted names.
 */
#include "core/serialize/json_record.hpp"

#include <fmt/format.h>

namespace norva::serialize::json {

std::string length_text(std::string_view type_text, std::size_t n) {
  // For n = 1 this gives "struct Split with 1 element"; any other count, zero included, takes
  // "elements".
  return fmt::format("{} with {} {}", type_text, n, n == 1 ? "element" : "elements");
}

std::string name_list(const std::string_view* names, std::size_t n) {
  if (n == 1) return fmt::format("`{}`", names[0]);
  if (n == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace norva::serialize::json
