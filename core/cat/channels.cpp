/*
 * Turns each raw categorical feature into a list of channel ids, then maps per-raw-feature inputs
 * onto the resulting axes. categorical_channel_ids decides one feature's channels from the flags
 * and, when needed, from its level count after rare pooling. collect_categorical_columns calls it
 * for every feature of a single-output fit and builds one binning column per channel. The expand
 * functions then walk those lists in raw order to give each channel axis its raw feature's
 * monotone sign and a name.
 */
#include "core/cat/channels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "core/cat/queries.hpp"
#include "core/util/checked.hpp"

namespace norva::cat {
namespace {

constexpr std::uint8_t kMeanChannel = 0;
constexpr std::uint8_t kCountChannel = 1;
// Channel ids 0 and 1 are fixed; class k takes id k + 2.
constexpr std::uint8_t kFirstClassChannel = 2;
// Class k takes channel k + 2, and channel ids are one byte.
constexpr std::uint64_t kMaxClassChannels = std::numeric_limits<std::uint8_t>::max() - kFirstClassChannel + 1;

constexpr const char* kNoChannelAxis = "categorical raw feature emitted no channel axis";

// E.g. id 0 gives "#mean", id 1 "#count" and id 5 "#cls3".
std::string channel_suffix(TsEncodingId id) {
  if (id.value == kMeanChannel) return "#mean";
  if (id.value == kCountChannel) return "#count";
  return fmt::format("#cls{}", id.value - kFirstClassChannel);
}

}  // namespace

Result<ChannelList> categorical_channel_ids(std::span<const std::string> labels,
                                            std::optional<std::span<const float>> weight,
                                            std::optional<std::span<const float>> exposure, const ChannelFlags& flags,
                                            const TsConfig& settings, std::uint32_t count_min_levels,
                                            std::uint32_t class_freq_min_levels,
                                            std::optional<std::uint64_t> n_classes) {
  // Only the mean channel can result: skip the level count (a default fit
  // never pools levels here).
  const bool class_possible = flags.class_freq && n_classes.has_value();
  // With neither a count channel nor class channels possible, the result is the mean channel
  // alone, and pooling is skipped.
  if (!flags.count && !class_possible) return ChannelList{TsEncodingId{kMeanChannel}};

  // The labels are viewed as string_views because post_pooling_level_count takes views.
  NR_ASSIGN_OR_RETURN(std::vector<std::string_view> views,
                      util::try_alloc<std::string_view>(labels.size(), "categorical channel labels"));
  std::copy(labels.begin(), labels.end(), views.begin());
  NR_ASSIGN_OR_RETURN(const std::size_t levels, post_pooling_level_count(views, weight, exposure, settings.target,
                                                                              settings.min_data_per_group));

  // Class channels need a class count and at least class_freq_min_levels pooled levels.
  const bool class_on = class_possible && levels >= class_freq_min_levels;
  ChannelList out;
  // A feature with too few levels for class channels keeps the mean channel.
  if (!(class_on && !flags.mean)) out.push_back(TsEncodingId{kMeanChannel});
  // The count channel needs its flag and at least count_min_levels pooled levels.
  if (flags.count && levels >= count_min_levels) out.push_back(TsEncodingId{kCountChannel});
  if (class_on) {
    // Above 254 classes, k + 2 would no longer fit the one-byte id.
    if (*n_classes > kMaxClassChannels) {
      return NrError::invalid_config(
          fmt::format("cat_channels=['class_freq'] supports at most {} classes (encoder ids are u8), got {}",
                      kMaxClassChannels, *n_classes));
    }
    for (std::uint64_t k = 0; k < *n_classes; ++k) {
      out.push_back(TsEncodingId{static_cast<std::uint8_t>(k + kFirstClassChannel)});
    }
  }
  // The list can be empty only when class channels are on with zero classes and no mean or count
  // channel was added; the mean channel keeps the list non-empty.
  if (out.empty()) out.push_back(TsEncodingId{kMeanChannel});
  return out;
}

Result<CategoricalInput> collect_categorical_columns(std::span<const std::vector<std::string>> cat_x,
                                                     std::size_t n_numeric,
                                                     std::optional<std::span<const float>> weight,
                                                     std::optional<std::span<const float>> exposure,
                                                     const ChannelFlags& flags, const TsConfig& main_settings,
                                                     const TsConfig* count_settings,
                                                     std::uint32_t count_min_levels,
                                                     std::uint32_t class_freq_min_levels) {
  CategoricalInput input;
  NR_TRY(util::try_reserve(input.channel_lists, cat_x.size(), "categorical channel lists"));
  for (std::size_t j = 0; j < cat_x.size(); ++j) {
    // The raw id is n_numeric + j and must fit in 32 bits.
    const std::size_t raw = n_numeric + j;
    if (raw > std::numeric_limits<std::uint32_t>::max()) {
      return NrError::invalid_input("more than u32::MAX features is out of scope for v1");
    }
    // No class count is passed, so only mean and count channels can come back; any other id is
    // reported as an internal error below.
    NR_ASSIGN_OR_RETURN(ChannelList channels,
                        categorical_channel_ids(cat_x[j], weight, exposure, flags, main_settings, count_min_levels,
                                                class_freq_min_levels, std::nullopt));
    for (const TsEncodingId id : channels) {
      const TsConfig* settings = nullptr;
      if (id.value == kMeanChannel) {
        settings = &main_settings;
      } else if (id.value == kCountChannel) {
        // A count channel requires a count config; a null count_settings means the booster has
        // none.
        if (count_settings == nullptr) return NrError::internal("count channel admitted without a count config");
        settings = count_settings;
      } else {
        return NrError::internal(fmt::format("class-frequency channel {} has no config", id.value));
      }
      // The column stores the address of the chosen settings and the feature's labels, so both
      // must outlive the returned input.
      input.columns.push_back(data::CategoricalColumn{cat_x[j], settings, FeatureId{static_cast<std::uint32_t>(raw)}, id});
    }
    input.channel_lists.push_back(std::move(channels));
  }
  return input;
}

Result<constraints::MonotoneMap> expand_monotone_map_for_cat_channels(const constraints::MonotoneMap& map,
                                                                      std::size_t n_numeric,
                                                                      std::span<const ChannelList> channel_lists) {
  constraints::MonotoneMap out;
  // An empty map gives an empty result before any channel list is checked.
  if (map.empty()) return out;
  // Numeric features keep their raw index as their axis key.
  for (std::size_t i = 0; i < n_numeric; ++i) {
    const auto it = map.find(constraints::monotone_key(i));
    if (it != map.end()) out.emplace(it->first, it->second);
  }
  std::size_t axis = n_numeric;
  // E.g. with 2 numeric features and a first categorical feature of 3 channels, that feature's
  // sign goes to axes 2, 3 and 4, and the next feature starts at axis 5.
  for (std::size_t j = 0; j < channel_lists.size(); ++j) {
    const std::size_t n_channels = channel_lists[j].size();
    if (n_channels == 0) return NrError::internal(kNoChannelAxis);
    const auto it = map.find(constraints::monotone_key(n_numeric + j));
    // Keys past the raw features are never looked up, so they are dropped.
    if (it != map.end()) {
      for (std::size_t a = axis; a < axis + n_channels; ++a) out.emplace(constraints::monotone_key(a), it->second);
    }
    axis += n_channels;
  }
  return out;
}

Result<std::vector<std::string>> expand_feature_names_for_cat_channels(std::vector<std::string> names,
                                                                      std::size_t n_numeric,
                                                                      std::span<const ChannelList> channel_lists) {
  const std::size_t n_categorical = channel_lists.size();
  const std::size_t n_input = n_numeric + n_categorical;
  // Exactly one name per raw feature is required.
  if (names.size() != n_input) {
    return NrError::shape_mismatch(fmt::format("feature_names len {} != n_input_features {} ({} numeric + {} categorical)",
                                               names.size(), n_input, n_numeric, n_categorical));
  }
  // Room is reserved for one name per axis.
  std::size_t n_axes = n_numeric;
  for (const ChannelList& channels : channel_lists) n_axes += channels.size();
  std::vector<std::string> out;
  NR_TRY(util::try_reserve(out, n_axes, "expanded feature names"));
  auto next = names.begin();
  for (std::size_t i = 0; i < n_numeric; ++i) {
    if (next == names.end()) return NrError::internal("feature_names exhausted before the numeric prefix ended");
    out.push_back(std::move(*next++));
  }
  for (const ChannelList& channels : channel_lists) {
    if (next == names.end()) return NrError::internal("feature_names exhausted walking categorical raw features");
    if (channels.empty()) return NrError::internal(kNoChannelAxis);
    // The first channel keeps the raw name; the others add their suffix to it.
    const std::size_t first = out.size();
    out.push_back(std::move(*next++));
    // E.g. "city" with channels {0, 1} gives "city" and "city#count"; the suffix is added to the
    // stored out[first] because the source name has been moved from.
    for (std::size_t p = 1; p < channels.size(); ++p) out.push_back(out[first] + channel_suffix(channels[p]));
  }
  return out;
}

std::vector<TsEncodingId> categorical_encoding_ids_for_raw(std::span<const AxisProvenance> provenance, FeatureId raw) {
  std::vector<TsEncodingId> ids;
  for (const ChannelAxis& axis : channel_axes_for_raw(provenance, raw)) ids.push_back(axis.encoding);
  // Already ascending by id.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace norva::cat
