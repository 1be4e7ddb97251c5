/*
 * Builds the serve caches on first use through OnceServeCell::get_or_build. For one table model
 * the cache holds its cell maps, its categorical label maps and, per raw feature, an optional
 * value-to-merged-cell lookup. For a K-class model it holds every class's cell maps and class 0's
 * label maps. Any failing step returns its error from the build lambda, so the cell stores nothing
 * and a later call builds again.
 */
#include "core/table_model/serve_cache.hpp"

#include <optional>
#include <utility>

#include "core/util/checked.hpp"

namespace norva::table_model {

Result<const TableServe*> TableServeCell::get(const TableModel& model) {
  return get_or_build([&]() -> Result<TableServe> {
    NR_ASSIGN_OR_RETURN(scoring::CellMaps cell_maps, model.cell_maps());
    NR_ASSIGN_OR_RETURN(data::bin::CatServeMaps cat_maps,
                        data::bin::CatServeMaps::build(model.provenance, model.schema.cat_encoders));
    std::vector<std::optional<data::bin::BinLookup>> cell_lookups;
    NR_TRY(util::try_reserve(cell_lookups, cell_maps.maps.size(), "cell lookups"));
    for (std::size_t r = 0; r < cell_maps.maps.size(); ++r) {
      const scoring::RawCellMap::Plain* plain = cell_maps.maps[r].plain();
      std::optional<data::bin::BinLookup> lookup;
      // A lookup is built only for a plain map whose axis grid BinLookup covers; every other raw
      // feature keeps an empty slot, so cell_lookups stays indexed by raw feature, one entry per
      // map.
      if (plain != nullptr && plain->axis < model.grids.size() && r < model.bank.merged_grids.size() &&
          data::bin::BinLookup::covers(model.grids[plain->axis])) {
        NR_ASSIGN_OR_RETURN(lookup, data::bin::BinLookup::build(model.bank.merged_grids[r]));
      }
      cell_lookups.push_back(std::move(lookup));
    }
    return TableServe{std::move(cell_maps), std::move(cat_maps), std::move(cell_lookups)};
  });
}

Result<const MultiClassTableServe*> multiclass_table_serve(const MultiClassTableModel& model,
                                                           MultiClassTableServeCell& cell) {
  return cell.get_or_build([&]() -> Result<MultiClassTableServe> {
    // Checked before front(), which would be undefined on an empty class list.
    if (model.classes.empty()) return NrError::internal("multiclass tables model has no classes");
    NR_ASSIGN_OR_RETURN(std::vector<scoring::CellMaps> cell_maps, model.cell_maps());
    const TableModel& first = model.classes.front();
    NR_ASSIGN_OR_RETURN(data::bin::CatServeMaps cat_maps,
                        data::bin::CatServeMaps::build(first.provenance, first.schema.cat_encoders));
    return MultiClassTableServe{std::move(cell_maps), std::move(cat_maps)};
  });
}

}  // namespace norva::table_model
