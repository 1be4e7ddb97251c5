#pragma once
// Axes of the rating export as people read them: the raw feature, its
// display name, its borders and, for a categorical feature, which levels
// fall into which cell and where an unseen label goes.
//
//   numeric axis      borders (band borders when banded), no levels, no default cell
//   one channel       one level per encoder level; cell = 0 for a NaN encoding,
//                     else 1 + #(axis borders strictly below the encoding),
//                     then mapped to its band on a banded axis
//   joint channels    one level per (label, joint cell) of the rebuilt joint axis
//
// The rare pool (stored label `__norva_rare__`) shows as "<rare>", unless a
// real level of the same feature is itself labelled "<rare>".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cat/types.hpp"
#include "core/data/ids.hpp"
#include "core/error/error.hpp"
#include "core/explain/axis_id.hpp"
#include "core/explain/table_bank.hpp"

namespace norva::serialize {

struct CatLevelExport {
  std::string label;
  std::uint32_t cell = 0;  // band on a banded axis
  std::vector<std::string> members;
  bool synthetic = false;  // the rare pool
  friend bool operator==(const CatLevelExport&, const CatLevelExport&) = default;
};

struct AxisExport {
  std::uint32_t raw = 0;
  std::string name;
  std::vector<float> borders;
  std::uint32_t cells = 0;
  std::optional<std::vector<CatLevelExport>> levels;  // categorical only
  std::optional<std::uint32_t> default_cell;          // categorical only
  friend bool operator==(const AxisExport&, const AxisExport&) = default;
};

/// "<rare>" for the rare-pool sentinel, the label itself otherwise.
std::string_view cat_level_display_label(std::string_view label);

/// The band of a merged cell on a banded axis, the cell itself otherwise.
Result<std::uint32_t> axis_band(const explain::AxisId& axis, std::uint32_t cell);

/// The display name of a raw feature: the schema name of its first binned axis.
Result<std::string> raw_feature_name(std::uint32_t raw, std::span<const std::string> feature_names,
                                     std::span<const AxisProvenance> provenance);

/// One axis described for the rating export.
Result<AxisExport> axis_export(const explain::AxisId& axis, std::span<const std::string> feature_names,
                               std::span<const AxisProvenance> provenance, std::span<const cat::CatEncoder> encoders);

/// Every merged grid of the bank as an axis, in raw-feature order; bands
/// never appear (these are the cells cell-index queries report).
Result<std::vector<AxisExport>> merged_axis_exports(const explain::TableBank& bank,
                                                    std::span<const std::string> feature_names,
                                                    std::span<const AxisProvenance> provenance,
                                                    std::span<const cat::CatEncoder> encoders);

/// The lowest table schema version the bank's contents need: 6 under
/// exposure marginals; else 5 above order 4, 4 at order 4 or with any
/// factored effect, 2 otherwise.
std::uint32_t content_tables_version(const explain::TableBank& bank);

}  // namespace norva::serialize
