#include "core/table_model/serve_cache.hpp"

#include <new>

#include "core/util/checked.hpp"

namespace norva::table_model {

Result<const TableServe*> TableServeCell::get(const TableModel& model) {
  if (const TableServe* ready = peek()) return ready;
  const std::lock_guard<std::mutex> lock(build_);
  if (const TableServe* ready = peek()) return ready;
  NR_ASSIGN_OR_RETURN(scoring::CellMaps cell_maps, model.cell_maps());
  NR_ASSIGN_OR_RETURN(data::bin::CatServeMaps cat_maps,
                      data::bin::CatServeMaps::build(model.provenance, model.schema.cat_encoders));
  std::vector<std::optional<data::bin::BinLookup>> cell_lookups;
  NR_TRY(util::try_reserve(cell_lookups, cell_maps.maps.size(), "cell lookups"));
  for (std::size_t r = 0; r < cell_maps.maps.size(); ++r) {
    const scoring::RawCellMap::Plain* plain = cell_maps.maps[r].plain();
    std::optional<data::bin::BinLookup> lookup;
    if (plain != nullptr && plain->axis < model.grids.size() && r < model.bank.merged_grids.size() &&
        data::bin::BinLookup::covers(model.grids[plain->axis])) {
      NR_ASSIGN_OR_RETURN(lookup, data::bin::BinLookup::build(model.bank.merged_grids[r]));
    }
    cell_lookups.push_back(std::move(lookup));
  }
  auto* built = new (std::nothrow) TableServe{std::move(cell_maps), std::move(cat_maps), std::move(cell_lookups)};
  if (built == nullptr) return NrError::internal("serve cache allocation failed");
  owned_.reset(built);
  filled_.store(built, std::memory_order_release);
  return built;
}

}  // namespace norva::table_model
