// The graduation methods of `_TableModel`: the dense tables handed to the
// caller's smoothing solver, and the smoothed values taken back through the
// core graduation driver (re-purified, re-anchored, kept only under the
// no-harm guard). The driver runs with the lock released, guarded like the
// serving methods (n_jobs, fork check, serve pool).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/banding/graduation.hpp"
#include "core/banding/graduation_inputs.hpp"
#include "core/serialize/json_write_reports.hpp"
#include "python/src/args.hpp"
#include "python/src/array_view.hpp"
#include "python/src/errors.hpp"
#include "python/src/marshal.hpp"
#include "python/src/pools.hpp"
#include "python/src/py_values.hpp"
#include "python/src/table_model.hpp"
#include "python/src/table_model_graduation.hpp"

namespace norva::py {

namespace {

using table_model::TableModel;

// `updates`: a sequence of (table index, sequence of float) pairs.
bool get_updates(Arg a, std::vector<banding::GraduationUpdate>& out) {
  // Each error raised from this argument is prefixed, for example "argument 'updates': item 3:
  // expected a (table, values) pair".
  const std::string prefix = "argument '" + std::string(a.name) + "': ";
  // A negative length means the object is not a sequence or failed to report its size; the error
  // is already set.
  const Py_ssize_t n = detail::sequence_length(a.obj);
  // annotate_error puts the prefix on the error already set and returns false.
  if (n < 0) return annotate_error(prefix);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const std::string item_prefix = prefix + "item " + std::to_string(i) + ": ";
    Ref item = Ref::steal(PySequence_GetItem(a.obj, i));
    if (!item) return annotate_error(item_prefix);
    const Py_ssize_t len = detail::sequence_length(item.get());
    if (len < 0) return annotate_error(item_prefix);
    // Each item must have exactly two elements, so a 3-tuple or a bare list of floats raises
    // TypeError here.
    if (len != 2) {
      PyErr_SetString(PyExc_TypeError, (item_prefix + "expected a (table, values) pair").c_str());
      return false;
    }
    Ref table = Ref::steal(PySequence_GetItem(item.get(), 0));
    Ref values = Ref::steal(PySequence_GetItem(item.get(), 1));
    banding::GraduationUpdate u;
    // Both elements are fetched before either is checked. convert fills the table index and the
    // values in place and sets the error on a wrong type.
    if (!table || !values || !convert(table.get(), u.table) || !convert(values.get(), u.values)) {
      return annotate_error(item_prefix);
    }
    // Updates keep the caller's order; a table index that repeats is not rejected here.
    out.push_back(std::move(u));
  }
  return true;
}

// A list of bools.
PyObject* py_bool_list(const std::vector<bool>& items) {
  // PyList_New leaves every slot empty, and each one is filled below in index order.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* b = items[i] ? Py_True : Py_False;
    // PyList_SetItem steals a reference, so the shared True or False singleton needs one of its
    // own first.
    Py_INCREF(b);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), b);
  }
  return list.release();
}

