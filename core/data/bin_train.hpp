#pragma once
// Training-time binning with categorical columns and an optional holdout.
//
// Numeric grids are built from every row (holdout rows included) with the
// caller's weights. Each categorical channel's encoder is fitted on the
// training rows proper; the training view carries their leakage-free
// encodings and the holdout rows' serving encodings, the serving view
// encodes every row as serving would.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/cat/types.hpp"
#include "core/data/binned.hpp"
#include "core/data/grid.hpp"
#include "core/error/error.hpp"

namespace norva::data {

/// The two views of one fit's binned rows and the fitted encoders. Axes:
/// numeric columns in input order, then categorical channels in input order.
struct FittedBinnedData {
  BinnedMatrix train;
  BinnedMatrix serve;
  cat::CatEncoderStore encoders;
};

namespace bin {

/// Bins every column for a fit; `holdout[i]` true marks a holdout row.
Result<FittedBinnedData> bin_train_columns_with_holdout(std::span<const NumericColumn> numeric,
                                                        std::span<const CategoricalColumn> categorical,
                                                        std::span<const float> targets, std::size_t n_rows,
                                                        std::optional<std::span<const float>> weights,
                                                        std::optional<std::span<const float>> exposure,
                                                        const BinConfig& config, std::uint64_t seed,
                                                        std::optional<std::span<const bool>> holdout);

}  // namespace bin

/// (axis, copy of its training bins) for each categorical axis that is its
/// raw feature's only axis and whose levels share a bin, in axis order.
Result<std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>> training_categorical_bins(
    const BinnedMatrix& train, const cat::CatEncoderStore& encoders);

}  // namespace norva::data
