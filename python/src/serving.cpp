/*
 * Bridges converted Python arguments to the core explain and serving calls, and turns core results
 * back into NumPy arrays. The measure helpers chain together. get_measure_args converts the five
 * raw arguments into MeasureArgs. bank_measure then parses the optional measure name through
 * optional_measure and ref_measure_arg, and merges weight and exposure into one row mass through
 * combined_explain_weight. get_cat_codes and serve_cats handle the two exclusive ways of passing
 * categorical columns. The array builders end in reshaped, which owns a flat array, asks NumPy to
 * reshape it and turns a refusal into an InternalError.
 */
#include "python/src/serving.hpp"

#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "core/data/row_mass.hpp"
#include "core/explain/ref_measure_name.hpp"
#include "python/src/errors.hpp"
#include "python/src/marshal.hpp"
#include "python/src/py_ref.hpp"

namespace norva::py {
namespace {

// The text of the pending Python error, which is cleared.
std::string take_error_text() {
  // PyErr_Fetch hands over owned references, any of which may be null, and clears the error
  // indicator. Stealing them into Refs releases all three on every return path.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_tb = Ref::steal(traceback);
  // Only the str() of the exception value is used. With no value, `text` stays null and the
  // fallback below applies.
  Ref text = Ref::steal(owned_value ? PyObject_Str(owned_value.get()) : nullptr);
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  // Either str() or the UTF-8 conversion may have failed and set a new error. It is cleared so the
  // caller raises only its own error.
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "unknown error";
  }
  // The UTF-8 buffer belongs to `text`, so it is copied into the returned std::string before
  // `text` is released.
  return utf8;
}

// Whether `o` exports its values as a buffer (an array of numbers, not of
// Python objects).
bool exports_values(PyObject* o) {
  ArrayView v;
  // A buffer whose format contains 'O' holds Python object pointers, as an object-dtype array
  // does. Such a value is not counted as numbers, so a sequence of pairs held in an object array
  // is still accepted.
  return v.acquire(o, false) && std::string_view(v.format()).find('O') == std::string_view::npos;
}

}  // namespace

bool combined_explain_weight(std::optional<ArrayView> weight, std::optional<ArrayView> exposure,
                             std::optional<std::vector<float>>& out) {
  // Each view is copied only when given. emplace creates the empty target, so a missing input
  // stays nullopt for combined_row_mass.
  std::optional<std::vector<float>> w, e;
  if (weight && !array1_to_vec(std::move(*weight), "weight", w.emplace())) return false;
  if (exposure && !array1_to_vec(std::move(*exposure), "exposure", e.emplace())) return false;
  // combined_row_mass decides how one, both or neither input become the mass, including an absent
  // result. Its error, such as a length mismatch, is raised through raise_nr.
  Result<std::optional<std::vector<float>>> mass = data::combined_row_mass(std::move(w), std::move(e));
  if (!mass.ok()) {
    raise_nr(std::move(mass).error());
    return false;
  }
  out = std::move(*mass);
  return true;
}

bool measure_mass_py(const explain::RefMeasure& measure, std::optional<ArrayView> weight,
                     std::optional<ArrayView> exposure, std::optional<std::vector<float>>& out) {
  // Only the exposure-marginals measure weights rows. For other tags the views are dropped unread
  // and `out` is reset, so no earlier mass survives.
  if (measure.tag == explain::RefMeasure::Tag::ExposureMarginals) {
    return combined_explain_weight(std::move(weight), std::move(exposure), out);
  }
  out.reset();
  return true;
}

bool ref_measure_arg(const std::optional<std::string>& name, float laplace, float floor, explain::RefMeasure& out) {
  std::optional<std::string_view> view;
  if (name) view = *name;
  // The view points into `name`, which outlives this call. A nullopt view leaves the choice of the
  // default measure to parse_ref_measure.
  Result<explain::RefMeasure> m = explain::parse_ref_measure(view, laplace, floor);
  if (!m.ok()) {
    raise_nr(std::move(m).error());
    return false;
  }
  out = *m;
  return true;
}