PyObject* py_u64_list(const std::vector<std::uint64_t>& items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLongLong(items[i]);
    // On failure, returning drops the list through the Ref; slots not yet filled are still null.
    if (v == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}

// The training rows of one graduation call, owned.
struct GraduationRows {
  // One float vector per raw feature, produced by raw_columns_from_array from the 2-D float32
  // design.
  std::vector<std::vector<float>> columns;
  std::vector<float> y, weight;
  std::optional<std::vector<float>> exposure;
  std::optional<std::vector<std::vector<std::string>>> cat_x;
};

// Fills every field of out except cat_x, which the caller has already read straight into it.
bool copy_rows(ArrayView x, ArrayView y, ArrayView weight, std::optional<ArrayView> exposure, GraduationRows& out) {
  if (!raw_columns_from_array(std::move(x), out.columns) || !array1_to_vec(std::move(y), "y", out.y) ||
      !array1_to_vec(std::move(weight), "weight", out.weight)) {
    return false;
  }
  // Exposure is copied only when the caller passed one; otherwise out.exposure stays empty.
  if (exposure) {
    std::vector<float> e;
    if (!array1_to_vec(std::move(*exposure), "exposure", e)) return false;
    out.exposure = std::move(e);
  }
  return true;
}

// Runs the driver released and guarded; the owned rows are dropped before
// the lock comes back.
Result<banding::GraduationOutcome> run_driver(std::shared_ptr<const TableModel> model, GraduationRows rows,
                                              std::vector<banding::GraduationUpdate> updates, double alpha,
                                              std::optional<std::vector<std::uint32_t>> eval_rows,
                                              std::uint64_t box_budget, bool reanchor,
                                              std::optional<std::uint64_t> n_jobs) {
  Result<banding::GraduationOutcome> r = NrError::internal("graduation did not run");
  {
    GilRelease nogil;
    // run_guarded applies the same n_jobs, fork and serve-pool guard as the serving methods.
    r = pools::run_guarded(n_jobs, [&]() {
      // The spans view vectors owned by this frame, which stay alive until the lambda returns.
      std::optional<std::span<const float>> exposure;
      if (rows.exposure) exposure = std::span<const float>(*rows.exposure);
      std::optional<std::span<const std::uint32_t>> eval;
      // An empty eval means no subset of evaluation rows is passed to the driver.
      if (eval_rows) eval = std::span<const std::uint32_t>(*eval_rows);
      return banding::apply_graduation_updates_impl(*model, rows.columns, rows.y, rows.weight, exposure, alpha,
                                                    rows.cat_x ? &*rows.cat_x : nullptr, updates, eval, box_budget,
                                                    reanchor);
    });
    // The owned rows and updates are released while the lock is still out; nothing reads them
    // after the driver returns.
    rows = GraduationRows{};
    updates.clear();
  }
  return r;
}

// ---------------------------------------------------------------------------
// graduation_tables

inline constexpr char kGraduationTablesDoc[] = "graduation_tables($self, max_cells=2500)\n--\n\n";
inline constexpr auto kGraduationTables = signature<1>(kGraduationTablesDoc);

// Builds the dense tables with the lock held, and without the guarded pool.
PyObject* graduation_tables(PyObject* self, const Args<1>& a) {
  // Matches the docstring default of 2500; get replaces it when the caller passes max_cells.
  std::uint64_t max_cells = 2500;
  if (!get(a[0], max_cells)) return nullptr;
  Result<std::vector<banding::GraduationTable>> tables =
      banding::graduation_table_inputs(*table_model_of(self).model, max_cells);
  if (!tables.ok()) return raise_nr(std::move(tables).error());
  return graduation_table_list(*tables);
}

// ---------------------------------------------------------------------------
// apply_graduation, apply_high_order_graduation

inline constexpr char kApplyGraduationDoc[] =
    "apply_graduation($self, x, y, weight, updates, exposure=None, cat_x=None, n_jobs=None, eval_rows=None, "
    "reanchor=True)\n--\n\n";
// The nine parameters after $self map to a[0] through a[8] in docstring order.
inline constexpr auto kApplyGraduation = signature<9>(kApplyGraduationDoc);
inline constexpr char kApplyHighOrderGraduationDoc[] =
    "apply_high_order_graduation($self, x, y, weight, updates, alpha, exposure=None, cat_x=None, n_jobs=None, "
    "box_budget=0, reanchor=True)\n--\n\n";
// The ten parameters after $self add alpha (a[4]) and box_budget (a[8]) and drop eval_rows.
inline constexpr auto kApplyHighOrderGraduation = signature<10>(kApplyHighOrderGraduationDoc);

// Returns (new model, adopted), where adopted is the driver's flag for whether the smoothed values
// were kept.
PyObject* apply_graduation(PyObject* self, const Args<9>& a) {
  ArrayView x, y, weight;
  std::vector<banding::GraduationUpdate> updates;
  std::optional<ArrayView> exposure;
  GraduationRows rows;
  std::optional<std::uint64_t> n_jobs;
  std::optional<std::vector<std::uint32_t>> eval_rows;
  bool reanchor = true;
  // cat_x is read directly into rows.cat_x, because copy_rows leaves that field alone.
  if (!get_array(a[0], Dtype::F32, 2, x) || !get_array(a[1], Dtype::F32, 1, y) ||
      !get_array(a[2], Dtype::F32, 1, weight) || !get_updates(a[3], updates) || !get_array(a[4], Dtype::F32, 1, exposure) ||
      !get(a[5], rows.cat_x) || !get(a[6], n_jobs) || !get(a[7], eval_rows) || !get(a[8], reanchor)) {
    return nullptr;
  }
  if (!copy_rows(std::move(x), std::move(y), std::move(weight), std::move(exposure), rows)) return nullptr;
  // Plain graduation always runs with alpha 0.0 and a box budget of 0; only eval_rows is taken
  // from the caller.
  Result<banding::GraduationOutcome> r = run_driver(table_model_of(self).model, std::move(rows), std::move(updates),
                                                    0.0, std::move(eval_rows), 0, reanchor, n_jobs);
  if (!r.ok()) return raise_nr(std::move(r).error());
  Ref model = Ref::steal(wrap_table_model(std::make_shared<const TableModel>(std::move(r->model))));
  if (!model) return nullptr;
  // The "O" code adds a reference to each object, so the Ref and the shared bool singleton stay
  // balanced.
  return Py_BuildValue("(OO)", model.get(), r->adopted ? Py_True : Py_False);
}

// Same flow as apply_graduation, with three differences: it passes alpha and box_budget, it has no
// eval_rows, and it returns a third value holding the reports as JSON.
PyObject* apply_high_order_graduation(PyObject* self, const Args<10>& a) {
  ArrayView x, y, weight;
  std::vector<banding::GraduationUpdate> updates;
  double alpha = 0.0;
  std::optional<ArrayView> exposure;
  GraduationRows rows;
  std::optional<std::uint64_t> n_jobs;
  std::uint64_t box_budget = 0;
  bool reanchor = true;
  if (!get_array(a[0], Dtype::F32, 2, x) || !get_array(a[1], Dtype::F32, 1, y) ||
      !get_array(a[2], Dtype::F32, 1, weight) || !get_updates(a[3], updates) || !get(a[4], alpha) ||
      !get_array(a[5], Dtype::F32, 1, exposure) || !get(a[6], rows.cat_x) || !get(a[7], n_jobs) ||
      !get(a[8], box_budget) || !get(a[9], reanchor)) {
    return nullptr;
  }
  if (!copy_rows(std::move(x), std::move(y), std::move(weight), std::move(exposure), rows)) return nullptr;
  // eval_rows is always empty here, since this method has no such parameter.
  Result<banding::GraduationOutcome> r = run_driver(table_model_of(self).model, std::move(rows), std::move(updates),
                                                    alpha, std::nullopt, box_budget, reanchor, n_jobs);
  if (!r.ok()) return raise_nr(std::move(r).error());
  // The reports are encoded after the lock is back. A writer failure goes through
  // raise_writer_failure as a ValueError rather than through raise_nr.
  const Result<std::string> report = serialize::encode_smoothing_reports_json(r->reports);
  if (!report.ok()) return raise_writer_failure(report.error());
  Ref model = Ref::steal(wrap_table_model(std::make_shared<const TableModel>(std::move(r->model))));
  Ref text = Ref::steal(py_str(*report));
  if (!model || !text) return nullptr;
  return Py_BuildValue("(OOO)", model.get(), r->adopted ? Py_True : Py_False, text.get());
}

}  // namespace

