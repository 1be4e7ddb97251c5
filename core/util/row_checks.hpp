#pragma once
// The first row of a per-row list that a rule refuses, as the invalid input
// "{name}[{row}] must be {rule}, got {value}": one text for every per-row
// list a caller hands in.

#include <fmt/format.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "core/error/error.hpp"
#include "core/util/num_text.hpp"

namespace norva::util {

/// Success when `ok` accepts every value, else the first refused row.
template <class T, class Ok>
Status check_each_row(std::span<const T> values, std::string_view name, std::string_view rule, Ok ok) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!ok(values[i])) [[unlikely]] {
      return NrError::invalid_input(fmt::format("{}[{}] must be {}, got {}", name, i, rule, num(values[i])));
    }
  }
  return {};
}

}  // namespace norva::util
