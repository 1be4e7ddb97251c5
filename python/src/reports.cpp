/*
 * Binds three core reports for Python: per-cell actual-versus-expected sums, per-cell weighted
 * quantiles and a ranking report. Each binding reads and checks its arguments with the lock held
 * and takes read-only spans over the array buffers. It then runs the core work through run_report
 * with the lock released, and builds the result as tuples, lists, dicts and NumPy arrays once the
 * lock is back. Core failures come back as a Result and are raised through raise_nr, while
 * argument failures return null with the Python error already set. report_function_defs hands the
 * three method-table entries to the module.
 */
#include "python/src/reports.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/report/cells.hpp"
#include "core/report/ranking.hpp"
#include "python/src/args.hpp"
#include "python/src/array_view.hpp"
#include "python/src/errors.hpp"
#include "python/src/marshal.hpp"
#include "python/src/pools.hpp"

namespace norva::py {
namespace {

// Runs a core report with the lock released, refused in a forked child, on
// the global pool (no pool of its own).
template <class F>
auto run_report(F&& job) -> std::invoke_result_t<F&> {
  // The lock stays released across both the fork check and the job. nogil is destroyed only on
  // return, after the result exists.
  GilRelease nogil;
  // NR_TRY returns from this lambda, so a refused fork check becomes this call's error value
  // rather than leaving run_report early by another path.
  return [&]() -> std::invoke_result_t<F&> {
    NR_TRY(pools::check_not_forked());
    return pools::run_in_global_pool(job);
  }();
}

// A new tuple taking over the given new references; null (error set) when
// any of them is null.
template <std::size_t N>
PyObject* tuple_of(std::array<Ref, N> items) {
  // Every item is checked before the tuple exists, so a tuple is never created half-filled; on a
  // null item the array of Refs drops the others.
  for (const Ref& item : items) {
    if (!item) return nullptr;
  }
  Ref tuple = Ref::steal(PyTuple_New(N));
  if (!tuple) return nullptr;
  // PyTuple_SetItem steals each released reference, so every slot ends up owned by the tuple; the
  // index always lies within the fresh tuple of size N.
  for (std::size_t i = 0; i < N; ++i) PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
  return tuple.release();
}

// A new list of `n` items made by `item(i)` (new references or null).
template <class Item>
PyObject* list_of(std::size_t n, Item&& item) {
  // The list starts at length n with empty slots. If an item fails, the Ref drops the partly
  // filled list together with the items already set.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* value = item(i);
    if (value == nullptr) return nullptr;
    // PyList_SetItem steals value's reference into slot i.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), value);
  }
  return list.release();
}

PyObject* raise_value(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  return nullptr;
}

constexpr const char* kCellsPerFeature = "cells must have one column per entry of n_cells";

// ---------------------------------------------------------------------------
// _report_cell_sums

inline constexpr char kCellSumsDoc[] =
    "_report_cell_sums(cells, n_cells, y, pred, weight, exposure, variance=None)\n--\n\n"
    "Actual-versus-expected sums per merged cell of every raw feature.\n\n"
    "cells is the (n_rows, n_raw) uint32 array that cell_indices returns and\n"
    "n_cells the number of cells of each raw feature (at most 65535, the most a\n"
    "merged grid holds); y, pred, weight, exposure and variance are float64\n"
    "arrays of one value per row. Returns one tuple per raw feature, (actual,\n"
    "expected, mass, rows, variance): per cell the sums of weight * y,\n"
    "weight * pred, weight * exposure, the row count (uint64) and\n"
    "weight * variance (zeros when no variance is given).";
inline constexpr auto kCellSums = signature<7>(kCellSumsDoc);

PyObject* cell_sums(PyObject*, const Args<7>& a) {
  ArrayView cells, y, pred, weight, exposure;
  std::vector<std::uint32_t> n_cells;
  std::optional<ArrayView> variance;
  if (!get_array(a[0], Dtype::U32, 2, cells) || !get(a[1], n_cells) || !get_array(a[2], Dtype::F64, 1, y) ||
      !get_array(a[3], Dtype::F64, 1, pred) || !get_array(a[4], Dtype::F64, 1, weight) ||
      !get_array(a[5], Dtype::F64, 1, exposure) || !get_array(a[6], Dtype::F64, 1, variance)) {
    return nullptr;
  }
  // cells has one column per raw feature, so its width must equal the length of n_cells. For
  // example, a (1000, 3) cells array needs n_cells of length 3.
  if (static_cast<std::size_t>(cells.shape(1)) != n_cells.size()) return raise_value(kCellsPerFeature);
  std::span<const std::uint32_t> cell_slice;
  std::span<const double> y_s, pred_s, weight_s, exposure_s, variance_s;
  // Each slice helper sets its own Python error naming the argument, so returning null is enough.
  // The variance slice is taken only when variance was given.
  if (!c_order_slice(cells, "cells", cell_slice) || !f64_slice(y, "y", y_s) || !f64_slice(pred, "pred", pred_s) ||
      !f64_slice(weight, "weight", weight_s) || !f64_slice(exposure, "exposure", exposure_s) ||
      (variance && !f64_slice(*variance, "variance", variance_s))) {
    return nullptr;
  }
  // An absent variance reaches core as an empty optional, not as an empty span.
  std::optional<std::span<const double>> var;
  if (variance) var = variance_s;

  // The lambda captures the spans and n_cells by reference. They stay valid because the pool run
  // blocks until the job returns.
  auto r = run_report([&] { return report::cell_sums(cell_slice, n_cells, y_s, pred_s, weight_s, exposure_s, var); });
  if (!r.ok()) return raise_nr(std::move(r).error());
  std::vector<report::CellSums>& sums = *r;
  // One tuple is built per raw feature, in core's order. s is non-const so each vector can be
  // passed to to_numpy as an rvalue.
  return list_of(sums.size(), [&](std::size_t f) {
    report::CellSums& s = sums[f];
    return tuple_of<5>({Ref::steal(to_numpy(std::move(s.actual))), Ref::steal(to_numpy(std::move(s.expected))),
                        Ref::steal(to_numpy(std::move(s.mass))), Ref::steal(to_numpy(std::move(s.rows))),
                        Ref::steal(to_numpy(std::move(s.variance)))});
  });
}

// ---------------------------------------------------------------------------
// _report_cell_quantiles

inline constexpr char kCellQuantilesDoc[] =
    "_report_cell_quantiles(cells, n_cells, values, weight, qs)\n--\n\n"
    "Weighted mean and weighted quantiles of a per-row value per merged cell.\n\n"
    "cells is the (n_rows, n_raw) uint32 array that cell_indices returns and\n"
    "n_cells the number of cells of each raw feature (at most 65535, the most a\n"
    "merged grid holds); values is a float64 array of the same shape (the\n"
    "value of each row on each raw feature), weight one float64 weight per row\n"
    "and qs the quantile levels in [0, 1]. Rows of positive finite weight and\n"
    "finite value count. Returns one tuple per raw feature, (weight, mean,\n"
    "quantiles): per cell the total weight, the weighted mean (NaN for an\n"
    "empty cell) and an (n_cells, len(qs)) array whose entry [k, i] is the\n"
    "first value of cell k, in ascending order, whose cumulative weight\n"
    "reaches qs[i] times the cell's weight.";
inline constexpr auto kCellQuantiles = signature<5>(kCellQuantilesDoc);

// `values` must be a numpy.ndarray (or a subclass), not just any buffer.
bool is_ndarray(Arg a) {
  // After the first import, this finds numpy already loaded. A failed import or a missing ndarray
  // attribute returns false with the Python error set.
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return false;
  Ref ndarray = Ref::steal(PyObject_GetAttrString(numpy.get(), "ndarray"));
  if (!ndarray) return false;
  // PyObject_IsInstance gives -1 with an error set, 0 for a non-instance and 1 for an instance of
  // ndarray or a subclass; only 0 needs a new TypeError.
  const int is = PyObject_IsInstance(a.obj, ndarray.get());
  if (is < 0) return false;
  if (is == 0) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a 2-dimensional numpy.ndarray of float64, got %s",
                 std::string(a.name).c_str(), type_name(a.obj).c_str());
    return false;
  }
  return true;
}

