#pragma once
// `_Model.explain`, `_Model.tables` and `_Model.table_supports`: the model
// rewritten as a table bank on the rows given, as its rating tables, or only
// the bank's supports.

#include <optional>
#include <span>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/cell_budget.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/serialize/rating_export.hpp"
#include "python/src/py_ref.hpp"

namespace norva::py {

/// The method-table entries, in the class's order.
PyMethodDef model_explain_def();
PyMethodDef model_tables_def();
PyMethodDef model_table_supports_def();

/// The rating export of `model` explained on `rows` under `measure` with
/// every invariant checked; the joint measure explains under exposure
/// marginals (floor `measure_floor`), then re-projects jointly and measures
/// the joint variances on the same rows and mass. Lock released.
Result<serialize::RatingExport> model_rating_export(const engine::Model& model, const data::BinnedMatrix& rows,
                                                    const explain::RefMeasure& measure,
                                                    const explain::TableCellBudget& budget,
                                                    std::optional<std::span<const float>> mass, float measure_floor,
                                                    const std::optional<serialize::RatingBasis>& basis);

}  // namespace norva::py
