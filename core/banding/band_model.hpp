#pragma once
// Banding a deployed table model from its training rows: the rows are binned
// for the model's tables, turned into merged cells per raw feature, and the
// bank is banded; the new model is the old one with the banded bank.

#include <span>
#include <string>
#include <vector>

#include "core/banding/band_bank.hpp"
#include "core/error/error.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::banding {

struct BandedModel {
  table_model::TableModel model;
  BandingReport report;
};

/// The per-row inputs of one table model's banding, besides its design.
struct ModelBandInputs {
  std::span<const double> h;
  std::span<const double> mass;
  std::span<const double> target;
  double sigma = 0.0;
  double mse_cap = 0.0;
};

/// `model` with its bank banded on the rows of `columns` (raw feature j in
/// column j) and `cat_x` (may be null); the new model is validated.
Result<BandedModel> band_table_model(const table_model::TableModel& model, std::span<const std::vector<float>> columns,
                                     const std::vector<std::vector<std::string>>* cat_x, const ModelBandInputs& rows,
                                     const BandConfig& config);

}  // namespace norva::banding
