#pragma once
// Support tensors: for every table, the mass of the explaining rows in each
// of its cells (the row count without a mass). One pass over the rows per
// table, in parallel over the tables; the merged cells of every row are
// computed once per raw feature and shared. Rows are added in row order
// within a table, so the result does not depend on the number of threads.
//
// A table whose values are held sparse gets a sparse support holding only
// the cells some row reaches: a table kept sparse for its size never gets a
// dense tensor of its full shape.

#include <optional>
#include <span>
#include <vector>

#include "core/data/binned.hpp"
#include "core/error/error.hpp"
#include "core/explain/effect_table.hpp"
#include "core/explain/merged_grids.hpp"

namespace norva::explain {

/// Rewrites the `support` of every table; values, variance and band are left
/// alone. On error some tables may already hold their new support.
Status fill_support(std::span<EffectTable> tables, std::span<const MergedAxis> merged, const data::BinnedMatrix& rows,
                    std::optional<std::span<const float>> mass);

}  // namespace norva::explain