bool optional_measure(const std::optional<std::string>& name, float laplace, float floor,
                      std::optional<explain::RefMeasure>& out) {
  // None leaves `out` untouched instead of asking for the default measure; this is what sets it
  // apart from ref_measure_arg.
  if (!name) return true;
  explain::RefMeasure m;
  if (!ref_measure_arg(name, laplace, floor, m)) return false;
  out = m;
  return true;
}

// The span borrows the vector, so it stays valid only while `mass` is alive and unchanged.
std::optional<std::span<const float>> mass_view(const std::optional<std::vector<float>>& mass) {
  if (!mass) return std::nullopt;
  return std::span<const float>(*mass);
}

bool get_measure_args(Arg ref_measure, Arg laplace, Arg measure_floor, Arg weight, Arg exposure,
                      MeasureArgs& out) {
  // The && chain converts in argument order and stops at the first failure. Only the first bad
  // argument's error is raised, and later fields keep their defaults.
  return get(ref_measure, out.ref_measure) && get(laplace, out.laplace) && get(measure_floor, out.measure_floor) &&
         get_array(weight, Dtype::F32, 1, out.weight) && get_array(exposure, Dtype::F32, 1, out.exposure);
}

bool bank_measure(MeasureArgs args, BankMeasure& out) {
  out.measure_floor = args.measure_floor;
  // The floor is stored even if a later step fails. The measure name is parsed before the weight
  // arrays are copied, so a bad name is reported without reading them.
  return optional_measure(args.ref_measure, args.laplace, args.measure_floor, out.measure) &&
         combined_explain_weight(std::move(args.weight), std::move(args.exposure), out.mass);
}

bool get_cat_codes(Arg a, std::optional<std::vector<CodesArg>>& out) {
  if (!a.present()) return true;
  // Example: for cat_codes, an error in the third pair reads "argument 'cat_codes': item 2: ...".
  const std::string prefix = "argument '" + std::string(a.name) + "': ";
  // A bare codes array is a sequence too; its items would be refused as
  // zero-dimensional arrays, which hides what is wrong.
  if (exports_values(a.obj)) {
    PyErr_SetString(PyExc_TypeError,
                    (prefix + "expected a sequence of (codes, labels) pairs, got a bare " + type_name(a.obj)).c_str());
    return false;
  }
  // A negative length means the object is not a sequence; the pending error gets the argument
  // prefix.
  const Py_ssize_t n = detail::sequence_length(a.obj);
  if (n < 0) return annotate_error(prefix);
  std::vector<CodesArg> pairs;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const std::string item_prefix = prefix + "item " + std::to_string(i) + ": ";
    Ref item = Ref::steal(PySequence_GetItem(a.obj, i));
    if (!item) return annotate_error(item_prefix);
    if (exports_values(item.get())) {
      PyErr_SetString(PyExc_TypeError,
                      (item_prefix + "expected a (codes, labels) pair, got a bare " + type_name(item.get())).c_str());
      return false;
    }
    const Py_ssize_t len = detail::sequence_length(item.get());
    if (len < 0) return annotate_error(item_prefix);
    // Exactly two elements are required; a triple or a single element is a TypeError.
    if (len != 2) {
      PyErr_SetString(PyExc_TypeError, (item_prefix + "expected a (codes, labels) pair").c_str());
      return false;
    }
    Ref codes = Ref::steal(PySequence_GetItem(item.get(), 0));
    Ref labels = Ref::steal(PySequence_GetItem(item.get(), 1));
    if (!codes || !labels) return annotate_error(item_prefix);
    CodesArg pair;
    // The codes must be a 1-D uint32 array. This error names the argument but not the item index.
    if (!get_array(Arg{codes.get(), a.name}, Dtype::U32, 1, pair.codes)) return false;
    if (!convert(labels.get(), pair.labels)) return annotate_error(item_prefix);
    pairs.push_back(std::move(pair));
  }
  // `out` is assigned only after every pair has converted, so a failure leaves it unchanged.
  out = std::move(pairs);
  return true;
}

