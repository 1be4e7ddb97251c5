#pragma once
// Outer bagging: n_bags boosted models, each fitted on its own resample of
// the fit rows, averaged with equal weights by model soup.
//
//   bag b:  draw rows -> early-stopping rows -> training-mass guard ->
//           row subset -> fit_single (seed and bag index of b) ->
//           in-bag flags [-> out-of-bag raw scores, with cell_refit]
//   then:   soup of the bags in bag order, bag membership attached
//           [-> out-of-bag cell correction, with cell_refit]
//
// The bags run as one parallel map on the caller's pool. Every draw and every
// bag seed is a pure function of the seed, the bag index and the rows, and
// the results are merged in bag order, so the model does not depend on the
// number of threads; the pool only decides which bags run together.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/boosters/booster_config.hpp"
#include "core/cat/types.hpp"
#include "core/data/binned.hpp"
#include "core/engine/boost/sample/holdout.hpp"
#include "core/engine/mod/config.hpp"
#include "core/engine/mod/fit_inputs.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"

namespace norva::engine::boost {

/// Rows per bag: round(bag_subsample × n_rows) half away from zero in f64,
/// saturated to u64, clamped to 1..=n_rows.
std::uint64_t bag_row_count(float bag_subsample, std::uint64_t n_rows);

/// Rows drawn from the eligible (non-holdout) rows when a fixed holdout is
/// given: max(1, ceil(bag_rows × eligible / n_rows)) in f64, saturated.
std::uint64_t masked_bag_row_count(std::uint64_t bag_rows, std::uint64_t eligible, std::uint64_t n_rows);

/// The rows one bag trains on and its early-stopping flags (one per entry).
struct BagRows {
  std::vector<std::uint32_t> rows;  ///< draw order; bootstrap repeats kept; holdout rows appended
  std::optional<HoldoutMask> holdout;
};

/// Bag b's final row list: the draw (by groups, subagging or bootstrap; over
/// the eligible rows under a fixed holdout), its early-stopping rows and the
/// training-mass guard. `strata` covers every fit row.
Result<BagRows> draw_bag_rows(const Config& config, const FitSpec& spec, std::uint32_t bag, std::uint32_t n_rows,
                              std::uint64_t bag_rows, bool subagging,
                              std::optional<std::span<const std::uint32_t>> strata);

/// Seed of bag b's own fit: mix64(seed ^ b × 0x9E3779B97F4A7C15 ^ 0x7EB08EDA39C9CB72).
std::uint64_t bag_seed(std::uint64_t seed, std::uint32_t bag);

/// The outer-bagged model: one plain fit for a single bag, else the soup of
/// the bags with their membership, and with `cell_refit` its guarded
/// out-of-bag cell correction.
Result<Model> fit_outer_bag(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                            const FitSpec& spec, const cat::CatEncoderStore& encoders, float bag_subsample,
                            std::uint16_t n_bags,
                            const std::optional<boosters::EnsembleSpec::CellRefit>& cell_refit);

}  // namespace norva::engine::boost
