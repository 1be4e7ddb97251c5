#include "core/table_model/serve_cache.hpp"

namespace norva::table_model {

Result<const TableServe*> TableServeCell::get(const TableModel& model) {
  return get_or_build([&]() -> Result<TableServe> {
    NR_ASSIGN_OR_RETURN(scoring::CellMaps cell_maps, model.cell_maps());
    NR_ASSIGN_OR_RETURN(data::bin::CatServeMaps cat_maps,
                        data::bin::CatServeMaps::build(model.provenance, model.schema.cat_encoders));
    return TableServe{std::move(cell_maps), std::move(cat_maps)};
  });
}

Result<const MultiClassTableServe*> multiclass_table_serve(const MultiClassTableModel& model,
                                                           MultiClassTableServeCell& cell) {
  return cell.get_or_build([&]() -> Result<MultiClassTableServe> {
    if (model.classes.empty()) return NrError::internal("multiclass tables model has no classes");
    NR_ASSIGN_OR_RETURN(std::vector<scoring::CellMaps> cell_maps, model.cell_maps());
    const TableModel& first = model.classes.front();
    NR_ASSIGN_OR_RETURN(data::bin::CatServeMaps cat_maps,
                        data::bin::CatServeMaps::build(first.provenance, first.schema.cat_encoders));
    return MultiClassTableServe{std::move(cell_maps), std::move(cat_maps)};
  });
}

}  // namespace norva::table_model
