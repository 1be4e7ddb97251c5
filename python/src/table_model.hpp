#pragma once
// `_TableModel`: the Python face of one deployed table model. The object
// holds two shared handles: the immutable core model, and its serve cache
// (cell maps and categorical label maps), empty until the first call that
// serves rows and then kept for the object's life. Transforming methods
// return new objects with empty caches; no object changes in place.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/table_model/serve_cache.hpp"
#include "core/table_model/table_model.hpp"
#include "python/src/py_ref.hpp"

namespace norva::py {

/// The `_TableModel` class object (borrowed), created on first use. Lock held.
PyObject* table_model_type();

/// A new `_TableModel` holding `model` and an empty serve cache; null with
/// the error set. Lock held.
PyObject* wrap_table_model(std::shared_ptr<const table_model::TableModel> model);

/// The handles behind `self`, an instance of `_TableModel`. Lock held.
struct TableModelHandles {
  std::shared_ptr<const table_model::TableModel> model;
  std::shared_ptr<table_model::TableServeCell> serve;
};
const TableModelHandles& table_model_of(PyObject* self);

/// {"banks": number of models, "tables": {order: count}, "cells": {order:
/// cells}} over every model's bank, orders ascending; counts saturate.
/// New reference, or null with the error set. Lock held.
PyObject* deployed_census_dict(std::span<const table_model::TableModel> models);

/// One display name per raw feature: the name of its first binned axis.
Result<std::vector<std::string>> table_raw_feature_names(const table_model::TableModel& m);

/// Every merged grid of the model's bank as a rating-table axis, one compact
/// JSON array: the cells that cell_indices reports, never a table's bands.
Result<std::string> table_merged_axes_json(const table_model::TableModel& m);

/// The row-serving methods' entries (table_model_serve.cpp), by name.
PyMethodDef table_model_predict_def();
PyMethodDef table_model_predict_raw_def();
PyMethodDef table_model_effect_contributions_def();
PyMethodDef table_model_feature_contributions_def();
PyMethodDef table_model_tables_def();
PyMethodDef table_model_predict_proba_def();
PyMethodDef table_model_cell_indices_def();
PyMethodDef table_model_table_cell_indices_def();
/// `enforce_monotone` (table_model_monotone.cpp).
PyMethodDef table_model_enforce_monotone_def();

/// The banding entry (table_model_band.cpp).
PyMethodDef table_model_band_def();

/// The JSON persistence entries (table_model_persist.cpp).
PyMethodDef table_model_from_json_def();
PyMethodDef table_model_to_json_def();

}  // namespace norva::py
