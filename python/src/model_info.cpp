// What a `_Model` tells about itself without rows: the properties, the
// categorical label lists and the runtime-only products of the fit that made
// it (per-bag reports, the delta-step gate, bag membership). Every call
// builds new Python objects; nothing is cached on the object.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/engine/mod/fit_reports.hpp"
#include "python/src/args.hpp"
#include "python/src/errors.hpp"
#include "python/src/marshal.hpp"
#include "python/src/model.hpp"
#include "python/src/model_methods.hpp"
#include "python/src/py_values.hpp"

namespace norva::py {
namespace {

// Dereferences model_of's shared pointer; the reference stays valid only while self holds the
// model.
const engine::Model& model(PyObject* self) { return *model_of(self); }

// ---------------------------------------------------------------------------
// Properties

PyObject* get_n_trees(PyObject* self, void*) {
  // Counts the entries of model.trees, which for an outer-bag ensemble spans every bag, as
  // kNTreesDoc says.
  return guard_call([&] { return PyLong_FromSize_t(model(self).trees.size()); });
}

PyObject* get_n_features(PyObject* self, void*) {
  // The feature count is the number of grids, one per feature.
  return guard_call([&] { return PyLong_FromSize_t(model(self).grids.size()); });
}

PyObject* get_feature_names(PyObject* self, void*) {
  return guard_call([&] { return py_str_list(model(self).schema.feature_names); });
}

PyObject* get_class_labels(PyObject* self, void*) {
  return guard_call([&]() -> PyObject* {
    const auto& labels = model(self).schema.class_labels;
    // A model whose schema holds no class labels reports None, not an empty list.
    if (!labels) Py_RETURN_NONE;
    return py_str_list(*labels);
  });
}

// A new reference to `v` as a Python bool.
PyObject* py_bool(bool v) { return PyBool_FromLong(v ? 1 : 0); }

// Sets `key` of `dict` to `value` (a new reference, consumed); false with the
// error set.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // Stealing first means a failed insert still releases value; a null value (a failed constructor)
  // makes owned false and returns with that constructor's error set.
  Ref owned = Ref::steal(value);
  // PyDict_SetItemString adds its own reference, so the Ref drops ours afterwards.
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* get_delta_step_gate(PyObject* self, void*) {
  return guard_call([&]() -> PyObject* {
    const auto& gate = model(self).delta_step_gate;
    // No gate yields None; the fit_report docstring lists the cases.
    if (!gate) Py_RETURN_NONE;
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    // Py_NewRef gives None a new reference so set_item can steal it like every other value.
    PyObject* round = gate->engaged_round ? PyLong_FromUnsignedLong(*gate->engaged_round) : Py_NewRef(Py_None);
    // The `&&` chain stops at the first failed key; the Ref then frees the half-built dict.
    const bool ok = set_item(dict.get(), "engaged", py_bool(gate->engaged)) &&
                    set_item(dict.get(), "engaged_round", round) &&
                    set_item(dict.get(), "bags_engaged", PyLong_FromUnsignedLong(gate->bags_engaged)) &&
                    set_item(dict.get(), "bags_total", PyLong_FromUnsignedLong(gate->bags_total)) &&
                    set_item(dict.get(), "min_log_rate_ratio", PyFloat_FromDouble(gate->min_log_rate_ratio)) &&
                    set_item(dict.get(), "log_threshold", PyFloat_FromDouble(gate->log_threshold)) &&
                    set_item(dict.get(), "capped_step", PyFloat_FromDouble(gate->capped_step)) &&
                    set_item(dict.get(), "rounds_checked", PyLong_FromUnsignedLongLong(gate->rounds_checked));
    return ok ? dict.release() : nullptr;
  });
}

inline constexpr char kNTreesDoc[] =
    "Number of trees in the model. With internal early stopping this is the best-validation tree count "
    "(the model is truncated back to it), summed across bags for an outer-bag ensemble. Comparing it with "
    "the `n_trees` cap and the early-stopping patience shows how far a fit converged.";

// Read-only: every setter is null; only n_trees carries a docstring. The all-null entry ends the
// table.
PyGetSetDef g_getset[] = {
    {"delta_step_gate", get_delta_step_gate, nullptr, nullptr, nullptr},
    {"n_features", get_n_features, nullptr, nullptr, nullptr},
    {"feature_names", get_feature_names, nullptr, nullptr, nullptr},
    {"class_labels", get_class_labels, nullptr, nullptr, nullptr},
    {"n_trees", get_n_trees, nullptr, kNTreesDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Categorical labels

inline constexpr char kCategoricalLabelsDoc[] = "categorical_labels($self)\n--\n\n";
// No parameters after $self.
inline constexpr auto kCategoricalLabels = signature<0>(kCategoricalLabelsDoc);
inline constexpr char kRareLabelsDoc[] = "rare_labels($self)\n--\n\n";
inline constexpr auto kRareLabels = signature<0>(kRareLabelsDoc);

PyObject* categorical_labels(PyObject* self, const Args<0>&) {
  return py_label_pairs(model(self).schema.cat_encoders.known_labels());
}

PyObject* rare_labels(PyObject* self, const Args<0>&) {
  return py_label_pairs(model(self).schema.cat_encoders.rare_members());
}

// ---------------------------------------------------------------------------
// Runtime-only fit products

inline constexpr char kFitReportDoc[] =
    "fit_report($self)\n--\n\n"
    "Delta-step gate (the `delta_step_gate` property): `None` when no gate was armed or the model was "
    "loaded from a document; otherwise a dict with `engaged` (whether the gate lowered the step cap during "
    "the fit), `engaged_round` (the round at which it engaged, `None` if it never did), `bags_engaged` and "
    "`bags_total` (bags in which it engaged, bags observed), `min_log_rate_ratio` (the most extreme "
    "ln(mu / weighted mean rate) seen), `log_threshold` (the gate's log threshold), `capped_step` (the "
    "capped leaf step) and `rounds_checked` (rounds the gate examined).\n\n"
    "Per-bag fit report (this method): `None` when the model carries none (always so for a loaded model); "
    "otherwise a list with one tuple per bag, in bag order: (trees_kept, rounds_trained, stop_reason, "
    "train_deviance_history, eval_deviance_history), where stop_reason is \"max_trees\", "
    "\"early_stopping\", \"no_split\" or \"callback\".";
inline constexpr auto kFitReport = signature<0>(kFitReportDoc);

// Delegates to fit_report_list, which gives None when the model carries no reports.
PyObject* fit_report(PyObject* self, const Args<0>&) { return fit_report_list(model(self).fit_reports); }

inline constexpr char kBagInBagMaskDoc[] = "bag_in_bag_mask($self)\n--\n\n";
inline constexpr auto kBagInBagMask = signature<0>(kBagInBagMaskDoc);
inline constexpr char kBagOobAvailableDoc[] = "bag_oob_available($self)\n--\n\n";
inline constexpr auto kBagOobAvailable = signature<0>(kBagOobAvailableDoc);

PyObject* bag_in_bag_mask(PyObject* self, const Args<0>&) {
  // One vector of per-row flags for each bag.
  const auto& membership = model(self).bag_membership;
  if (!membership) {
    return raise_nr(NrError::invalid_input(
        "bag membership needs the outer-bag soup's runtime partition (single fit or deserialized model?)"));
  }
  const std::size_t n_bags = membership->size();
  // Row count is taken from bag 0; zero bags yields an empty (0, 0) array.
  const std::size_t n_rows = n_bags == 0 ? 0 : membership->front().size();
  // Raises InternalError and returns what raise() returns, so each caller can `return
  // refuse(...)`.
  auto refuse = [](const std::string& why) {
    return PendingError(ExcClass::InternalError, "could not allocate bag membership array: " + why).raise();
  };
  std::vector<std::uint8_t> flags;
  try {
    // The product n_bags * n_rows can be large; a throwing reserve becomes a Python error instead
    // of an escaping exception.
    flags.reserve(n_bags * n_rows);
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  for (std::size_t b = 0; b < n_bags; ++b) {
    const std::vector<bool>& bag = (*membership)[b];
    // Every bag must have bag 0's length, or the flat layout would misalign; e.g. 3 bags of 1000
    // rows need exactly 3000 flags.
    if (bag.size() != n_rows) return refuse(fmt::format("bag {} has {} rows, bag 0 has {}", b, bag.size(), n_rows));
    // Row-major: bag b's flags occupy positions b*n_rows to (b+1)*n_rows - 1.
    for (const bool in_bag : bag) flags.push_back(in_bag ? 1 : 0);
  }
  Ref flat = Ref::steal(to_numpy_bool(std::move(flags)));
  if (!flat) return nullptr;
  // "(nn)" builds a tuple of two Py_ssize_t, so reshape yields shape (n_bags, n_rows); flat's own
  // reference is dropped on return.
  return PyObject_CallMethod(flat.get(), "reshape", "(nn)", static_cast<Py_ssize_t>(n_bags),
                             static_cast<Py_ssize_t>(n_rows));
}

PyObject* bag_oob_available(PyObject* self, const Args<0>&) {
  const engine::Model& m = model(self);
  // Out-of-bag evidence needs both the partition and the membership, so either one missing gives
  // False.
  return py_bool(m.bag_partition.has_value() && m.bag_membership.has_value());
}

}  // namespace

// Walks the reports in bag order, building one 5-tuple per bag.
PyObject* fit_report_list(const std::optional<std::vector<engine::BagFitReport>>& reports) {
  if (!reports) Py_RETURN_NONE;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const engine::BagFitReport& r : *reports) {
    Ref kept = Ref::steal(PyLong_FromUnsignedLong(r.trees_kept));
    Ref rounds = Ref::steal(PyLong_FromUnsignedLong(r.rounds_trained));
    Ref reason = Ref::steal(py_str(engine::stop_reason_text(r.stop_reason)));
    Ref train = Ref::steal(py_float_list(r.train_deviance_history));
    Ref eval = Ref::steal(py_float_list(r.eval_deviance_history));
    // Any failed constructor aborts with its error set; the Refs release whatever was built.
    if (!kept || !rounds || !reason || !train || !eval) return nullptr;
    // PyTuple_Pack takes its own references, so the Refs drop theirs at the end of each iteration.
    Ref row = Ref::steal(PyTuple_Pack(5, kept.get(), rounds.get(), reason.get(), train.get(), eval.get()));
    if (!row || PyList_Append(list.get(), row.get()) < 0) return nullptr;
  }
  return list.release();
}

PyMethodDef model_categorical_labels_def() { return method_def<kCategoricalLabels, categorical_labels>(); }
PyMethodDef model_rare_labels_def() { return method_def<kRareLabels, rare_labels>(); }
PyMethodDef model_fit_report_def() { return method_def<kFitReport, fit_report>(); }
PyMethodDef model_bag_in_bag_mask_def() { return method_def<kBagInBagMask, bag_in_bag_mask>(); }
PyMethodDef model_bag_oob_available_def() { return method_def<kBagOobAvailable, bag_oob_available>(); }

// Python keeps this pointer, which is why the table is a global array rather than a local.
PyGetSetDef* model_getset() { return g_getset; }

}  // namespace norva::py
