#include "core/table_model/serve_cache.hpp"

#include <new>

namespace norva::table_model {

Result<const TableServe*> TableServeCell::get(const TableModel& model) {
  if (const TableServe* ready = peek()) return ready;
  const std::lock_guard<std::mutex> lock(build_);
  if (const TableServe* ready = peek()) return ready;
  NR_ASSIGN_OR_RETURN(scoring::CellMaps cell_maps, model.cell_maps());
  NR_ASSIGN_OR_RETURN(data::bin::CatServeMaps cat_maps,
                      data::bin::CatServeMaps::build(model.provenance, model.schema.cat_encoders));
  auto* built = new (std::nothrow) TableServe{std::move(cell_maps), std::move(cat_maps)};
  if (built == nullptr) return NrError::internal("serve cache allocation failed");
  owned_.reset(built);
  filled_.store(built, std::memory_order_release);
  return built;
}

}  // namespace norva::table_model
