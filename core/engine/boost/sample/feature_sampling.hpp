#pragma once
// Per-round sampling of the binned axes a tree may split on.
//
// Every axis gets a key hashed from (seed, round, axis id) and the axes with
// the smallest keys are taken. An axis's key does not depend on the other
// candidates, so the subset for a given seed, round and candidate set is
// fixed, and rounds draw independently of each other.

#include <cstdint>
#include <span>
#include <vector>

namespace norva::engine::boost {

/// The axes offered to round `round`'s tree, ascending: ceil(colsample_bytree
/// × n) of the n candidates (at least 1, the fraction widened to f64 first).
/// No candidate or a fraction >= 1: the candidates unchanged, in their order.
std::vector<std::uint32_t> sample_axes(std::span<const std::uint32_t> candidates, std::uint64_t seed,
                                       std::uint32_t round, float colsample_bytree);

}  // namespace norva::engine::boost
