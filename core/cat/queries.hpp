#pragma once
// Read-only queries on fitted channels: the channel axes of a raw feature and
// the level count a label column keeps after rare pooling. The per-encoder
// and per-store queries are members of CatEncoder and CatEncoderStore.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/cat/types.hpp"
#include "core/data/ids.hpp"
#include "core/error/error.hpp"

namespace norva::cat {

/// One categorical channel axis of a raw feature.
struct ChannelAxis {
  std::size_t axis = 0;
  TsEncodingId encoding{};
  friend bool operator==(const ChannelAxis&, const ChannelAxis&) = default;
};

/// The first encoder with this raw feature and channel; its absence is an
/// internal error.
Result<const CatEncoder*> find_encoder(std::span<const CatEncoder> encoders, FeatureId raw, TsEncodingId id);

/// The CategoricalTS axes of `raw`, ordered by channel id (stable on ties).
std::vector<ChannelAxis> channel_axes_for_raw(std::span<const AxisProvenance> provenance, FeatureId raw);

/// How many levels `labels` keeps after rare pooling with `min_data_per_group`.
Result<std::size_t> post_pooling_level_count(std::span<const std::string_view> labels,
                                             std::optional<std::span<const float>> weights,
                                             std::optional<std::span<const float>> exposure, CatTarget target,
                                             float min_data_per_group);

}  // namespace norva::cat
