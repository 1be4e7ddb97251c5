#pragma once
// Debug form of a list of bin bytes in messages: [3, 1].

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <span>
#include <string>

namespace norva::util {

inline std::string bytes_text(std::span<const std::uint8_t> bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

}  // namespace norva::util
