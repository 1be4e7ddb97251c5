#pragma once
// The rating export: a table bank as rating tables for people. Every dense
// table with its axes, cell values, relativities (Log link only), support,
// band, variance and Sobol share; every factored effect as threshold boxes;
// the intercept, link, objective and reference measure.
//
// An optional rating basis names a base cell per table; that cell's value b
// is subtracted from every cell of its table and added to the intercept.
// Every row falls in exactly one cell of the table, so every score is
// unchanged, and under the Log link the base cell's relativity is exactly 1.
//
// Tables are sorted by share descending (IEEE total order), ties by feature
// set ascending; factored effects keep bank order. Nothing here changes the
// bank, and the records are never read back.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cat/types.hpp"
#include "core/data/ids.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/factored.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/explain/table_bank.hpp"
#include "core/loss/types.hpp"
#include "core/serialize/axis_export.hpp"

namespace norva::serialize {

/// One base cell: the table's raw ids exactly as written, and one merged
/// cell per axis.
struct RatingReference {
  std::vector<std::uint32_t> feature_set;
  std::vector<std::uint32_t> coord;
  friend bool operator==(const RatingReference&, const RatingReference&) = default;
};

struct RatingBasis {
  std::vector<RatingReference> reference;
  friend bool operator==(const RatingBasis&, const RatingBasis&) = default;
};

struct RatingTable {
  explain::FeatureSet feature_set;
  std::vector<std::string> feature_names;
  std::vector<AxisExport> axes;
  std::vector<std::uint32_t> shape;
  std::vector<double> values;                      // row-major, after rebasing
  std::optional<std::vector<double>> relativities;  // Log link only
  std::vector<double> support;
  std::optional<std::vector<double>> se_band;
  double variance = 0.0;
  double sobol = 0.0;
};

struct RatingFactored {
  explain::FeatureSet feature_set;
  std::vector<std::string> feature_names;
  std::vector<explain::FactoredBoxExport> boxes;
  double variance = 0.0;
  double sobol = 0.0;
};

struct RatingExport {
  std::uint32_t format_version = 1;
  std::uint32_t schema_version = 2;
  engine::ExactnessMode mode;
  loss::Link link = loss::Link::Identity;
  loss::ObjectiveTag objective;
  double f0 = 0.0;
  explain::RefMeasure reference_measure;
  std::vector<RatingTable> tables;
  std::vector<RatingFactored> factored;
};

/// The rating export of `bank` under the model's link, mode, schema (names,
/// objective, categorical encoders) and axis provenance, rebased on `basis`
/// when given.
Result<RatingExport> to_rating_export(const explain::TableBank& bank, loss::Link link,
                                      const engine::ExactnessMode& mode, const engine::ModelSchema& schema,
                                      std::span<const AxisProvenance> provenance,
                                      const std::optional<RatingBasis>& basis);

}  // namespace norva::serialize
