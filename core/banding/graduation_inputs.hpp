#pragma once
// What a graduation solver outside the module receives: the dense tables of
// order 1 and 2 of a bank that are small enough to smooth, each with its
// position in the bank's table list (the index its update names later).

#include <cstdint>
#include <vector>

#include "core/error/error.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::banding {

/// One smoothable table.
struct GraduationTable {
  std::uint64_t index = 0;             // position among all of the bank's tables
  std::vector<std::uint32_t> raw_ids;  // the table's feature set, ascending
  std::vector<std::uint64_t> shape;    // cells (bands on a banded axis) per axis
  std::vector<double> values;          // row-major
  std::vector<double> support;         // row-major, the shape of the values
  std::vector<bool> is_categorical;    // per axis: its raw feature is not numeric
};

/// The dense, dense-supported tables of order 1 or 2 with at most
/// `max_cells` cells, in bank order; other tables are left out silently.
Result<std::vector<GraduationTable>> graduation_table_inputs(const table_model::TableModel& model,
                                                             std::uint64_t max_cells);

}  // namespace norva::banding
