#pragma once
// Serving binning: new rows binned under a fitted model's grids, provenance
// and categorical encoders. Categorical input comes as one label per row or
// as one u32 code per row into a label table; the label maps can be built
// once (CatServeMaps) and shared by every serving call of a model.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cat/types.hpp"
#include "core/data/binned.hpp"
#include "core/data/grid.hpp"
#include "core/error/error.hpp"
#include "core/util/checked.hpp"

namespace norva::data::bin {

/// One categorical channel given as one label per row.
struct ServeCategoricalColumn {
  std::span<const std::string> labels;
  FeatureId raw{};
  TsEncodingId id{};
};

/// One categorical channel given as one code per row into `labels`.
struct ServeCategoricalCodes {
  std::span<const std::uint32_t> codes;
  std::span<const std::string> labels;
  FeatureId raw{};
  TsEncodingId id{};
};

/// Hashes owned and borrowed label texts alike, so lookups need no copy.
struct LabelHash {
  using is_transparent = void;
  // Deliberately not noexcept: libstdc++ then stores each key's hash in its
  // node, so a lookup compares hashes before label bytes and never rehashes
  // the stored labels while walking a bucket.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

/// Label → serving encoding, with owned label texts.
using LabelEncodingMap = std::unordered_map<std::string, float, LabelHash, std::equal_to<>>;

/// One optional label map per model axis (present for CategoricalTS axes);
/// immutable once built.
struct CatServeMaps {
  std::vector<std::optional<LabelEncodingMap>> maps;

  /// The maps of every categorical axis of `provenance`.
  static Result<CatServeMaps> build(std::span<const AxisProvenance> provenance, const cat::CatEncoderStore& store);
};

/// The serving encoding of every label: its value in `map` (a label → encoding
/// map of one encoder), or the encoder's `base` for a label the map lacks.
template <class Map>
Result<std::vector<float>> serving_encodings(const Map& map, float base, std::span<const std::string> labels) {
  NR_ASSIGN_OR_RETURN(std::vector<float> enc, util::try_alloc<float>(labels.size(), "serving encodings"));
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto it = map.find(std::string_view(labels[i]));
    enc[i] = it != map.end() ? it->second : base;
  }
  return enc;
}

/// Bins serving rows, labels form. `maps` may be null.
Result<BinnedMatrix> bin_serve_impl(std::span<const NumericColumn> numeric,
                                    std::span<const ServeCategoricalColumn> categorical,
                                    std::span<const BorderGrid> grids, std::span<const AxisProvenance> provenance,
                                    const cat::CatEncoderStore& store, const CatServeMaps* maps);

/// Bins serving rows, codes form. `maps` may be null.
Result<BinnedMatrix> bin_serve_impl(std::span<const NumericColumn> numeric,
                                    std::span<const ServeCategoricalCodes> categorical,
                                    std::span<const BorderGrid> grids, std::span<const AxisProvenance> provenance,
                                    const cat::CatEncoderStore& store, const CatServeMaps* maps);

}  // namespace norva::data::bin
