#pragma once
// Sorting of a column's finite points as integer keys, for grid building.
//
// A point (value, weight) becomes one unsigned key whose integer order is the
// points' order: the value's IEEE total-order key, and with weights that key
// in the high half of a u64 with the weight's total-order key below it:
//
//     unweighted:  key = total_order_key(value)                      (u32)
//     weighted:    key = total_order_key(value) << 32 | total_order_key(weight as f32)
//
// Weights are finite f32 widened to f64 exactly, so their order as f32 is
// their order as f64. Points with equal keys are bitwise equal, so any sort
// of the keys yields exactly the points of a stable comparison sort. The sort
// is an LSD radix sort with 11-bit digits (three passes for u32, six for
// u64; a pass whose digit is the same for every key is skipped).

#include <cstddef>
#include <cstdint>
#include <bit>
#include <span>

#include "core/util/float.hpp"

namespace norva::data::keys {

/// The f32 whose total-order key is k (the inverse of util::total_order_key).
inline float value_of_key(std::uint32_t k) {
  return std::bit_cast<float>((k & 0x80000000u) ? (k & 0x7fffffffu) : ~k);
}

/// Sorts `keys` ascending; `scratch` must hold as many entries. The result
/// ends in `keys`.
void radix_sort(std::span<std::uint32_t> keys, std::span<std::uint32_t> scratch);
void radix_sort(std::span<std::uint64_t> keys, std::span<std::uint64_t> scratch);

}  // namespace norva::data::keys
