/*
 * Defines the `_Booster` heap type. The constructor binds 58 options, converts and checks them
 * into `fit::BoosterSettings`, and stores them on the heap behind the instance's pointer until
 * dealloc. `fit` and `fit_multiclass` follow the same path: convert array arguments with the lock
 * held, call enter_fit_pool, copy the arrays into owned vectors, clone the settings, run the fit,
 * then wrap the result in a shared model object. The prune methods defined in other files share
 * the same method table. booster_type builds the class from the spec on first use and caches it in
 * g_type.
 */
#include "python/src/booster.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fit/driver.hpp"
#include "core/fit/settings.hpp"
#include "python/src/args.hpp"
#include "python/src/booster_prune.hpp"
#include "python/src/booster_prune_mc.hpp"
#include "python/src/array_view.hpp"
#include "python/src/errors.hpp"
#include "python/src/fit_driver.hpp"
#include "python/src/marshal.hpp"
#include "python/src/model.hpp"
#include "python/src/multiclass_model.hpp"
#include "python/src/options.hpp"
#include "python/src/pools.hpp"
#include "python/src/heap_type.hpp"

namespace norva::py {
namespace {

// Instance layout: the Python object header, then a pointer to settings that booster_new sets and
// booster_dealloc deletes.
struct BoosterObject {
  PyObject_HEAD
  fit::BoosterSettings* settings;
};

// The pointer is dereferenced without a type check, so `self` must be a `_Booster` made by
// booster_new.
const fit::BoosterSettings& settings_of(PyObject* self) { return *reinterpret_cast<BoosterObject*>(self)->settings; }

// ---------------------------------------------------------------------------
// Construction

inline constexpr char kBoosterDoc[] =
    "_Booster(n_trees=1000, learning_rate=0.05, lambda_=1.0, lambda_scale_invariant=False, l1_leaf=0.0, "
    "min_split_gain=0.0, max_delta_step=None, max_delta_step_gated=None, max_bin=254, objective=None, "
    "tweedie_rho=1.5, min_data_in_leaf=0, min_sum_hessian_in_leaf=0.0, min_weight_sum_in_leaf=0.0, "
    "path_smooth=0.0, subsample=None, colsample_bytree=1.0, learning_rate_decay=0.0, validation_fraction=None, "
    "early_stopping_rounds=50, early_stopping_adaptive=None, early_stopping_min_delta=0.0, "
    "interaction_gain_hurdle=0.0, interaction_gain_hurdle_mode=None, leaf_refine_steps=0, "
    "leaf_refine_backtracks=4, refine_closed_form_tier2=True, incremental_mu=False, mvs_min_rows=1, "
    "hist_precision=None, n_bags=0, bag_subsample=1.0, ridge_refit_l2=None, ridge_refit_max_iter=5, "
    "nesterov=False, dart_drop_rate=None, random_strength=0.0, reanchor=False, reanchor_slope=False, "
    "max_interaction_order=3, max_depth=3, table_budget_cells=2000000, table_budget_order_shrink=2.0, "
    "cat_smooth=None, cat_target=None, cat_leakage=None, cat_n_perms=1, cat_k=5, cat_min_data_per_group=10.0, "
    "cat_direct_max_levels=16, cat_channels=None, cat_count_min_levels=20, cat_class_freq_min_levels=3, "
    "cell_refit_base=None, cell_refit_gamma=2.0, seed=0, n_jobs=None, fit_pool_width=None)\n--\n\n"
    "Low-level Python booster wrapper.";
// The constructor's binding table, made from the doc's text signature. Every index below follows
// the signature's parameter order, so an option must sit at the same position in both the doc text
// and the code.
inline constexpr auto kBooster = signature<58>(kBoosterDoc);

// The options in signature order, each converted into its field.
bool convert_options(const Args<58>& a, fit::BoosterOptions& o) {
  // The && chain stops at the first conversion that fails, and that conversion's Python error is
  // the one the caller sees.
  return get(a[0], o.n_trees) && get(a[1], o.learning_rate) && get(a[2], o.lambda) &&
         get(a[3], o.lambda_scale_invariant) && get(a[4], o.l1_leaf) && get(a[5], o.min_split_gain) &&
         get(a[6], o.max_delta_step) &&  // a[7], max_delta_step_gated, is parsed after the leading checks
         get(a[8], o.max_bin) && get(a[9], o.objective) && get(a[10], o.tweedie_rho) &&
         get(a[11], o.min_data_in_leaf) && get(a[12], o.min_sum_hessian_in_leaf) &&
         get(a[13], o.min_weight_sum_in_leaf) && get(a[14], o.path_smooth) && get(a[15], o.subsample) &&
         get(a[16], o.colsample_bytree) && get(a[17], o.learning_rate_decay) && get(a[18], o.validation_fraction) &&
         get(a[19], o.early_stopping_rounds) && get(a[20], o.early_stopping_adaptive) &&
         get(a[21], o.early_stopping_min_delta) && get(a[22], o.interaction_gain_hurdle) &&
         get(a[23], o.interaction_gain_hurdle_mode) && get(a[24], o.leaf_refine_steps) &&
         get(a[25], o.leaf_refine_backtracks) && get(a[26], o.refine_closed_form_tier2) &&
         get(a[27], o.incremental_mu) && get(a[28], o.mvs_min_rows) && get(a[29], o.hist_precision) &&
         get(a[30], o.n_bags) && get(a[31], o.bag_subsample) && get(a[32], o.ridge_refit_l2) &&
         get(a[33], o.ridge_refit_max_iter) && get(a[34], o.nesterov) && get(a[35], o.dart_drop_rate) &&
         get(a[36], o.random_strength) && get(a[37], o.reanchor) && get(a[38], o.reanchor_slope) &&
         get(a[39], o.max_interaction_order) && get(a[40], o.max_depth) && get(a[41], o.table_budget_cells) &&
         get(a[42], o.table_budget_order_shrink) && get(a[43], o.cat_smooth) && get(a[44], o.cat_target) &&
         get(a[45], o.cat_leakage) && get(a[46], o.cat_n_perms) && get(a[47], o.cat_k) &&
         get(a[48], o.cat_min_data_per_group) && get(a[49], o.cat_direct_max_levels) && get(a[50], o.cat_channels) &&
         get(a[51], o.cat_count_min_levels) && get(a[52], o.cat_class_freq_min_levels) &&
         get(a[53], o.cell_refit_base) && get(a[54], o.cell_refit_gamma) && get(a[55], o.seed) &&
         get(a[56], o.n_jobs) && get(a[57], o.fit_pool_width);
}

// Order: bind, convert, leading checks, gated policy, build settings. The instance is allocated
// only after all of these succeed, so a bad argument never leaves a half-built `_Booster`.
PyObject* booster_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_call([&]() -> PyObject* {
    Args<58> a(kBooster);
    if (!bind(kBooster, args, kwargs, a)) return nullptr;
    fit::BoosterOptions options;
    if (!convert_options(a, options)) return nullptr;
    if (Status st = fit::check_leading_options(options); !st.ok()) return raise_nr(std::move(st).error());
    engine::GatedStepPolicy gated;
    // The raw argument object goes to the parser, which handles its absent or None forms itself.
    if (!parse_gated_step_policy(a[7].obj, gated)) return nullptr;
    Result<fit::BoosterSettings> settings = fit::build_booster_settings(options, gated);
    if (!settings.ok()) return raise_nr(std::move(settings).error());
    // The settings go to the heap before allocation. If alloc fails below, the unique_ptr frees
    // them.
    auto owned = std::make_unique<fit::BoosterSettings>(std::move(*settings));
    // The allocator is looked up through the slot because the type is a heap type built from a
    // spec.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    // release() hands ownership to the instance, and from here only booster_dealloc deletes the
    // settings.
    reinterpret_cast<BoosterObject*>(self)->settings = owned.release();
    return self;
  });
}

// The type is read before the memory is freed because `self` cannot be touched afterwards. A heap
// type's instances hold a reference to their type, so dealloc drops it last.
void booster_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<BoosterObject*>(self)->settings;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// ---------------------------------------------------------------------------
// fit

inline constexpr char kFitDoc[] =
    "fit($self, x, y, weight=None, exposure=None, feature_names=None, class_labels=None, monotone=None, "
    "cat_x=None, es_holdout=None, bag_groups=None, observer=None)\n--\n\n";
inline constexpr auto kFit = signature<11>(kFitDoc);

// Runs with the lock held. The ArrayViews hold the exporters' buffers until they are moved into
// the copy routines.
PyObject* booster_fit(PyObject* self, const Args<11>& a) {
  ArrayView x, y;
  std::optional<ArrayView> weight, exposure, bag_groups;
  fit::FitInputs in;
  // x must be 2-D float32, and y, weight and exposure 1-D float32. bag_groups must be 1-D uint32.
  // The optional views stay empty when their argument is absent or None.
  if (!get_array(a[0], Dtype::F32, 2, x) || !get_array(a[1], Dtype::F32, 1, y) ||
      !get_array(a[2], Dtype::F32, 1, weight) || !get_array(a[3], Dtype::F32, 1, exposure) ||
      !get(a[4], in.feature_names) || !get(a[5], in.class_labels) || !get(a[6], in.monotone) ||
      !get(a[7], in.cat_x) || !get(a[8], in.es_holdout) || !get_array(a[9], Dtype::U32, 1, bag_groups)) {
    return nullptr;
  }
  // A null observer selects the plain lock-free fit below.
  PyObject* observer = a[10].present() ? a[10].obj : nullptr;

  const fit::BoosterSettings& settings = settings_of(self);
  enter_fit_pool(settings);

  // Every copy into `in` finishes while the lock is held, so the fit reads only owned vectors and
  // never a Python buffer.
  if (bag_groups && !array1_to_vec_u32(std::move(*bag_groups), "bag_groups", in.bag_groups.emplace())) return nullptr;
  if (!fit_columns(std::move(x), in.cat_x, in.columns)) return nullptr;
  if (!array1_to_vec(std::move(y), "y", in.y)) return nullptr;
  if (weight && !array1_to_vec(std::move(*weight), "weight", in.weight.emplace())) return nullptr;
  if (exposure && !array1_to_vec(std::move(*exposure), "exposure", in.exposure.emplace())) return nullptr;
  // The fit gets its own settings, and the instance's settings are never written.
  fit::BoosterSettings copy = settings.clone();

  // A placeholder error. Each path that reaches the check after the branch has overwritten it.
  Result<engine::Model> fitted = NrError::internal("the fit did not run");
  if (observer == nullptr) {
    // The lock is released only inside this block and is taken again when `nogil` goes out of
    // scope.
    GilRelease nogil;
    fitted = fit_body(std::move(copy), std::move(in));
  } else {
    ObservedFit observed = fit_with_observer(std::move(copy), std::move(in), observer);
    // An error from the observer wins over the fit's outcome, even when the fit produced one.
    if (observed.observer_error) return std::move(*observed.observer_error).raise();
    // With no observer error and no outcome, the fit thread gave no result.
    if (!observed.outcome) return PendingError(ExcClass::InternalError, "the fit thread panicked").raise();
    fitted = std::move(*observed.outcome);
  }
  if (!fitted.ok()) return raise_nr(std::move(fitted).error());
  // The model is held as shared and const, so the wrapper can share it without copying.
  return wrap_model(std::make_shared<const engine::Model>(std::move(*fitted)));
}

// ---------------------------------------------------------------------------
// fit_multiclass

inline constexpr char kFitMulticlassDoc[] =
    "fit_multiclass($self, x, y, n_classes, class_labels, weight=None, feature_names=None, monotone=None, "
    "cat_x=None, es_holdout=None, bag_groups=None)\n--\n\n"
    "Fit a native-softmax (multinomial) multiclass model. `y` holds integer class labels in\n"
    "`0..n_classes`; `class_labels` are the human-readable labels. Returns a `_MultiClassModel`.\n"
    "`self.objective` is ignored (softmax is implied); exposure is not applicable and is not\n"
    "accepted here.";
inline constexpr auto kFitMulticlass = signature<10>(kFitMulticlassDoc);

PyObject* booster_fit_multiclass(PyObject* self, const Args<10>& a) {
  ArrayView x, y;
  std::optional<ArrayView> weight, bag_groups;
  // n_classes is read as a 64-bit unsigned integer and narrowed to size_t below.
  std::uint64_t n_classes = 0;
  fit::MulticlassFitInputs in;
  if (!get_array(a[0], Dtype::F32, 2, x) || !get_array(a[1], Dtype::F32, 1, y) || !get(a[2], n_classes) ||
      !get(a[3], in.class_labels) || !get_array(a[4], Dtype::F32, 1, weight) || !get(a[5], in.feature_names) ||
      !get(a[6], in.monotone) || !get(a[7], in.cat_x) || !get(a[8], in.es_holdout) ||
      !get_array(a[9], Dtype::U32, 1, bag_groups)) {
    return nullptr;
  }
  in.n_classes = static_cast<std::size_t>(n_classes);

  const fit::BoosterSettings& settings = settings_of(self);
  enter_fit_pool(settings);

  if (bag_groups && !array1_to_vec_u32(std::move(*bag_groups), "bag_groups", in.bag_groups.emplace())) return nullptr;
  if (!fit_columns(std::move(x), in.cat_x, in.columns)) return nullptr;
  if (!array1_to_vec(std::move(y), "y", in.y)) return nullptr;
  if (weight && !array1_to_vec(std::move(*weight), "weight", in.weight.emplace())) return nullptr;
  fit::BoosterSettings copy = settings.clone();

  // Unlike `fit`, this method takes no observer, so the fit always runs with the lock released.
  Result<engine::boost::MulticlassFit> fitted = NrError::internal("the fit did not run");
  {
    GilRelease nogil;
    fitted = fit_multiclass_owned_bagged(std::move(copy), std::move(in));
  }
  if (!fitted.ok()) return raise_nr(std::move(fitted).error());
  return wrap_multiclass_model(std::make_shared<const engine::boost::MulticlassFit>(std::move(*fitted)));
}

// ---------------------------------------------------------------------------

PyMethodDef g_methods[] = {
    method_def<kFit, booster_fit>(),
    method_def<kFitMulticlass, booster_fit_multiclass>(),
    booster_fit_multiclass_pruned_def(),
    booster_fit_prune_folds_def(),
    booster_fit_prune_selection_def(),
    {nullptr, nullptr, 0, nullptr},
};

// There is no tp_init, so booster_new does all construction.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kBoosterDoc)},
    {Py_tp_new, reinterpret_cast<void*>(booster_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(booster_dealloc)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

// Only default flags are set. Without Py_TPFLAGS_BASETYPE, Python code cannot subclass `_Booster`.
PyType_Spec g_spec = {
    "_Booster",
    static_cast<int>(sizeof(BoosterObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    g_slots,
};

// Holds the class object once created, so later calls get the same type.
ObjectCell g_type;

}  // namespace

const fit::BoosterSettings& booster_settings(PyObject* self) { return settings_of(self); }

// The result of worker_process_id is discarded; it is called only for its effect. The pool is
// capped only when n_jobs is set.
void enter_fit_pool(const fit::BoosterSettings& settings) {
  pools::worker_process_id();
  if (settings.n_jobs) pools::cap_global_pool_once(*settings.n_jobs);
}

// Takes `x` by value and consumes it. Example: x with shape (100, 0) and cat_x None or [] raises,
// while x with shape (100, 0) and one categorical column passes.
bool fit_columns(ArrayView x, const std::optional<std::vector<std::vector<std::string>>>& cat_x,
                 std::vector<std::vector<float>>& out) {
  if (!raw_columns_from_array(std::move(x), out)) return false;
  if (out.empty() && (!cat_x || cat_x->empty())) {
    raise_nr(NrError::invalid_input("x must contain at least one feature (numeric or categorical)"));
    return false;
  }
  return true;
}

// The lambda runs only when g_type is still empty.
PyObject* booster_type() {
  return g_type.get([] { return type_from_bare_spec(&g_spec); });
}

}  // namespace norva::py