PyObject* raise_writer_failure(const NrError& error) {
  PyErr_SetString(PyExc_ValueError, error.message().c_str());
  return nullptr;
}

// Builds one tuple per table, appended in input order. The first failure returns null, and the Ref
// frees the partly built list.
PyObject* graduation_table_list(const std::vector<banding::GraduationTable>& tables) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const banding::GraduationTable& t : tables) {
    Ref index = Ref::steal(PyLong_FromUnsignedLongLong(t.index));
    Ref ids = Ref::steal(py_id_list(t.raw_ids));
    Ref shape = Ref::steal(py_u64_list(t.shape));
    Ref values = Ref::steal(py_float_list(t.values));
    Ref support = Ref::steal(py_float_list(t.support));
    Ref flags = Ref::steal(py_bool_list(t.is_categorical));
    if (!index || !ids || !shape || !values || !support || !flags) return nullptr;
    // PyTuple_Pack takes its own references, so the six Refs can drop theirs at the end of each
    // iteration.
    Ref item = Ref::steal(PyTuple_Pack(6, index.get(), ids.get(), shape.get(), values.get(), support.get(), flags.get()));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyMethodDef table_model_graduation_tables_def() { return method_def<kGraduationTables, graduation_tables>(); }
PyMethodDef table_model_apply_high_order_graduation_def() {
  return method_def<kApplyHighOrderGraduation, apply_high_order_graduation>();
}
PyMethodDef table_model_apply_graduation_def() { return method_def<kApplyGraduation, apply_graduation>(); }

}  // namespace norva::py
