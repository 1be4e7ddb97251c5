#pragma once
// Table models: a table bank with everything needed to bin raw rows and read
// the result on the response scale; and the K-class form combined by softmax.
//
// A table model is served by mapping each binned row to one merged cell per
// raw feature and summing, in f64, the intercept, every table and every
// factored effect in bank order; the raw score is that sum rounded to f32
// plus any offset. Models are values: nothing here changes one.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/data/binned.hpp"
#include "core/data/grid.hpp"
#include "core/data/ids.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/table_bank.hpp"
#include "core/loss/types.hpp"
#include "core/scoring/cell_maps.hpp"

namespace norva::table_model {

/// The only document schema version a table model may carry.
inline constexpr std::uint32_t kTablesSchemaVersion = 7;

struct TableModel {
  explain::TableBank bank;
  std::vector<data::BorderGrid> grids;     // one per binned axis
  std::vector<AxisProvenance> provenance;  // one per binned axis
  loss::Link link = loss::Link::Identity;
  engine::ExactnessMode mode;
  engine::ModelSchema schema;
  std::uint32_t schema_version = kTablesSchemaVersion;

  /// Wraps a fitted model's bank with deep copies of its grids, provenance,
  /// link, mode and schema. Checks nothing; callers validate afterwards.
  static TableModel from_model_and_bank(const engine::Model& model, explain::TableBank bank);

  /// The first failing structural check, in a fixed order.
  Status validate() const;
  /// Whether a binned matrix belongs to this model (columns, grids, provenance).
  Status validate_binned_matrix(const data::BinnedMatrix& matrix) const;

  /// The model's cell maps with copies of what they were built from.
  Result<scoring::CellMaps> cell_maps() const;

  /// f32 raw scores (plus the offset) of every row; `maps`, when given, must
  /// have been built for this model's grids, provenance and encoders.
  Result<std::vector<float>> score_raw_with(const data::BinnedMatrix& matrix,
                                            std::optional<std::span<const float>> offset,
                                            const scoring::CellMaps* maps) const;
  /// Predictions on the response scale: the inverse link of the raw scores.
  Result<std::vector<float>> predict_binned_with(const data::BinnedMatrix& matrix,
                                                 std::optional<std::span<const float>> offset,
                                                 const scoring::CellMaps* maps) const;

  /// Per row, its merged cell on every raw feature (through the matrix's own grids).
  Result<std::vector<std::vector<std::uint32_t>>> row_cells(const data::BinnedMatrix& matrix) const;
  /// Per raw feature, the merged cell of every row (through the matrix's own grids).
  Result<std::vector<std::vector<std::uint32_t>>> column_cells(const data::BinnedMatrix& matrix) const;
  /// Per dense table, n × order cells row-major, band ids on banded axes.
  Result<std::vector<std::vector<std::uint32_t>>> table_cells(const data::BinnedMatrix& matrix) const;
  /// n × E values row-major: dense tables in bank order, then factored effects.
  Result<std::vector<double>> effect_contributions(const data::BinnedMatrix& matrix) const;
  /// n × R values row-major: each effect shared equally among its features.
  Result<std::vector<double>> feature_contributions_in(const explain::TableBank& bank,
                                                       const data::BinnedMatrix& matrix) const;
  /// The raw feature ids of every effect, in the column order of effect_contributions.
  std::vector<std::vector<std::uint32_t>> effect_feature_sets() const;
  /// The bank re-measured on the matrix's rows (see TableBank::recentre_on).
  Result<explain::TableBank> recentred_bank(const data::BinnedMatrix& matrix,
                                            std::optional<std::span<const float>> mass,
                                            const explain::RefMeasure& measure) const;
};

/// Whether `maps` were built for this model's merged grids, grids,
/// provenance and categorical encoders.
bool cell_maps_belong_to(const scoring::CellMaps& maps, const TableModel& model);

/// A raw score on the response scale, in f32: unchanged (identity), exp of
/// z clamped to [-30, 30] (log), the stable logistic of the clamped z (logit).
float response_of(loss::Link link, float z);

struct MultiClassTableModel {
  std::vector<TableModel> classes;  // at least 2, all on class 0's grids and provenance
  std::vector<std::string> class_labels;  // one per class
  std::uint32_t schema_version = kTablesSchemaVersion;

  Status validate() const;
  /// One CellMaps per class, in class order.
  Result<std::vector<scoring::CellMaps>> cell_maps() const;
  /// n × K raw scores, row-major (entry r × K + k is row r, class k).
  Result<std::vector<float>> predict_raw_with(const data::BinnedMatrix& matrix,
                                              std::optional<std::span<const scoring::CellMaps>> maps) const;
  /// n × K softmax probabilities in the layout of predict_raw_with.
  Result<std::vector<float>> predict_proba_with(const data::BinnedMatrix& matrix,
                                                std::optional<std::span<const scoring::CellMaps>> maps) const;
};

}  // namespace norva::table_model
