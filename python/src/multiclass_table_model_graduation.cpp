// The graduation methods of `_MultiClassTableModel`: every class bank's
// smoothable tables handed out, and the smoothed values of all classes taken
// back at once through the multiclass graduation driver (lock released,
// guarded like the serving methods).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/banding/graduation_inputs.hpp"
#include "core/banding/mc_graduation.hpp"
#include "core/serialize/json_write_reports.hpp"
#include "python/src/args.hpp"
#include "python/src/array_view.hpp"
#include "python/src/errors.hpp"
#include "python/src/marshal.hpp"
#include "python/src/multiclass_table_model.hpp"
#include "python/src/pools.hpp"
#include "python/src/py_values.hpp"
#include "python/src/table_model_graduation.hpp"

namespace norva::py {
namespace {

using table_model::MultiClassTableModel;

// `updates`: a sequence (not a str) of (class, table, values) tuples.
bool get_class_updates(Arg a, std::vector<banding::ClassGraduationUpdate>& out) {
  // Every error below carries this prefix, and per-item errors add the index, e.g. "argument
  // 'updates': item 2: ...".
  const std::string prefix = "argument '" + std::string(a.name) + "': ";
  // A negative length means an error is already set; `annotate_error` adds the prefix to it.
  const Py_ssize_t n = detail::sequence_length(a.obj);
  if (n < 0) return annotate_error(prefix);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const std::string item_prefix = prefix + "item " + std::to_string(i) + ": ";
    // `PySequence_GetItem` returns a new reference, hence `steal`.
    Ref item = Ref::steal(PySequence_GetItem(a.obj, i));
    if (!item) return annotate_error(item_prefix);
    // Only tuples, including tuple subclasses, are accepted; a three-item list is rejected with
    // TypeError.
    if (!PyTuple_Check(item.get())) {
      PyErr_SetString(PyExc_TypeError,
                      (item_prefix + "expected a (class, table, values) tuple, got " + type_name(item.get())).c_str());
      return false;
    }
    const Py_ssize_t len = PyTuple_Size(item.get());
    // The length is checked before `PyTuple_GetItem`, which fails on an index out of range.
    if (len != 3) {
      PyErr_SetString(PyExc_ValueError,
                      (item_prefix + "expected a tuple of 3 items, got " + std::to_string(len)).c_str());
      return false;
    }
    banding::ClassGraduationUpdate u;
    // `PyTuple_GetItem` returns borrowed references, so nothing is released here. The first failed
    // conversion stops the chain.
    if (!convert(PyTuple_GetItem(item.get(), 0), u.class_index) ||
        !convert(PyTuple_GetItem(item.get(), 1), u.update.table) ||
        !convert(PyTuple_GetItem(item.get(), 2), u.update.values)) {
      return annotate_error(item_prefix);
    }
    // Updates are appended in input order and duplicates are kept. On a later failure the earlier
    // items stay in `out`.
    out.push_back(std::move(u));
  }
  return true;
}

inline constexpr char kGraduationTablesDoc[] =
    "graduation_tables($self, max_cells=2500)\n--\n\n"
    "The dense order-1/2 tables of every class bank the graduation solver can smooth, one list per class\n"
    "(see `_TableModel.graduation_tables`).";
inline constexpr auto kGraduationTables = signature<1>(kGraduationTablesDoc);

PyObject* graduation_tables(PyObject* self, const Args<1>& a) {
  std::uint64_t max_cells = 2500;
  if (!get(a[0], max_cells)) return nullptr;
  // The local shared_ptr keeps the model alive while its classes are walked.
  const std::shared_ptr<const MultiClassTableModel> m = multiclass_table_model_of(self);
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  // One inner list per entry of `m->classes`, in order, so an outer index equals the class index.
  // The first class whose tables fail raises, and the partial list is dropped.
  for (const table_model::TableModel& c : m->classes) {
    Result<std::vector<banding::GraduationTable>> tables = banding::graduation_table_inputs(c, max_cells);
    if (!tables.ok()) return raise_nr(std::move(tables).error());
    Ref list = Ref::steal(graduation_table_list(*tables));
    // `PyList_Append` takes its own reference, so `list` still releases its reference at the end
    // of the iteration.
    if (!list || PyList_Append(out.get(), list.get()) < 0) return nullptr;
  }
  return out.release();
}

inline constexpr char kApplyGraduationDoc[] =
    "apply_graduation($self, x, y, weight, updates, alpha=0.0, cat_x=None, n_jobs=None, box_budget=0)\n--\n\n"
    "Graduate every class bank: the smoothed dense tables `(class, table, values)` and, with `alpha > 0`,\n"
    "the high-order diffusion, re-anchored and kept only if the training multinomial deviance rises by at\n"
    "most 1% (see `apply_multiclass_graduation`). Returns the model, whether the smoothing was adopted, and\n"
    "the per-class high-order reports as JSON.";
inline constexpr auto kApplyGraduation = signature<8>(kApplyGraduationDoc);

PyObject* apply_graduation(PyObject* self, const Args<8>& a) {
  ArrayView x, y, weight_view;
  std::vector<banding::ClassGraduationUpdate> updates;
  double alpha = 0.0;
  std::optional<std::vector<std::vector<std::string>>> cat_x;
  std::optional<std::uint64_t> n_jobs;
  std::uint64_t box_budget = 0;
  // x must be a 2-D float32 array, while y and weight are 1-D float32. Parsing stops at the first
  // argument that fails.
  if (!get_array(a[0], Dtype::F32, 2, x) || !get_array(a[1], Dtype::F32, 1, y) ||
      !get_array(a[2], Dtype::F32, 1, weight_view) || !get_class_updates(a[3], updates) || !get(a[4], alpha) ||
      !get(a[5], cat_x) || !get(a[6], n_jobs) || !get(a[7], box_budget)) {
    return nullptr;
  }
  const std::shared_ptr<const MultiClassTableModel> m = multiclass_table_model_of(self);
  std::vector<std::vector<float>> columns;
  std::vector<std::uint32_t> classes;
  std::vector<float> weight;
  // y becomes class indices, with the model's class count passed to the conversion.
  if (!raw_columns_from_array(std::move(x), columns) ||
      !class_labels_from_array(y, static_cast<std::uint32_t>(m->classes.size()), classes) ||
      !array1_to_vec(std::move(weight_view), "weight", weight)) {
    return nullptr;
  }
  // Placeholder so `r` has a value before the guarded run overwrites it.
  Result<banding::MultiClassGraduationOutcome> r = NrError::internal("graduation did not run");
  {
    // While the lock is released, the lambda touches only C++ data captured by reference, never
    // Python objects.
    GilRelease nogil;
    // `n_jobs` goes to `pools::run_guarded`, and `cat_x` reaches the driver as a pointer, null
    // when None was passed.
    r = pools::run_guarded(n_jobs, [&]() {
      return banding::apply_multiclass_graduation(*m, columns, cat_x ? &*cat_x : nullptr, classes, weight, updates,
                                                  alpha, box_budget);
    });
    columns.clear();
  }
  // Driver errors are raised only after the lock is taken back at the end of the scope.
  if (!r.ok()) return raise_nr(std::move(r).error());
  // Reports are encoded before any Python object is built, so a writer failure leaves nothing to
  // release.
  const Result<std::string> report = serialize::encode_smoothing_reports_per_class_json(r->reports);
  if (!report.ok()) return raise_writer_failure(report.error());
  // The graduated model is a new object with a fresh, empty serve cache; `self` and its model are
  // untouched.
  Ref model = Ref::steal(wrap_multiclass_table_model(std::make_shared<const MultiClassTableModel>(std::move(r->model))));
  Ref text = Ref::steal(py_str(*report));
  // If either build failed, its error is set and the other `Ref` releases its object.
  if (!model || !text) return nullptr;
  // "O" adds its own references, so the `Ref`s release theirs. The result is the tuple (model,
  // adopted, report JSON).
  return Py_BuildValue("(OOO)", model.get(), r->adopted ? Py_True : Py_False, text.get());
}

}  // namespace

PyMethodDef multiclass_table_model_graduation_tables_def() {
  return method_def<kGraduationTables, graduation_tables>();
}
PyMethodDef multiclass_table_model_apply_graduation_def() { return method_def<kApplyGraduation, apply_graduation>(); }

}  // namespace norva::py
