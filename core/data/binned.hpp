#pragma once
// Binned matrices: one column of u8 bin codes per model axis (column-major),
// each with its border grid and provenance; and the raw column views the
// binning drivers take.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/data/grid.hpp"
#include "core/data/ids.hpp"

namespace norva::cat {
struct TsConfig;
}

namespace norva::data {

/// In memory only. `columns[a]` has `n_rows` entries; grids and provenance
/// have one entry per column.
struct BinnedMatrix {
  std::vector<std::vector<std::uint8_t>> columns;
  std::vector<BorderGrid> grids;
  std::vector<AxisProvenance> provenance;
  std::uint32_t n_rows = 0;
};

/// One raw numeric column (NaN marks a missing value); the caller owns the values.
struct NumericColumn {
  std::span<const float> values;
  FeatureId raw{};
};

/// One channel of a raw categorical column; a column with several channels is
/// given once per channel. The caller owns the labels and the config.
struct CategoricalColumn {
  std::span<const std::string> labels;
  const cat::TsConfig* config = nullptr;
  FeatureId raw{};
  TsEncodingId id{};
};

/// Element-wise equality of provenance lists.
bool provenance_equal(std::span<const AxisProvenance> a, std::span<const AxisProvenance> b);

/// Ascending indices of the axes whose raw feature is `raw`.
std::vector<std::size_t> axes_for_raw(std::span<const AxisProvenance> provenance, FeatureId raw);

}  // namespace norva::data