// The text of the current Python error, which is cleared.
std::string take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(traceback);
  // With no exception value, or when str() or the UTF-8 conversion fails, the text is empty. The
  // clear below removes any error those calls set.
  Ref text = Ref::steal(v ? PyObject_Str(v.get()) : nullptr);
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  std::string out = utf8 != nullptr ? utf8 : "";
  PyErr_Clear();
  return out;
}

PyObject* cell_quantiles(PyObject*, const Args<5>& a) {
  ArrayView cells, values, weight;
  std::vector<std::uint32_t> n_cells;
  std::vector<double> qs;
  // is_ndarray runs before get_array on the same argument, so an object that is a buffer but not
  // an ndarray is refused with the ndarray message.
  if (!get_array(a[0], Dtype::U32, 2, cells) || !get(a[1], n_cells) || !is_ndarray(a[2]) ||
      !get_array(a[2], Dtype::F64, 2, values) || !get_array(a[3], Dtype::F64, 1, weight) || !get(a[4], qs)) {
    return nullptr;
  }
  // values must match cells in both dimensions. For example, cells of shape (500, 2) with n_cells
  // of length 2 needs values of shape (500, 2).
  if (static_cast<std::size_t>(cells.shape(1)) != n_cells.size() || values.ndim() != cells.ndim() ||
      values.shape(0) != cells.shape(0) || values.shape(1) != cells.shape(1)) {
    return raise_value("cells and values must both be (n_rows, len(n_cells)) arrays");
  }
  std::span<const std::uint32_t> cell_slice;
  if (!c_order_slice(cells, "cells", cell_slice)) return nullptr;
  // values is read as one flat row-major span, laid out like cells. An empty array may carry a
  // null or unaligned pointer, so those checks apply only when it has elements.
  if (!values.c_contiguous() || (values.size() > 0 && (!values.aligned() || values.data() == nullptr))) {
    return raise_value("values must be a C-contiguous float64 array");
  }
  std::span<const double> value_slice;
  // For an empty array the span stays empty and no pointer from the buffer is used.
  if (values.size() > 0) value_slice = {reinterpret_cast<const double*>(values.data()), values.size()};
  std::span<const double> weight_s;
  if (!f64_slice(weight, "weight", weight_s)) return nullptr;

  auto r = run_report([&] { return report::cell_quantiles(cell_slice, n_cells, value_slice, weight_s, qs); });
  if (!r.ok()) return raise_nr(std::move(r).error());
  std::vector<report::CellQuantiles>& out = *r;
  return list_of(out.size(), [&](std::size_t f) -> PyObject* {
    report::CellQuantiles& q = out[f];
    // n is taken before q.weight is moved out below. It is the number of cells of this feature.
    const std::size_t n = q.weight.size();
    // q.quantiles is flat and cell-major. With 4 cells and 3 levels, its 12 values become a (4, 3)
    // array whose row k holds cell k's quantiles.
    Ref flat = Ref::steal(to_numpy(std::move(q.quantiles)));
    if (!flat) return nullptr;
    // The reshape is a view of the same buffer.
    Ref shaped = Ref::steal(PyObject_CallMethod(flat.get(), "reshape", "(nn)", static_cast<Py_ssize_t>(n),
                                                static_cast<Py_ssize_t>(qs.size())));
    // A failed reshape becomes an internal error carrying the NumPy message. take_error_text
    // clears the original error, so only the new one is set.
    if (!shaped) {
      return PendingError(ExcClass::InternalError, "could not reshape quantile array: " + take_error_text()).raise();
    }
    // shaped is moved into the tuple. flat's reference drops on return, leaving the view to hold
    // the buffer through its base.
    return tuple_of<3>({Ref::steal(to_numpy(std::move(q.weight))), Ref::steal(to_numpy(std::move(q.mean))),
                        std::move(shaped)});
  });
}

