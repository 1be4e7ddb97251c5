/*
 * Picks the subset of split axes a round's tree may use. Each candidate axis gets a hash key from
 * the seed, the round and its id, and the k axes with the smallest keys are kept and returned in
 * ascending order. The count k is worked out from the fraction and the number of candidates.
 */
#include "core/engine/boost/sample/feature_sampling.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/engine/boost/sample/draw_hash.hpp"
#include "core/util/float.hpp"

namespace norva::engine::boost {

std::vector<std::uint32_t> sample_axes(std::span<const std::uint32_t> candidates, std::uint64_t seed,
                                       std::uint32_t round, float colsample_bytree) {
  const std::size_t n = candidates.size();
  if (n == 0 || colsample_bytree >= 1.0f) return {candidates.begin(), candidates.end()};
  // 0.3f widens to slightly above 0.3, so 0.3 of 10 candidates is ceil(3.0000001...) = 4 axes, not
  // 3.
  const double want = std::ceil(static_cast<double>(colsample_bytree) * static_cast<double>(n));
  const auto m = util::saturating_cast<std::uint64_t>(want);
  // A fraction of 0 gives want 0, so k is raised to 1. m above n is capped at n.
  const std::size_t k = m == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(m, n));

  const std::uint64_t base = seed ^ kAxisDrawPurpose;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  keyed.reserve(n);
  for (const std::uint32_t a : candidates) keyed.emplace_back(draw_key(base, round, a), a);
  // Pairs compare by key, then axis: the first k of that order.
  std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(k), keyed.end());
  std::vector<std::uint32_t> chosen;
  chosen.reserve(k);
  for (std::size_t i = 0; i < k; ++i) chosen.push_back(keyed[i].second);
  // The partial sort leaves the chosen axes in key order, so they are re-sorted into id order.
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

}  // namespace norva::engine::boost
