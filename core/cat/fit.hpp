#pragma once
// Fitting one categorical channel: settings check, row terms, rare pooling,
// interning, the prior, the shrinkage strength, the full-data encoder with
// its Fisher bins, and the leakage-free training column.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/cat/levels.hpp"
#include "core/cat/types.hpp"
#include "core/error/error.hpp"

namespace norva::cat {

/// A fitted channel and its training column (one encoding per row that does
/// not see the row's own target).
struct CatFit {
  CatEncoder encoder;
  std::vector<float> train;
};

/// Fits one channel on the given rows; `seed` seeds the leakage schemes.
Result<CatFit> fit_cat_encoder(std::span<const std::string_view> labels, std::span<const float> y,
                               const TsConfig& config, std::optional<std::span<const float>> weights,
                               std::optional<std::span<const float>> exposure, std::uint64_t seed, FeatureId raw,
                               TsEncodingId id);

/// The target-free frequency channel: ln(1 + n * W_level / W_total).
Result<CatFit> fit_count_encoder(std::span<const std::string_view> labels, const TsConfig& config,
                                 std::optional<std::span<const float>> weights,
                                 std::optional<std::span<const float>> exposure, FeatureId raw, TsEncodingId id);

/// The full-data encoder; `config.smooth` must already be Fixed.
Result<CatEncoder> full_data_encoder(FeatureId raw, TsEncodingId id, std::span<const std::uint32_t> level_ids,
                                     std::span<const std::string_view> level_labels, float base,
                                     std::span<const CatRowTerm> terms, const TsConfig& config,
                                     const MemberMap& members);

/// Sorts levels by (encoding in total order, label bytes) and numbers their
/// distinct encodings 1, 2, ... (spread over 1..=254 beyond 254 values).
Status assign_fisher_bins(std::vector<CatLevel>& levels);

}  // namespace norva::cat