// ---------------------------------------------------------------------------
// _report_ranking

inline constexpr char kRankingDoc[] =
    "_report_ranking(rate, y_rate, mass, bands=10, points=101, variance=None)\n--\n\n"
    "Gini coefficients, equal-mass lift bands and the Lorenz curve of a\n"
    "predicted rate against the actual rate under a per-row mass.\n\n"
    "rate, y_rate, mass and variance are float64 arrays of one value per row;\n"
    "rows with a non-finite rate or actual rate, or without a positive finite\n"
    "mass, are left out. Returns a dict: \"rows\" (the rows kept), \"gini\",\n"
    "\"gini_perfect\" (the Gini of ranking by the actual rate itself), \"lift\" (one\n"
    "tuple per band, lowest rates first: (rows, mass, actual, predicted,\n"
    "rate_min, rate_max, variance), where actual and predicted are mass-weighted\n"
    "sums and variance, the per-row variance of the actual total, is summed per\n"
    "band when given) and \"lorenz\" (the curve at `points` evenly spaced mass\n"
    "shares; at most 1000000 points).";
inline constexpr auto kRanking = signature<6>(kRankingDoc);

PyObject* ranking(PyObject*, const Args<6>& a) {
  ArrayView rate, y_rate, mass;
  std::uint64_t bands = 10;
  std::uint64_t points = 101;
  std::optional<ArrayView> variance;
  if (!get_array(a[0], Dtype::F64, 1, rate) || !get_array(a[1], Dtype::F64, 1, y_rate) ||
      !get_array(a[2], Dtype::F64, 1, mass) || !get(a[3], bands) || !get(a[4], points) ||
      !get_array(a[5], Dtype::F64, 1, variance)) {
    return nullptr;
  }
  std::span<const double> rate_s, y_s, mass_s, variance_s;
  if (!f64_slice(rate, "rate", rate_s) || !f64_slice(y_rate, "y_rate", y_s) || !f64_slice(mass, "mass", mass_s) ||
      (variance && !f64_slice(*variance, "variance", variance_s))) {
    return nullptr;
  }
  std::optional<std::span<const double>> var;
  if (variance) var = variance_s;

  // bands and points reach core as given; this binding checks no bound on them.
  auto r = run_report([&] { return report::ranking(rate_s, y_s, mass_s, var, bands, points); });
  if (!r.ok()) return raise_nr(std::move(r).error());
  const report::RankingReport& rep = *r;

  // put takes over each new value, so a null value or a failed insert yields false. The && chain
  // stops at the first false, later values are never built, and the dict Ref drops what was
  // already inserted.
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  auto put = [&](const char* key, PyObject* value) {
    Ref v = Ref::steal(value);
    return v && PyDict_SetItemString(dict.get(), key, v.get()) == 0;
  };
  const bool ok =
      put("rows", PyLong_FromUnsignedLongLong(rep.rows)) && put("gini", PyFloat_FromDouble(rep.gini)) &&
      put("gini_perfect", PyFloat_FromDouble(rep.gini_perfect)) &&
      put("lift", list_of(rep.lift.size(),
                          [&](std::size_t b) {
                            // Each lift band becomes a 7-tuple in the field order the docstring
                            // gives: rows, mass, actual, predicted, rate_min, rate_max, variance.
                            const report::LiftBand& l = rep.lift[b];
                            return tuple_of<7>({Ref::steal(PyLong_FromUnsignedLongLong(l.rows)),
                                                Ref::steal(PyFloat_FromDouble(l.mass)),
                                                Ref::steal(PyFloat_FromDouble(l.actual)),
                                                Ref::steal(PyFloat_FromDouble(l.predicted)),
                                                Ref::steal(PyFloat_FromDouble(l.rate_min)),
                                                Ref::steal(PyFloat_FromDouble(l.rate_max)),
                                                Ref::steal(PyFloat_FromDouble(l.variance))});
                          })) &&
      put("lorenz",
          list_of(rep.lorenz.size(), [&](std::size_t k) { return PyFloat_FromDouble(rep.lorenz[k]); }));
  if (!ok) return nullptr;
  return dict.release();
}

}  // namespace

std::span<PyMethodDef> report_function_defs() {
  // The table is static because the returned span points into it, and that span must stay valid
  // after this function returns.
  static std::array<PyMethodDef, 3> defs = {
      method_def<kCellSums, cell_sums>(),
      method_def<kCellQuantiles, cell_quantiles>(),
      method_def<kRanking, ranking>(),
  };
  return defs;
}

}  // namespace norva::py
