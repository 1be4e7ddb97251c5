/*
 * Builds a table model by pairing a given table bank with the fitted model's grids, provenance,
 * link, mode and schema.
 */
#include "core/table_model/table_model.hpp"

#include <algorithm>
#include <utility>

namespace norva::table_model {

TableModel TableModel::from_model_and_bank(const engine::Model& model, explain::TableBank bank) {
  TableModel out;
  out.bank = std::move(bank);
  out.grids = model.grids;
  out.provenance = model.provenance;
  out.link = model.link;
  out.mode = model.mode;
  out.schema = model.schema;
  // The larger of the two versions is kept, and validate accepts only kTablesSchemaVersion itself.
  out.schema_version = std::max(kTablesSchemaVersion, model.schema_version);
  return out;
}

}  // namespace norva::table_model
