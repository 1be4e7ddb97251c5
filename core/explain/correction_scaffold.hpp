#pragma once
// Zero-valued correction tables laid over a model's merged cells, one per
// support (a list of binned-axis ids). The out-of-bag cell correction fills
// their values; the tables read rows through their per-axis bin-to-cell maps.

#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/merged_grids.hpp"

namespace norva::explain {

/// One zero-valued table per support, in order: axes = the support; per axis
/// the merged cell count of its raw feature and the merged cell of every bin
/// of its grid.
Result<std::vector<engine::CorrectionTable>> correction_scaffold(
    const engine::Model& model, const MergedGrids& merged, std::span<const std::vector<std::uint32_t>> supports);

}  // namespace norva::explain
