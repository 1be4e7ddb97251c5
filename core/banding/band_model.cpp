/*
 * Bins the training columns for the model's tables, reads every row's merged cell per raw feature,
 * and bands the model's bank with band_bank. It returns a copy of the model carrying the banded
 * bank and the report, validated before it is returned.
 */
#include "core/banding/band_model.hpp"

#include "core/table_model/serve_rows.hpp"

namespace norva::banding {

Result<BandedModel> band_table_model(const table_model::TableModel& model, std::span<const std::vector<float>> columns,
                                     const std::vector<std::vector<std::string>>* cat_x, const ModelBandInputs& rows,
                                     const BandConfig& config) {
  NR_ASSIGN_OR_RETURN(const data::BinnedMatrix matrix,
                      table_model::serve_binned_for_tables(model, columns, cat_x, nullptr));
  NR_ASSIGN_OR_RETURN(const std::vector<std::vector<std::uint32_t>> cells, model.column_cells(matrix));
  // BandRows only borrows cells and the caller's spans, so they must stay alive through band_bank.
  const BandRows band_rows{cells, rows.h, rows.mass, rows.target, rows.sigma, rows.mse_cap};
  NR_ASSIGN_OR_RETURN(auto banded, band_bank(model.bank, band_rows, config));
  BandedModel out{model, std::move(banded.second)};
  out.model.bank = std::move(banded.first);
  NR_TRY(out.model.validate());
  return out;
}

}  // namespace norva::banding
