#pragma once
// The `_Model` methods and properties that touch no rows, defined beside the
// class (model.cpp) and listed in its tables there. All of them keep the
// interpreter lock and take no `n_jobs`.
//
//   model_persist.cpp  to_json, to_bytes and the static loaders from_json, from_bytes
//   model_info.cpp  the properties, the categorical label lists and the
//                      runtime-only products of the fit

#include <optional>
#include <vector>

#include "core/engine/mod/fit_reports.hpp"
#include "python/src/py_ref.hpp"

namespace norva::py {

// Method-table entries, each named and documented by its text signature.
PyMethodDef model_to_json_def();
PyMethodDef model_to_bytes_def();
PyMethodDef model_from_json_def();   // static
PyMethodDef model_from_bytes_def();  // static
PyMethodDef model_categorical_labels_def();
PyMethodDef model_rare_labels_def();
PyMethodDef model_fit_report_def();
PyMethodDef model_bag_in_bag_mask_def();
PyMethodDef model_bag_oob_available_def();

/// The per-bag fit reports as a list of (trees_kept, rounds_trained,
/// stop_reason, train_deviance_history, eval_deviance_history), or None.
PyObject* fit_report_list(const std::optional<std::vector<engine::BagFitReport>>& reports);

/// The read-only properties, in class-table order (delta_step_gate,
/// n_features, feature_names, class_labels, n_trees), then the sentinel.
PyGetSetDef* model_getset();

}  // namespace norva::py
