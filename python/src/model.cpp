/*
 * Defines the `_Model` heap type, whose instances are a Python object header followed by a shared
 * handle to a const core model. wrap_model builds that handle in place and model_dealloc destroys
 * it by hand. predict and predict_raw share score_into, and predict_proba follows the same path.
 * Each converts the arguments with the lock held, copies x into owned columns, then calls serve.
 * serve bins and scores them with the lock released, inside the pool that run_guarded picks. The
 * method table also collects entries defined in other modules, and model_type creates the class
 * once, on first use.
 */
#include "python/src/model.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/scoring/serve_binned.hpp"
#include "core/util/checked.hpp"
#include "python/src/args.hpp"
#include "python/src/array_view.hpp"
#include "python/src/errors.hpp"
#include "python/src/marshal.hpp"
#include "python/src/model_bags.hpp"
#include "python/src/model_explain.hpp"
#include "python/src/model_methods.hpp"
#include "python/src/model_prune.hpp"
#include "python/src/pools.hpp"
#include "python/src/heap_type.hpp"

namespace norva::py {
namespace {

// The object layout. The type's allocator runs no C++ constructor, so `model` is built with
// placement new in wrap_model and destroyed explicitly in model_dealloc.
struct ModelObject {
  PyObject_HEAD
  std::shared_ptr<const engine::Model> model;
};

// A reference into the object, valid only while `self` lives; serve takes its handle by value, so
// the copy outlives the released lock.
const std::shared_ptr<const engine::Model>& handle(PyObject* self) {
  return reinterpret_cast<ModelObject*>(self)->model;
}

// The type is read before the object is freed. The handle is destroyed explicitly, the memory goes
// back through the type's own tp_free, and the reference that a heap-type instance holds on its
// type is dropped last.
void model_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<ModelObject*>(self)->model.~shared_ptr();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

using Labels = std::optional<std::vector<std::vector<std::string>>>;

// The serving prologue and the scoring of the rows, lock released:
// `score(model, matrix)` gives the per-row values.
template <class Score>
Result<std::vector<float>> serve(std::shared_ptr<const engine::Model> model, std::vector<std::vector<float>> columns,
                                 const Labels& cat_x, std::optional<std::uint64_t> n_jobs, Score score) {
  // Starts as an internal error, so r holds a value until the run_guarded result replaces it.
  Result<std::vector<float>> r = NrError::internal("scoring did not run");
  {
    GilRelease nogil;
    r = pools::run_guarded(n_jobs, [&]() -> Result<std::vector<float>> {
      NR_ASSIGN_OR_RETURN(data::BinnedMatrix matrix,
                          scoring::serve_binned_for_model(*model, columns, cat_x ? &*cat_x : nullptr));
      return score(*model, matrix);
    });
    // The columns and the handle copy are freed here, inside the released scope, so these frees
    // happen before the lock is taken back.
    columns = {};
    model.reset();
  }
  return r;
}

Result<std::vector<float>> predictions(const engine::Model& model, const data::BinnedMatrix& matrix) {
  return model.predict_binned(matrix, std::nullopt);
}

// The output is allocated first and the matrix validated before scoring, because
// score_trees_prevalidated itself skips that validation.
Result<std::vector<float>> raw_scores(const engine::Model& model, const data::BinnedMatrix& matrix) {
  NR_ASSIGN_OR_RETURN(std::vector<float> out, util::try_alloc<float>(matrix.n_rows, "raw score"));
  NR_TRY(model.validate_binned_matrix(matrix));
  NR_TRY(model.score_trees_prevalidated(matrix, std::nullopt, out));
  return out;
}

// ---------------------------------------------------------------------------
// predict, predict_raw

inline constexpr char kPredictDoc[] = "predict($self, x, out=None, cat_x=None, n_jobs=None)\n--\n\n";
inline constexpr auto kPredict = signature<4>(kPredictDoc);
inline constexpr char kPredictRawDoc[] = "predict_raw($self, x, out=None, cat_x=None, n_jobs=None)\n--\n\n";
inline constexpr auto kPredictRaw = signature<4>(kPredictRawDoc);

// Score is a function passed as a template argument, giving one instantiation for predictions and
// one for raw_scores.
template <auto Score>
PyObject* score_into(PyObject* self, const Args<4>& a) {
  ArrayView x;
  std::optional<ArrayView> out;
  Labels cat_x;
  std::optional<std::uint64_t> n_jobs;
  if (!get_array(a[0], Dtype::F32, 2, x) || !get_array(a[1], Dtype::F32, 1, out) || !get(a[2], cat_x) ||
      !get(a[3], n_jobs)) {
    return nullptr;
  }
  std::vector<std::vector<float>> columns;
  // x is moved in, so its view is released on every path.
  if (!raw_columns_from_array(std::move(x), columns)) return nullptr;
  Result<std::vector<float>> r = serve(handle(self), std::move(columns), cat_x, n_jobs, Score);
  if (!r.ok()) return raise_nr(std::move(r).error());
  return write_or_return_array1(std::move(*r), std::move(out));
}

// ---------------------------------------------------------------------------
// predict_proba

inline constexpr char kPredictProbaDoc[] = "predict_proba($self, x, cat_x=None, n_jobs=None)\n--\n\n";
inline constexpr auto kPredictProba = signature<3>(kPredictProbaDoc);

PyObject* predict_proba(PyObject* self, const Args<3>& a) {
  ArrayView x;
  Labels cat_x;
  std::optional<std::uint64_t> n_jobs;
  if (!get_array(a[0], Dtype::F32, 2, x) || !get(a[1], cat_x) || !get(a[2], n_jobs)) return nullptr;
  // The link is checked before x is copied, so a non-logit model is refused without the column
  // copy.
  if (handle(self)->link != loss::Link::Logit) {
    PyErr_SetString(PyExc_TypeError, "predict_proba is only available for logit-link models");
    return nullptr;
  }
  std::vector<std::vector<float>> columns;
  if (!raw_columns_from_array(std::move(x), columns)) return nullptr;
  Result<std::vector<float>> r = serve(handle(self), std::move(columns), cat_x, n_jobs, predictions);
  if (!r.ok()) return raise_nr(std::move(r).error());
  const std::vector<float>& p = *r;
  std::vector<float> pairs;
  try {
    pairs.resize(2 * p.size());
  } catch (const std::bad_alloc& e) {
    return PendingError(ExcClass::InternalError, std::string("could not allocate probability array: ") + e.what())
        .raise();
  }
  // Row-major (n, 2) pairs of (1 - p, p); for p = [0.2, 0.9] the flat values are [0.8, 0.2, 0.1,
  // 0.9].
  for (std::size_t i = 0; i < p.size(); ++i) {
    pairs[2 * i] = 1.0f - p[i];
    pairs[2 * i + 1] = p[i];
  }
  // to_numpy takes over the buffer, and reshape then returns a new (n, 2) array, so `flat`'s own
  // reference can be dropped.
  Ref flat = Ref::steal(to_numpy(std::move(pairs)));
  if (!flat) return nullptr;
  return PyObject_CallMethod(flat.get(), "reshape", "(nn)", static_cast<Py_ssize_t>(p.size()), Py_ssize_t{2});
}

// ---------------------------------------------------------------------------

// The methods in the class's documented order (the properties, listed in
// the same order among them, live in model_getset()); methods still to come
// take their places here as they are built.
PyMethodDef g_methods[] = {
    model_categorical_labels_def(),
    model_rare_labels_def(),
    model_fit_report_def(),
    model_from_json_def(),
    model_from_bytes_def(),
    method_def<kPredict, score_into<predictions>>(),
    method_def<kPredictRaw, score_into<raw_scores>>(),
    method_def<kPredictProba, predict_proba>(),
    model_explain_def(),
    model_tables_def(),
    model_table_variances_def(),
    model_table_supports_def(),
    model_to_json_def(),
    model_to_bytes_def(),
    model_prune_to_tables_def(),
    model_apply_keepset_def(),
    model_apply_keepset_budgeted_def(),
    model_bag_bank_jsons_def(),
    model_bag_in_bag_mask_def(),
    model_bag_oob_available_def(),
    model_bag_score_variance_def(),
    model_bag_raw_scores_def(),
    model_bag_oob_group_raw_def(),
    {nullptr, nullptr, 0, nullptr},
};

// There is no Py_tp_new slot, and the spec sets Py_TPFLAGS_DISALLOW_INSTANTIATION, so Python code
// cannot call the class.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("Low-level Python model wrapper.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, model_getset()},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "_Model",
    static_cast<int>(sizeof(ModelObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_slots,
};

ObjectCell g_type;

}  // namespace

PyObject* model_type() {
  // The cell builds the type on the first call and returns the same borrowed object afterwards.
  return g_type.get([] { return type_from_bare_spec(&g_spec); });
}

const std::shared_ptr<const engine::Model>& model_of(PyObject* self) { return handle(self); }

// If the type or the allocation fails, `model` goes out of scope and the handle is released.
PyObject* wrap_model(std::shared_ptr<const engine::Model> model) {
  PyObject* type = model_type();
  if (type == nullptr) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* self = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (self == nullptr) return nullptr;
  // Constructs the handle in the raw memory that the allocator returned.
  new (&reinterpret_cast<ModelObject*>(self)->model) std::shared_ptr<const engine::Model>(std::move(model));
  return self;
}

}  // namespace norva::py
