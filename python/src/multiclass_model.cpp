// `_MultiClassModel`: the object, its properties and queries, persistence,
// scoring and the tables-only views. Row-taking methods follow one order:
//
//   lock held   convert the arguments -> x into columns -> the method's own
//               copies (weights, class ids, keep-set, measure)
//   released    [n_jobs 0 refused -> fork check -> pool]   (scoring only)
//               bin the rows once against class 0 -> one core call
//   lock held   the result as Python objects, or the error raised

#include "python/src/multiclass_model.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/boost/loop/softmax.hpp"
#include "core/explain/cell_budget.hpp"
#include "core/banding/mc_band.hpp"
#include "core/prune/mc_keepset.hpp"
#include "core/prune/mc_tables.hpp"
#include "core/scoring/serve_binned.hpp"
#include "core/serialize/banding_report_write.hpp"
#include "core/serialize/binary_codec.hpp"
#include "core/serialize/json_model.hpp"
#include "core/serialize/json_text.hpp"
#include "core/serialize/json_write_rating.hpp"
#include "core/util/checked.hpp"
#include "python/src/args.hpp"
#include "python/src/array_view.hpp"
#include "python/src/errors.hpp"
#include "python/src/heap_type.hpp"
#include "python/src/marshal.hpp"
#include "python/src/model_explain.hpp"
#include "python/src/model_methods.hpp"
#include "python/src/model_prune_args.hpp"
#include "python/src/multiclass_labels.hpp"
#include "python/src/multiclass_table_model.hpp"
#include "python/src/pools.hpp"
#include "python/src/py_values.hpp"
#include "python/src/rating_basis.hpp"
#include "python/src/serving.hpp"