bool serve_cats(ServedLabelsArg cat_x, std::optional<std::vector<CodesArg>> cat_codes,
                table_model::ServeCatsInput& out) {
  // Both given is a ValueError. With no codes, cat_x passes through as given, even when it is
  // absent too.
  if (cat_x && cat_codes) {
    PyErr_SetString(PyExc_ValueError, "pass categorical columns as cat_x or as cat_codes, not both");
    return false;
  }
  if (!cat_codes) {
    out = std::move(cat_x);
    return true;
  }
  std::vector<table_model::CodesColumn> columns;
  for (CodesArg& pair : *cat_codes) {
    table_model::CodesColumn column;
    // The codes are copied out of the NumPy buffer here, so the core input no longer refers to
    // Python memory.
    if (!array1_to_vec_u32(std::move(pair.codes), "cat_codes", column.codes)) return false;
    column.labels = std::move(pair.labels);
    columns.push_back(std::move(column));
  }
  out = std::move(columns);
  return true;
}

PyObject* reshaped(PyObject* flat, std::size_t rows, std::size_t cols, const char* what) {
  // From here `flat` is owned. A null input, such as a failed to_numpy, just passes its pending
  // error on.
  Ref owned = Ref::steal(flat);
  if (!owned) return nullptr;
  // The "(nn)" format builds an argument tuple, so this calls arr.reshape(rows, cols) with two
  // Py_ssize_t values.
  PyObject* out = PyObject_CallMethod(owned.get(), "reshape", "(nn)", static_cast<Py_ssize_t>(rows),
                                      static_cast<Py_ssize_t>(cols));
  if (out != nullptr) return out;
  // The reshape error is taken as text before raising, so the InternalError carries NumPy's
  // reason.
  const std::string reason = take_error_text();
  return PendingError(ExcClass::InternalError, std::string("could not reshape ") + what + ": " + reason).raise();
}

PyObject* multiclass_array2(std::vector<float> scores, std::size_t k) {
  // With k = 0 or no scores the result is an empty (0, k) array, which also avoids dividing by
  // zero below.
  if (k == 0 || scores.empty()) return reshaped(to_numpy(std::vector<float>{}), 0, k, "multiclass array");
  // Example: 12 scores with k = 3 give 4 rows of 3 class scores.
  const std::size_t rows = scores.size() / k;
  return reshaped(to_numpy(std::move(scores)), rows, k, "multiclass array");
}

PyObject* cell_index_array(const std::vector<std::vector<std::uint32_t>>& rows) {
  // The first row fixes the width; an empty list gives a (0, 0) array.
  const std::size_t w = rows.empty() ? 0 : rows.front().size();
  std::vector<std::uint32_t> flat;
  // reserve can throw bad_alloc for a huge rows × width. It is caught here so the C++ exception
  // never crosses into Python.
  try {
    flat.reserve(rows.size() * w);
  } catch (const std::bad_alloc& e) {
    return PendingError(ExcClass::InternalError, std::string("could not allocate cell-index array: ") + e.what())
        .raise();
  }
  for (const auto& row : rows) {
    // A ragged list cannot form a 2-D array, so any row of a different width is refused.
    if (row.size() != w) {
      return PendingError(ExcClass::InternalError,
                          "could not allocate cell-index array: expected a row of " + std::to_string(w) +
                              " cells, found " + std::to_string(row.size()))
          .raise();
    }
    flat.insert(flat.end(), row.begin(), row.end());
  }
  // Example: 3 rows of width 2 flatten to 6 values and are reshaped to (3, 2).
  return reshaped(to_numpy(std::move(flat)), rows.size(), w, "cell-index array");
}

}  // namespace norva::py
