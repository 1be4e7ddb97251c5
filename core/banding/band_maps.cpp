/*
 * Builds the per-axis band labellings that banding works with. labels turns a sorted prefix of
 * cuts into a band for every merged cell, through each cell's position. common_refinement and
 * piece_map relate two labellings of the same cells, and refines tests whether one nests inside
 * the other. band_mass spreads a normalized reference measure over the bands. Functions taking two
 * parallel spans walk only their common prefix, and a label out of range becomes an index error
 * rather than a write past the output.
 */
#include "core/banding/band_maps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "core/banding/banded.hpp"
#include "core/util/checked.hpp"

namespace norva::banding {

// Records the first coarse label seen with each fine label; a later entry giving that fine label a
// different coarse label breaks the nesting. For example, fine {0,1,1} with coarse {0,0,1} fails
// at the third entry, and empty inputs always refine.
bool refines(std::span<const std::uint32_t> fine, std::span<const std::uint32_t> coarse) {
  std::unordered_map<std::uint32_t, std::uint32_t> seen;
  const std::size_t n = std::min(fine.size(), coarse.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto [it, inserted] = seen.emplace(fine[i], coarse[i]);
    if (!inserted && it->second != coarse[i]) return false;
  }
  return true;
}

// Later entries overwrite earlier ones, so the last cell of a target band decides its piece;
// target bands with no cells keep the 0 of the fresh allocation.
Result<std::vector<std::uint64_t>> piece_map(std::uint64_t k, std::span<const std::uint32_t> target,
                                             std::span<const std::uint32_t> piece) {
  NR_ASSIGN_OR_RETURN(std::vector<std::uint64_t> out,
                      util::try_alloc<std::uint64_t>(static_cast<std::size_t>(k), "piece map"));
  const std::size_t n = std::min(target.size(), piece.size());
  for (std::size_t m = 0; m < n; ++m) {
    if (target[m] >= k) return index_error("piece map");
    out[target[m]] = piece[m];
  }
  return out;
}

AxisBands common_refinement(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> label_of;
  AxisBands out;
  const std::size_t n = std::min(a.size(), b.size());
  out.map.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // label_of.size() is evaluated before the insertion, so a new pair takes the next number: a
    // {0,0,1} with b {0,1,1} gives map {0,1,2} and count 3.
    const auto [it, inserted] = label_of.emplace(std::pair{a[i], b[i]}, static_cast<std::uint32_t>(label_of.size()));
    out.map.push_back(it->second);
  }
  out.count = label_of.size();
  return out;
}

Result<AxisBands> labels(std::span<const std::uint32_t> cuts, std::size_t k,
                         std::span<const std::uint32_t> positions) {
  std::vector<std::uint32_t> used(cuts.begin(), cuts.begin() + static_cast<std::ptrdiff_t>(std::min(k, cuts.size())));
  std::sort(used.begin(), used.end());
  const std::size_t p = positions.size();

  // Band of every position; a cut equal to f (f >= 2) opens a band at f.
  std::vector<std::uint32_t> band_of_position(p, 0);
  // The counter starts at 1 because position 0 keeps band 0 alone. Every cut equal to f bumps the
  // counter, so duplicate cuts leave empty bands between them.
  std::uint32_t counter = 1;
  std::size_t next = 0;
  for (std::size_t f = 1; f < p; ++f) {
    if (f == 1) {
      while (next < used.size() && used[next] <= 1) ++next;
    } else {
      while (next < used.size() && used[next] < f) ++next;
      while (next < used.size() && used[next] == f) {
        ++counter;
        ++next;
      }
    }
    band_of_position[f] = counter;
  }

  AxisBands out;
  out.map.reserve(p);
  for (const std::uint32_t pos : positions) {
    if (pos >= p) return index_error("label position");
    out.map.push_back(band_of_position[pos]);
  }
  // The band count is bands 0..counter; for cuts {3,5} over positions 0..6, the counter ends at 3
  // and the count is 4.
  out.count = p < 2 ? 1 : std::uint64_t{counter} + 1;
  return out;
}

Result<std::vector<double>> band_mass(std::span<const double> weights, std::span<const std::uint32_t> bands,
                                      std::uint64_t count, std::string_view what) {
  double total = 0.0;
  // The total includes weights beyond the bands span, so the shares of the walked prefix can sum
  // to less than 1.
  for (const double w : weights) total += w;
  if (total == 0.0) {
    return NrError::invalid_input(fmt::format("band masses of {} have a zero total weight", what));
  }
  NR_ASSIGN_OR_RETURN(std::vector<double> mass, util::try_alloc<double>(static_cast<std::size_t>(count), "band mass"));
  const std::size_t n = std::min(weights.size(), bands.size());
  for (std::size_t j = 0; j < n; ++j) {
    if (bands[j] >= count) return index_error("band mass");
    mass[bands[j]] += weights[j] / total;
  }
  return mass;
}

}  // namespace norva::banding
