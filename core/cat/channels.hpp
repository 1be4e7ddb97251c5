#pragma once
// Categorical channel expansion for fits. A raw categorical feature becomes
// one binned axis per target-statistic channel:
//
//   channel id 0      the mean channel (the booster's main settings)
//   channel id 1      the count channel
//   channel id k + 2  the class-frequency channel of class k (multiclass only)
//
// Axis order after binning: the numeric raw features, one axis each, then per
// categorical raw feature (in raw order) one axis per channel in list order.
// So channel position p of categorical feature j sits on axis
//   n_numeric + (channel counts of the categorical features before j) + p.
// The per-raw inputs that must follow this expansion (monotone map, feature
// names) are translated here too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cat/options.hpp"
#include "core/cat/types.hpp"
#include "core/constraints/monotone_map.hpp"
#include "core/data/binned.hpp"
#include "core/data/ids.hpp"
#include "core/error/error.hpp"

namespace norva::cat {

/// The channel ids of one categorical raw feature, ascending, never empty.
using ChannelList = std::vector<TsEncodingId>;

/// The channels of one raw feature with these labels. The level count after
/// rare pooling (under `settings`) is taken only when a channel beyond the
/// mean one is possible; `n_classes` is absent in single-output fits.
Result<ChannelList> categorical_channel_ids(std::span<const std::string> labels,
                                            std::optional<std::span<const float>> weight,
                                            std::optional<std::span<const float>> exposure, const ChannelFlags& flags,
                                            const TsConfig& settings, std::uint32_t count_min_levels,
                                            std::uint32_t class_freq_min_levels,
                                            std::optional<std::uint64_t> n_classes);

/// The binning's categorical input of a single-output fit and the channel
/// list of every `cat_x` entry.
struct CategoricalInput {
  std::vector<ChannelList> channel_lists;        ///< one per `cat_x` entry, in raw order
  std::vector<data::CategoricalColumn> columns;  ///< entries in raw order, channels in list order
};

/// Channels and columns of every `cat_x` entry (raw id n_numeric + j); the
/// columns borrow the labels of `cat_x` and the settings passed in, which
/// must outlive them. `count_settings` is null when the booster has none.
Result<CategoricalInput> collect_categorical_columns(std::span<const std::vector<std::string>> cat_x,
                                                     std::size_t n_numeric,
                                                     std::optional<std::span<const float>> weight,
                                                     std::optional<std::span<const float>> exposure,
                                                     const ChannelFlags& flags, const TsConfig& main_settings,
                                                     const TsConfig* count_settings,
                                                     std::uint32_t count_min_levels,
                                                     std::uint32_t class_freq_min_levels);

/// Re-keys a map keyed by raw index to one keyed by axis: a categorical
/// feature's sign goes to each of its channel axes; keys naming no raw
/// feature are dropped.
Result<constraints::MonotoneMap> expand_monotone_map_for_cat_channels(const constraints::MonotoneMap& map,
                                                                      std::size_t n_numeric,
                                                                      std::span<const ChannelList> channel_lists);

/// One name per axis from one name per raw feature: a categorical feature's
/// first channel keeps its name, each further channel adds a suffix
/// ("#mean", "#count", "#cls{k}").
Result<std::vector<std::string>> expand_feature_names_for_cat_channels(std::vector<std::string> names,
                                                                      std::size_t n_numeric,
                                                                      std::span<const ChannelList> channel_lists);

/// The distinct channel ids of the CategoricalTS axes of `raw`, ascending.
std::vector<TsEncodingId> categorical_encoding_ids_for_raw(std::span<const AxisProvenance> provenance, FeatureId raw);

}  // namespace norva::cat
