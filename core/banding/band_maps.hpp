#pragma once
// Band maps of one axis: from cuts, between two labellings of the same
// cells, and the band masses of a reference measure.
//
//   cells        0   1   2   3   4   5   6
//   labels({3,5})0   1   1   2   2   3   3      (cell 0, the missing cell,
//                                                is always a band of its own)
//   fine  T      0   1   2   2
//   coarse P     0   0   1   1      refines(T, P): every T band inside one P band
//   piece map over T's bands: [0, 0, 1]          (T band -> the P band holding it)

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.hpp"

namespace norva::banding {

/// A band map with its band count.
struct AxisBands {
  std::vector<std::uint32_t> map;
  std::uint64_t count = 0;
};

/// True when every fine label meets a single coarse label over the common
/// prefix of the two lists (so the fine labelling refines the coarse one).
bool refines(std::span<const std::uint32_t> fine, std::span<const std::uint32_t> coarse);

/// Per target band (K of them), the piece band holding its cells; a target
/// band without cells keeps 0. "piece map" when a target label is not below K.
Result<std::vector<std::uint64_t>> piece_map(std::uint64_t k, std::span<const std::uint32_t> target,
                                             std::span<const std::uint32_t> piece);

/// The common refinement of two labellings over their common prefix: each
/// distinct pair of labels is a band, numbered in order of first appearance.
AxisBands common_refinement(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

/// The band map of an axis from the first `k` of its cuts (sorted first) and
/// the position of every merged cell: a cut at position f >= 2 starts a new
/// band at f; cuts at 0 and 1 never split, and position 0 is a band alone.
Result<AxisBands> labels(std::span<const std::uint32_t> cuts, std::size_t k,
                         std::span<const std::uint32_t> positions);

/// Each band's share of the total weight, entry j falling in band bands[j].
/// A total of zero is the invalid input "band masses of {what} have a zero
/// total weight" rather than a list of non-finite shares.
Result<std::vector<double>> band_mass(std::span<const double> weights, std::span<const std::uint32_t> bands,
                                      std::uint64_t count, std::string_view what);

}  // namespace norva::banding
