#pragma once
// The rows each outer bag trains on, and the guard that keeps positive sample
// weight in a bag's training part.
//
// Every draw is a pure function of (seed, bag, row count, target count,
// strata), so the membership a fitted ensemble reports is exactly the one
// its bags trained on, whatever the thread count:
//
//   bootstrap   row_i = key(seed ^ kRowDrawPurpose, bag, i) mod n   (draw order, repeats)
//   subagging   partial Fisher-Yates shuffle driven by a PCG stream,
//               the first m positions, sorted ascending            (no repeats)
//   stratified  per stratum its largest-remainder share of m, each from
//               its own stream (bag, stratum)
//   groups      whole groups drawn by subagging over group numbers

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/boost/sample/holdout.hpp"
#include "core/engine/mod/fit_inputs.hpp"
#include "core/error/error.hpp"

namespace norva::engine::boost {

/// `n_draws` rows drawn with replacement from 0..n_rows in draw order; empty when n_rows is 0.
Result<std::vector<std::uint32_t>> bootstrap_rows(std::uint64_t seed, std::uint32_t bag, std::uint64_t n_rows,
                                                  std::uint64_t n_draws);

/// min(m, n) distinct items of 0..n, ascending; with strata (one per item)
/// each stratum contributes its `stratified_apportionment` share.
Result<std::vector<std::uint32_t>> subagging_rows_dispatch(std::uint64_t seed, std::uint32_t bag, std::uint64_t n,
                                                           std::optional<std::span<const std::uint32_t>> strata,
                                                           std::uint64_t m);

/// Largest-remainder counts per stratum (sizes in stratum order) that add up
/// to min(m, total size), none above its stratum's size.
std::vector<std::uint64_t> stratified_apportionment(std::span<const std::uint64_t> sizes, std::uint64_t m);

/// Whole groups (rows with equal ids), about m rows' worth, drawn without
/// replacement; the union of their rows, ascending.
Result<std::vector<std::uint32_t>> group_subagging_rows(std::uint64_t seed, std::uint32_t bag,
                                                        std::span<const std::uint32_t> groups,
                                                        std::optional<std::span<const std::uint32_t>> strata,
                                                        std::uint64_t m);

/// When the caller gave weights and no training entry of the bag names a row
/// of positive weight, brings the first positive-weight row outside the fixed
/// holdout (with its whole bag group) into the bag's training part.
Status ensure_bag_training_mass(std::vector<std::uint32_t>& rows, std::optional<HoldoutMask>& holdout,
                                const FitSpec& spec);

}  // namespace norva::engine::boost