namespace norva::py {
namespace {

using engine::boost::MulticlassFit;
using Handle = std::shared_ptr<const MulticlassFit>;

// The payload of the Python object is one shared handle to the fit. The Python allocator runs no
// C++ code, so wrap_multiclass_model constructs it with placement new and dealloc destroys it
// explicitly.
struct MultiClassModelObject {
  PyObject_HEAD
  Handle fit;
};

// Returns a reference to the object's own handle; callers that release the lock copy it (as score
// does) so the fit outlives the object.
const Handle& handle(PyObject* self) { return reinterpret_cast<MultiClassModelObject*>(self)->fit; }
const engine::MultiClassModel& model(PyObject* self) { return handle(self)->model; }

// The handle is destroyed before the memory is freed, and the type is decref'd last because
// heap-type instances hold a reference to their type.
void multiclass_model_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<MultiClassModelObject*>(self)->fit.~Handle();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// One pointer per class, in class order; they point into m and are valid only while m lives.
ClassStores class_stores(const engine::MultiClassModel& m) {
  ClassStores stores;
  for (const engine::Model& c : m.classes) stores.push_back(&c.schema.cat_encoders);
  return stores;
}

// Bins x (and cat_x) once against class 0, whose grids, provenance and
// encoders every class shares. Lock released.
Result<data::BinnedMatrix> bin_design(const engine::MultiClassModel& m, std::span<const std::vector<float>> columns,
                                      const LabelColumnsArg& cat_x) {
  // An empty class list is reported as an internal error rather than indexing front().
  if (m.classes.empty()) return NrError::internal("multiclass model has no classes");
  // A null pointer tells the binner that no categorical columns were given.
  return scoring::serve_binned_for_model(m.classes.front(), columns, cat_x ? &*cat_x : nullptr);
}

// ---------------------------------------------------------------------------
// Properties

PyObject* get_n_classes(PyObject* self, void*) {
  return guard_call([&] { return PyLong_FromSize_t(model(self).classes.size()); });
}

PyObject* get_n_features(PyObject* self, void*) {
  return guard_call([&] {
    const auto& classes = model(self).classes;
    // The feature count is class 0's grid count, or 0 when the model has no classes.
    return PyLong_FromSize_t(classes.empty() ? 0 : classes.front().grids.size());
  });
}

PyObject* get_class_labels(PyObject* self, void*) {
  return guard_call([&] { return py_str_list(model(self).class_labels); });
}

PyObject* get_feature_names(PyObject* self, void*) {
  return guard_call([&]() -> PyObject* {
    const auto& classes = model(self).classes;
    // With no classes the names come back as an empty list instead of reading front().
    if (classes.empty()) return PyList_New(0);
    return py_str_list(classes.front().schema.feature_names);
  });
}

// Sets `key` of `dict` to `value` (a new reference, consumed); false with the
// error set.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // The value is owned before the null check, so it is released even when the insert fails; a null
  // value means its constructor failed and already set the error.
  Ref owned = Ref::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* get_cell_refit_report(PyObject* self, void*) {
  return guard_call([&]() -> PyObject* {
    const auto& report = handle(self)->cell_refit;
    if (!report) Py_RETURN_NONE;
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    // Coverage is supports over supports plus blocked, 1.0 when both are 0. Example: 30 supports
    // and 10 blocked give reach 40 and coverage 0.75.
    const std::uint64_t reach = report->n_supports + report->n_blocked;
    const double coverage =
        reach == 0 ? 1.0 : static_cast<double>(report->n_supports) / static_cast<double>(reach);
    // declined is derived from lambda, true for any lambda at or below 0.0. The && chain stops at
    // the first failed insert.
    const bool ok = set_item(dict.get(), "lambda", PyFloat_FromDouble(report->lambda)) &&
                    set_item(dict.get(), "declined", PyBool_FromLong(report->lambda <= 0.0 ? 1 : 0)) &&
                    set_item(dict.get(), "n_supports", PyLong_FromUnsignedLongLong(report->n_supports)) &&
                    set_item(dict.get(), "n_blocked", PyLong_FromUnsignedLongLong(report->n_blocked)) &&
                    set_item(dict.get(), "reachable_coverage", PyFloat_FromDouble(coverage)) &&
                    set_item(dict.get(), "n_rejected", PyLong_FromUnsignedLongLong(report->n_rejected)) &&
                    set_item(dict.get(), "guard_rows", PyLong_FromUnsignedLongLong(report->guard_rows));
    // On failure dict is dropped by its Ref and null is returned with the error set.
    return ok ? dict.release() : nullptr;
  });
}

inline constexpr char kCellRefitReportDoc[] =
    "The \u00A7G1 K>=3 out-of-bag cell refit's report for the fit that produced this model, or\n"
    "`None` when the refit was never asked for (or the model was loaded from disk \u2014 the\n"
    "report is runtime-only and never serialized, exactly like `_Model.delta_step_gate`).\n"
    "\n"
    "Keys: `lambda` (the joint backtrack's accepted step; `0.0` = the guard declined the whole\n"
    "correction), `declined`, `n_supports`/`n_blocked`/`reachable_coverage` (how much of the\n"
    "realized order-<=2 structure the refit could reach \u2014 the honest denominator for reading a\n"
    "`lambda == 0` verdict on a categorical-heavy set), `n_rejected`, `guard_rows`.";

// Every entry has no setter, so all five attributes are read-only.
PyGetSetDef g_getset[] = {
    {"cell_refit_report", get_cell_refit_report, nullptr, kCellRefitReportDoc, nullptr},
    {"n_features", get_n_features, nullptr, nullptr, nullptr},
    {"n_classes", get_n_classes, nullptr, nullptr, nullptr},
    {"class_labels", get_class_labels, nullptr, nullptr, nullptr},
    {"feature_names", get_feature_names, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Queries

inline constexpr char kFitReportDoc[] =
    "fit_report($self)\n--\n\n"
    "Per-bag boosting report of the fit, in bag order: `(trees_kept, rounds_trained,\n"
    "stop_reason, train_deviance_history, eval_deviance_history)`, as [`PyModel::fit_report`].\n"
    "A round grows one tree per class, so the counts are rounds; the classes share them. The\n"
    "training history is empty (a multiclass fit takes no observer); the early-stopping one is\n"
    "the multinomial deviance of every round. `None` on a loaded model.";
// signature<0>: the method takes no arguments after $self.
inline constexpr auto kFitReport = signature<0>(kFitReportDoc);
inline constexpr char kCategoricalLabelsDoc[] =
    "categorical_labels($self)\n--\n\n"
    "`categorical_labels` merged over every class's encoders (each label once per feature).";
inline constexpr auto kCategoricalLabels = signature<0>(kCategoricalLabelsDoc);
inline constexpr char kRareLabelsDoc[] =
    "rare_labels($self)\n--\n\n"
    "`rare_labels` of the first class that pooled each feature (classes share the levels).";
inline constexpr auto kRareLabels = signature<0>(kRareLabelsDoc);

// The reports come from class 0 alone, since the classes share their rounds; a model with no
// classes gives None.
PyObject* fit_report(PyObject* self, const Args<0>&) {
  const auto& classes = model(self).classes;
  if (classes.empty()) Py_RETURN_NONE;
  return fit_report_list(classes.front().fit_reports);
}

// Labels are merged over every class's encoder store in class order, each label once per feature.
PyObject* categorical_labels(PyObject* self, const Args<0>&) {
  return py_label_pairs(merged_known_labels(class_stores(model(self))));
}

// For each feature, the rare members come from the first class in order that has any.
PyObject* rare_labels(PyObject* self, const Args<0>&) {
  return py_label_pairs(first_rare_members(class_stores(model(self))));
}

// ---------------------------------------------------------------------------
// Persistence

inline constexpr char kToJsonDoc[] = "to_json($self)\n--\n\n";
inline constexpr auto kToJson = signature<0>(kToJsonDoc);
inline constexpr char kToBytesDoc[] = "to_bytes($self)\n--\n\n";
inline constexpr auto kToBytes = signature<0>(kToBytesDoc);
inline constexpr char kFromJsonDoc[] = "from_json(s)\n--\n\n";
inline constexpr auto kFromJson = signature<1>(kFromJsonDoc);
inline constexpr char kFromBytesDoc[] = "from_bytes(bytes)\n--\n\n";
inline constexpr auto kFromBytes = signature<1>(kFromBytesDoc);

// Encoding errors are raised mapped; on success the whole document comes back as one str.
PyObject* to_json(PyObject* self, const Args<0>&) {
  Result<std::string> text = serialize::encode_multiclass_json(model(self));
  if (!text.ok()) return raise_nr(std::move(text).error());
  return py_str(*text);
}

PyObject* to_bytes(PyObject* self, const Args<0>&) {
  Result<std::vector<std::uint8_t>> bytes = serialize::encode_multiclass(model(self));
  if (!bytes.ok()) return raise_nr(std::move(bytes).error());
  // The encoded buffer is returned as a Python bytes object.
  return py_bytes(*bytes);
}

// A loaded model carries no runtime-only report.
PyObject* wrap_loaded(Result<engine::MultiClassModel> decoded) {
  if (!decoded.ok()) return raise_nr(std::move(decoded).error());
  return wrap_multiclass_model(std::make_shared<const MulticlassFit>(MulticlassFit{std::move(*decoded), std::nullopt}));
}

// Registered as static, so the first parameter is unused.
PyObject* from_json(PyObject*, const Args<1>& a) {
  std::string text;
  if (!get(a[0], text)) return nullptr;
  return wrap_loaded(serialize::decode_multiclass_json(text));
}

PyObject* from_bytes(PyObject*, const Args<1>& a) {
  std::span<const std::uint8_t> input;
  // input views the caller's bytes and is decoded before this function returns.
  if (!get_bytes(a[0], input)) return nullptr;
  return wrap_loaded(serialize::decode_multiclass(input));
}

// ---------------------------------------------------------------------------
// predict_raw, predict_proba

inline constexpr char kPredictProbaDoc[] = "predict_proba($self, x, cat_x=None, n_jobs=None)\n--\n\n";
inline constexpr auto kPredictProba = signature<3>(kPredictProbaDoc);
inline constexpr char kPredictRawDoc[] = "predict_raw($self, x, cat_x=None, n_jobs=None)\n--\n\n";
inline constexpr auto kPredictRaw = signature<3>(kPredictRawDoc);

// The two adaptors give score a plain function to take as a template argument, one per scoring
// output.
Result<std::vector<float>> raw_scores(const engine::MultiClassModel& m, const data::BinnedMatrix& rows) {
  return m.predict_raw(rows);
}

Result<std::vector<float>> probabilities(const engine::MultiClassModel& m, const data::BinnedMatrix& rows) {
  return m.predict_proba(rows);
}

// One body serves predict_raw and predict_proba; Score picks which core call produces the flat
// scores.
template <auto Score>
PyObject* score(PyObject* self, const Args<3>& a) {
  ArrayView x;
  LabelColumnsArg cat_x;
  std::optional<std::uint64_t> n_jobs;
  if (!get_array(a[0], Dtype::F32, 2, x) || !get(a[1], cat_x) || !get(a[2], n_jobs)) return nullptr;
  std::vector<std::vector<float>> columns;
  if (!raw_columns_from_array(std::move(x), columns)) return nullptr;
  // The handle is copied so the fit stays alive while the lock is released.
  Handle held = handle(self);
  // The class count is read with the lock held and later gives the output array k columns.
  const std::size_t k = held->model.classes.size();
  Result<std::vector<float>> r = NrError::internal("scoring did not run");
  {
    GilRelease nogil;
    // Unlike the pruning and tables methods, binning runs inside run_guarded, after the n_jobs
    // check, the fork check and pool selection that the file's header lists for scoring.
    r = pools::run_guarded(n_jobs, [&]() -> Result<std::vector<float>> {
      NR_ASSIGN_OR_RETURN(const data::BinnedMatrix rows, bin_design(held->model, columns, cat_x));
      return Score(held->model, rows);
    });
    // The columns and the handle are freed before the lock is retaken.
    columns = {};
    held.reset();
  }
  if (!r.ok()) return raise_nr(std::move(r).error());
  // The flat score vector is shaped into a 2-D array with k columns.
  return multiclass_array2(std::move(*r), k);
}

// ---------------------------------------------------------------------------
// to_tables, mc_supports

inline constexpr char kToTablesDoc[] =
    "to_tables($self, x, weight, cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001)\n--\n\n"
    "The lossless tables-only form of this model: every class's full bank purified on the\n"
    "training design `x` under the measure, no table dropped, no intercept re-anchor (see\n"
    "`multiclass_full_tables`). What an unpruned multiclass fit deploys.";
// Six arguments after $self: x, weight, cat_x and the three measure arguments at 3 to 5.
inline constexpr auto kToTables = signature<6>(kToTablesDoc);
inline constexpr char kMcSupportsDoc[] =
    "mc_supports($self, x, weight=None, cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001)\n--\n\n"
    "PROBE (2026-09-07): realized supports (union over classes) as `(raw ids, summed variance)`.";
inline constexpr auto kMcSupports = signature<6>(kMcSupportsDoc);

// What the tables-only methods own once the lock is released.
struct DesignRequest {
  // Keeps the fit alive through the released section.
  Handle held;
  std::vector<std::vector<float>> columns;
  LabelColumnsArg cat_x;
  std::vector<float> weight;
  bool unit_weights = false;  // mc_supports without `weight`: every design row weighs 1
  explain::RefMeasure measure;
};

// The returned view refers into s and is valid only while s lives.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// The measure arguments (ref_measure, laplace, measure_floor) at a[i..i+2].
template <std::size_t N>
bool get_measure(const Args<N>& a, std::size_t i, explain::RefMeasure& out) {
  // The defaults match the docstrings' laplace=1.0 and measure_floor=0.001; ref_measure_arg
  // validates all three together.
  std::optional<std::string> name;
  float laplace = 1.0f;
  float floor = 0.001f;
  return get(a[i], name) && get(a[i + 1], laplace) && get(a[i + 2], floor) &&
         ref_measure_arg(name, laplace, floor, out);
}

// Runs `work(model, design, request)` with the lock released on the
// calling thread, after binning the design once.
template <class T, class Work>
Result<T> on_design(DesignRequest req, Work work) {
  // r needs a value before the lock is released; the lambda always overwrites it.
  Result<T> r = NrError::internal("the design was not served");
  {
    GilRelease nogil;
    // Runs on the calling thread inside the global pool; these methods take no n_jobs.
    r = pools::run_in_global_pool([&]() -> Result<T> {
      NR_ASSIGN_OR_RETURN(const data::BinnedMatrix design, bin_design(req.held->model, req.columns, req.cat_x));
      // work receives the request, so it reads weight, measure, columns and cat_x from the owned
      // copies.
      return work(req.held->model, design, req);
    });
    // The request is reset before the lock is retaken, freeing the columns and dropping the handle
    // without the lock.
    req = DesignRequest{};
  }
  return r;
}

PyObject* to_tables(PyObject* self, const Args<6>& a) {
  ArrayView x, weight;
  DesignRequest req;
  // Here weight is required, since get_array targets a plain ArrayView; mc_supports takes an
  // optional one.
  if (!get_array(a[0], Dtype::F32, 2, x) || !get_array(a[1], Dtype::F32, 1, weight) || !get(a[2], req.cat_x)) {
    return nullptr;
  }
  explain::RefMeasure measure;
  // The measure arguments (3 to 5) are checked before x is copied, so a bad measure never costs a
  // column copy.
  if (!get_measure(a, 3, measure)) return nullptr;
  if (!raw_columns_from_array(std::move(x), req.columns)) return nullptr;
  if (!fit_vector(std::move(weight), "weight", req.weight)) return nullptr;
  req.held = handle(self);
  req.measure = measure;
  using Tables = table_model::MultiClassTableModel;
  Result<Tables> r = on_design<Tables>(
      std::move(req), [](const engine::MultiClassModel& m, const data::BinnedMatrix& design, const DesignRequest& q) {
        // Every class's full bank is purified on the same binned design, with no table dropped.
        return prune::multiclass_full_tables(m, design, q.weight, q.measure);
      });
  if (!r.ok()) return raise_nr(std::move(r).error());
  return wrap_multiclass_table_model(std::make_shared<const Tables>(std::move(*r)));
}

PyObject* mc_supports(PyObject* self, const Args<6>& a) {
  ArrayView x;
  std::optional<ArrayView> weight;
  DesignRequest req;
  if (!get_array(a[0], Dtype::F32, 2, x) || !get_array(a[1], Dtype::F32, 1, weight) || !get(a[2], req.cat_x)) {
    return nullptr;
  }
  explain::RefMeasure measure;
  if (!get_measure(a, 3, measure)) return nullptr;
  if (!raw_columns_from_array(std::move(x), req.columns)) return nullptr;
  // Without weight no vector is copied and unit_weights marks every design row as weight 1.
  if (weight) {
    if (!fit_vector(std::move(*weight), "weight", req.weight)) return nullptr;
  } else {
    req.unit_weights = true;
  }
  req.held = handle(self);
  req.measure = measure;
  using Supports = std::vector<std::pair<explain::FeatureSet, double>>;
  Result<Supports> r = on_design<Supports>(
      std::move(req), [](const engine::MultiClassModel& m, const data::BinnedMatrix& design, const DesignRequest& q) {
        std::optional<std::span<const float>> w;
        // The weight span is passed only when a weight was given; otherwise the core gets nullopt.
        if (!q.unit_weights) w = q.weight;
        return prune::multiclass_realized_supports(m, design, q.measure, w);
      });
  if (!r.ok()) return raise_nr(std::move(r).error());
  return py_support_variances(*r);
}

// ---------------------------------------------------------------------------
// mc_apply_keepset

inline constexpr char kMcApplyKeepsetDoc[] =
    "mc_apply_keepset($self, x, y, weight, keep, cat_x=None, ref_measure=None, laplace=1.0, "
    "measure_floor=0.001)\n--\n\n"
    "PROBE (2026-09-07): retain an arbitrary keep-set on this model (the K>=3 deploy step).";
inline constexpr auto kMcApplyKeepset = signature<8>(kMcApplyKeepsetDoc);

PyObject* mc_apply_keepset(PyObject* self, const Args<8>& a) {
  ArrayView x, y, weight;
  std::vector<std::vector<std::uint32_t>> keep;
  DesignRequest req;
  if (!get_array(a[0], Dtype::F32, 2, x) || !get_array(a[1], Dtype::F32, 1, y) ||
      !get_array(a[2], Dtype::F32, 1, weight) || !get(a[3], keep) || !get(a[4], req.cat_x)) {
    return nullptr;
  }
  explain::RefMeasure measure;
  std::optional<std::string> name;
  float laplace = 1.0f;
  float floor = 0.001f;
  if (!get(a[5], name) || !get(a[6], laplace) || !get(a[7], floor)) return nullptr;
  if (!raw_columns_from_array(std::move(x), req.columns)) return nullptr;
  std::vector<std::uint32_t> classes;
  // y is turned into class ids using K, the model's class count.
  if (!class_labels_from_array(y, static_cast<std::uint32_t>(model(self).classes.size()), classes)) return nullptr;
  y.release();
  if (!fit_vector(std::move(weight), "weight", req.weight)) return nullptr;
  std::vector<explain::FeatureSet> supports;
  supports.reserve(keep.size());
  // Each raw-id list becomes a feature set (sorted, repeats dropped), moving its ids.
  for (std::vector<std::uint32_t>& ids : keep) supports.push_back(explain::feature_set_from_raw_ids(std::move(ids)));
  if (!ref_measure_arg(name, laplace, floor, req.measure)) return nullptr;
  req.held = handle(self);
  using Tables = table_model::MultiClassTableModel;
  // The lambda captures classes and supports by reference; on_design runs it before returning, so
  // both outlive the call.
  Result<Tables> r = on_design<Tables>(std::move(req), [&](const engine::MultiClassModel& m,
                                                            const data::BinnedMatrix& design, const DesignRequest& q) {
    return prune::prune_multiclass_to_keepset(m, design, classes, q.weight, q.measure, supports);
  });
  if (!r.ok()) return raise_nr(std::move(r).error());
  return wrap_multiclass_table_model(std::make_shared<const Tables>(std::move(*r)));
}

// ---------------------------------------------------------------------------
// tables

inline constexpr char kTablesDoc[] =
    "tables($self, x, ref_measure=None, laplace=1.0, measure_floor=0.001, basis_json=None, cat_x=None, "
    "overflow=None, weight=None, exposure=None)\n--\n\n";
inline constexpr auto kTables = signature<9>(kTablesDoc);

PyObject* tables(PyObject* self, const Args<9>& a) {
  ArrayView x;
  std::optional<std::string> ref_measure, basis_json, overflow;
  float laplace = 1.0f;
  float floor = 0.001f;
  std::optional<ArrayView> weight, exposure;
  DesignRequest req;
  // Nine arguments in signature order; cat_x, overflow, weight and exposure come after basis_json.
  if (!get_array(a[0], Dtype::F32, 2, x) || !get(a[1], ref_measure) || !get(a[2], laplace) || !get(a[3], floor) ||
      !get(a[4], basis_json) || !get(a[5], req.cat_x) || !get(a[6], overflow) ||
      !get_array(a[7], Dtype::F32, 1, weight) || !get_array(a[8], Dtype::F32, 1, exposure)) {
    return nullptr;
  }
  if (!raw_columns_from_array(std::move(x), req.columns)) return nullptr;
  if (!ref_measure_arg(ref_measure, laplace, floor, req.measure)) return nullptr;
  std::optional<serialize::RatingBasis> basis;
  // The optional basis JSON is parsed while the lock is held, so a malformed basis is raised
  // before any binning.
  if (!parse_rating_basis(basis_json, basis)) return nullptr;
  // The overflow policy string, or nullopt when absent, is parsed into the per-table cell budget
  // before the lock is released.
  Result<explain::TableCellBudget> budget = explain::parse_table_budget(view(overflow));
  if (!budget.ok()) return raise_nr(std::move(budget).error());
  std::optional<std::vector<float>> mass;
  // weight and exposure are folded into one optional row mass; with neither, mass stays empty.
  if (!combined_explain_weight(std::move(weight), std::move(exposure), mass)) return nullptr;
  req.held = handle(self);
  Result<std::string> text = on_design<std::string>(
      std::move(req), [&](const engine::MultiClassModel& m, const data::BinnedMatrix& design,
                          const DesignRequest& q) -> Result<std::string> {
        // The document is keyed by label: two equal labels would lose a class.
        NR_TRY(engine::boost::distinct_class_labels(m.class_labels));
        // Class k is paired with label k, and any surplus on the longer side is left out of the
        // document.
        const std::size_t n = std::min(m.classes.size(), m.class_labels.size());
        std::vector<serialize::RatingExport> exports;
        // try_reserve reports a failed allocation as an error Result instead of throwing.
        NR_TRY(util::try_reserve(exports, n, "rating exports"));
        for (std::size_t k = 0; k < n; ++k) {
          // Each class is exported on the same design, measure, cell budget, mass, floor and
          // basis.
          NR_ASSIGN_OR_RETURN(serialize::RatingExport e,
                              model_rating_export(m.classes[k], design, q.measure, *budget, mass_view(mass), floor,
                                                  basis));
          exports.push_back(std::move(e));
        }
        // The encoder's Result is wrapped with a context name for its error message.
        return serialize::serialized("multiclass tables JSON",
                                     serialize::encode_labelled_rating_exports_json(m.class_labels, exports));
      });
  if (!text.ok()) return raise_nr(std::move(text).error());
  return py_str(*text);
}

// ---------------------------------------------------------------------------
// band_tables

inline constexpr char kBandTablesDoc[] =
    "band_tables($self, tables, x, y, weight, tolerance, deviance_cap, cat_x=None, ref_measure=None, laplace=1.0, "
    "measure_floor=0.001)\n--\n\n"
    "Band every class bank of `tables`, this model's tables-only form (see\n"
    "`band_multiclass_table_model`), against the noise of every bag's full bank: an unpruned\n"
    "multiclass fit is banded as a pruned one is. Returns the banded model and the per-class\n"
    "banding reports as JSON.";
inline constexpr auto kBandTables = signature<10>(kBandTablesDoc);

PyObject* band_tables(PyObject* self, const Args<10>& a) {
  ArrayView x, y, weight;
  DesignRequest req;
  double tolerance = 0.0;
  double deviance_cap = 0.0;
  // Null means the table-model type could not be created, and its error is already set.
  PyObject* tables_type = multiclass_table_model_type();
  if (tables_type == nullptr) return nullptr;
  // An absent argument or a non-instance is refused. PyObject_IsInstance returns -1 on error; that
  // error is kept, and the TypeError is set only when none is pending.
  if (!a[0].given() || PyObject_IsInstance(a[0].obj, tables_type) != 1) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_TypeError,
                      ("argument 'tables': expected _MultiClassTableModel, got " + type_name(a[0].obj)).c_str());
    }
    return nullptr;
  }
  // A shared reference keeps the tables alive through the released section.
  std::shared_ptr<const table_model::MultiClassTableModel> tables = multiclass_table_model_of(a[0].obj);
  if (!get_array(a[1], Dtype::F32, 2, x) || !get_array(a[2], Dtype::F32, 1, y) ||
      !get_array(a[3], Dtype::F32, 1, weight) || !get(a[4], tolerance) || !get(a[5], deviance_cap) ||
      !get(a[6], req.cat_x)) {
    return nullptr;
  }
  explain::RefMeasure measure;
  if (!get_measure(a, 7, measure)) return nullptr;
  if (!raw_columns_from_array(std::move(x), req.columns)) return nullptr;
  std::vector<std::uint32_t> labels;
  // The targets become class ids using K, as in mc_apply_keepset.
  if (!class_labels_from_array(y, static_cast<std::uint32_t>(model(self).classes.size()), labels)) return nullptr;
  if (!fit_vector(std::move(weight), "weight", req.weight)) return nullptr;
  req.held = handle(self);
  req.measure = measure;
  Result<banding::MulticlassBanding> r = on_design<banding::MulticlassBanding>(
      std::move(req), [&](const engine::MultiClassModel& m, const data::BinnedMatrix& design, const DesignRequest& q) {
        // The inner lambda lets NR_TRY return early from inside on_design's work.
        return [&]() -> Result<banding::MulticlassBanding> {
          // The tables are checked against this model before any banding runs; a mismatch is
          // returned as the error.
          NR_TRY(banding::check_tables_of_model(m, *tables));
          return banding::band_multiclass_table_model(*tables, m.classes, design, q.columns,
                                                      q.cat_x ? &*q.cat_x : nullptr, q.weight, q.measure,
                                                      std::nullopt, labels, tolerance, deviance_cap);
        }();
      });
  if (!r.ok()) return raise_nr(std::move(r).error());
  // The reports are encoded before the banded model is wrapped, so an encoding failure raises
  // before any Python object is built.
  Result<std::string> reports = serialize::banding_reports_json(r->reports);
  if (!reports.ok()) return raise_nr(std::move(reports).error());
  using Tables = table_model::MultiClassTableModel;
  Ref banded = Ref::steal(wrap_multiclass_table_model(std::make_shared<const Tables>(std::move(r->model))));
  Ref text = Ref::steal(py_str(*reports));
  // Both objects are checked together; whichever Ref succeeded releases its object on return.
  if (!banded || !text) return nullptr;
  // Returns the pair (banded model, reports JSON); PyTuple_Pack adds its own references.
  return PyTuple_Pack(2, banded.get(), text.get());
}

// ---------------------------------------------------------------------------

// The class's documented order (properties in g_getset).
PyMethodDef g_methods[] = {
    method_def<kFitReport, fit_report>(),
    method_def<kCategoricalLabels, categorical_labels>(),
    method_def<kRareLabels, rare_labels>(),
    static_method_def(method_def<kFromJson, from_json>()),
    static_method_def(method_def<kFromBytes, from_bytes>()),
    method_def<kPredictProba, score<probabilities>>(),
    method_def<kPredictRaw, score<raw_scores>>(),
    method_def<kMcSupports, mc_supports>(),
    method_def<kToTables, to_tables>(),
    method_def<kBandTables, band_tables>(),
    method_def<kMcApplyKeepset, mc_apply_keepset>(),
    method_def<kTables, tables>(),
    multiclass_prune_to_tables_def(),
    method_def<kToJson, to_json>(),
    method_def<kToBytes, to_bytes>(),
    {nullptr, nullptr, 0, nullptr},
};

// There is no tp_new slot, and the spec forbids instantiation, so instances come only from
// wrap_multiclass_model.
PyType_Slot g_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Low-level Python native-softmax multiclass model wrapper (`K` per-class exact logits).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(multiclass_model_dealloc)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// The instance size covers the object header plus the handle, with no per-item storage.
PyType_Spec g_spec = {
    "_MultiClassModel",
    static_cast<int>(sizeof(MultiClassModelObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_slots,
};

// The cell holds the type once it is created, so every caller of multiclass_model_type gets the
// same object.
ObjectCell g_type;

}  // namespace

PyObject* multiclass_model_type() {
  // The first call builds the type from g_spec; later calls return the stored object, or null with
  // an error if building failed.
  return g_type.get([] { return type_from_bare_spec(&g_spec); });
}

// Returns a copy of the handle, sharing ownership of the fit with the Python object.
std::shared_ptr<const MulticlassFit> multiclass_fit_of(PyObject* self) { return handle(self); }

PyObject* wrap_multiclass_model(std::shared_ptr<const MulticlassFit> fit) {
  PyObject* type = multiclass_model_type();
  if (type == nullptr) return nullptr;
  // Allocation goes through the type's own tp_alloc; the handle is then placement-constructed in
  // the payload, taking ownership of fit. A null result from alloc returns null with the error
  // set.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* self = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<MultiClassModelObject*>(self)->fit) Handle(std::move(fit));
  return self;
}

}  // namespace norva::py
