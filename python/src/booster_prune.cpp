/*
 * Implements the two cross-validated prune methods of `_Booster`. Each converts its arguments into
 * a FoldArgs. build_fold_input then copies the design into a `pipeline::PruneFoldsInput` and makes
 * every check while the lock is held. Each method then releases the lock and calls on_fold_pool,
 * which moves the pool settings out of the cloned settings, fits all folds on one pool and passes
 * the per-fold reports to a callback. fit_prune_folds serializes each report to JSON text, while
 * fit_prune_selection aggregates the reports with the caller's full supports into a keep-set and
 * report. The input is reset inside the lock-free block, so the copied design is dropped before
 * the lock is retaken.
 */
#include "python/src/booster_prune.hpp"

#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "core/pipeline/aggregate.hpp"
#include "core/pipeline/prune_folds.hpp"
#include "core/serialize/json_write_prune.hpp"
#include "core/util/checked.hpp"
#include "python/src/args.hpp"
#include "python/src/array_view.hpp"
#include "python/src/booster.hpp"
#include "python/src/errors.hpp"
#include "python/src/marshal.hpp"
#include "python/src/pools.hpp"
#include "python/src/py_values.hpp"
#include "python/src/serving.hpp"

namespace norva::py {
namespace {

using pipeline::RawIds;
using FoldReports = std::vector<std::optional<prune::PruneReport>>;

// Raises `e` and returns false, so checks can end a bool-returning routine in one statement.
bool fail(NrError e) {
  raise_nr(std::move(e));
  return false;
}

// The arguments both methods share, as converted.
struct FoldArgs {
  ArrayView x, y, fold_of;
  std::uint64_t k_folds = 0;
  std::optional<ArrayView> weight, exposure;
  std::optional<std::vector<std::string>> feature_names, class_labels;
  std::optional<std::vector<std::int8_t>> monotone;
  std::optional<std::vector<std::vector<std::string>>> cat_x;
  std::optional<std::string> ref_measure;
  // laplace, measure_floor, n_folds and reanchor start at the defaults given in both signatures,
  // so an absent argument leaves the documented value.
  float laplace = 1.0f;
  float measure_floor = 0.001f;
  prune::PruneConfig config;
  std::uint64_t n_folds = 1;
  bool reanchor = true;
  std::optional<std::vector<bool>> es_holdout;

  // Sets se_rule to the signature's 0.0 default, whatever PruneConfig would start with.
  FoldArgs() { config.se_rule = 0.0; }
};

// Copies the design and makes every check before any fold starts, in the
// order the caller sees them. Lock held; false with the error raised.
bool build_fold_input(PyObject* self, FoldArgs a, pipeline::PruneFoldsInput& in) {
  // The checks run in the order the caller sees their errors: columns, y, fold_of, then the fold
  // checks, then weight and exposure, design, and measure.
  if (!raw_columns_from_array(std::move(a.x), in.columns)) return false;
  if (!array1_to_vec(std::move(a.y), "y", in.y)) return false;
  // y fixes the row count, which every later length check is measured against.
  const std::size_t n_rows = in.y.size();
  if (!array1_to_vec_i64(std::move(a.fold_of), "fold_of", in.fold_of)) return false;
  in.k_folds = a.k_folds;
  // Each fold check runs only while the previous one passed, so only the first failure is raised.
  // Example: 100 rows of y with 99 fold_of entries fails the count check before the range check
  // runs.
  Status st = pipeline::check_fold_count(in.fold_of.size(), n_rows);
  if (st.ok()) st = pipeline::check_fold_range(in.fold_of, in.k_folds);
  // es_holdout's length is checked only when es_holdout was given.
  if (st.ok() && a.es_holdout) st = pipeline::check_es_holdout_len(a.es_holdout->size(), n_rows);
  if (!st.ok()) return fail(std::move(st).error());
  if (a.weight && !array1_to_vec(std::move(*a.weight), "weight", in.weight.emplace())) return false;
  if (a.exposure && !array1_to_vec(std::move(*a.exposure), "exposure", in.exposure.emplace())) return false;
  const fit::BoosterSettings& settings = booster_settings(self);
  // The design check also yields the monotone map, so an invalid monotone or cat_x is raised here,
  // before any fold is fitted.
  Result<constraints::MonotoneMap> monotone = pipeline::check_fold_design(
      settings, in.columns, n_rows, in.weight, in.exposure, a.monotone, a.cat_x);
  if (!monotone.ok()) return fail(std::move(monotone).error());
  in.monotone = std::move(*monotone);
  if (!ref_measure_arg(a.ref_measure, a.laplace, a.measure_floor, in.measure)) return false;
  // The folds get their own copy of the settings, which on_fold_pool later edits without touching
  // the booster.
  in.settings = settings.clone();
  in.feature_names = std::move(a.feature_names);
  in.class_labels = std::move(a.class_labels);
  in.cat_x = std::move(a.cat_x);
  in.es_holdout = std::move(a.es_holdout);
  in.config = a.config;
  in.n_folds = static_cast<std::size_t>(a.n_folds);
  in.reanchor = a.reanchor;
  return true;
}

// The folds, then `then` on their reports, on the call's pool. The fits
// inside see no pool settings: they run on the pool chosen here.
template <class Then>
auto on_fold_pool(pipeline::PruneFoldsInput& in, Then then) -> std::invoke_result_t<Then&, FoldReports> {
  using R = std::invoke_result_t<Then&, FoldReports>;
  // The pool settings are saved, then cleared in the input's settings. Only run_fit_pool builds a
  // pool from them, and the fits inside run on that pool.
  const std::optional<std::size_t> n_jobs = in.settings.n_jobs;
  const std::optional<std::size_t> width = in.settings.fit_pool_width;
  in.settings.n_jobs.reset();
  in.settings.fit_pool_width.reset();
  return pools::run_fit_pool(n_jobs, width, [&]() -> R {
    Result<FoldReports> reports = pipeline::fit_prune_reports_owned(in);
    // A fit error is returned as is, and `then` never runs on partial reports.
    if (!reports.ok()) return std::move(reports).error();
    return then(std::move(*reports));
  });
}

// ---------------------------------------------------------------------------
// fit_prune_folds

inline constexpr char kFoldsDoc[] =
    "fit_prune_folds($self, x, y, fold_of, k_folds, weight=None, exposure=None, feature_names=None, "
    "class_labels=None, monotone=None, cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001, se_rule=0.0, "
    "lambda_boxes=0.0, n_folds=1, reanchor=True, es_holdout=None, lambda_tables=0.0, table_min_arity=3)\n--\n\n"
    "Fit and prune every cross-validation fold in one call, on one worker pool shared by all folds.\n"
    "Fold k is fitted on the rows of the other K-1 folds and its prune path is scored on its own rows\n"
    "(honest held-out folds); every fold model is seeded by the booster's `seed` and every engine\n"
    "reduction keeps its order, so the reports do not depend on the pool. The full design crosses into\n"
    "native code once: `x`, `y`, `weight`, `exposure` are all rows (a None weight or exposure gives a\n"
    "unit-weight fit), and `fold_of[i]` is row i's fold in `0..k_folds`, drawn by the caller. The held-out\n"
    "scoring derives `w_full` (`weight` or ones) and `offset_full` (`ln(exposure)`) itself.\n"
    "Returns one PruneReport JSON per fold in fold order; an empty string marks a fold with an empty\n"
    "train or held set, which the caller skips.";
// Twenty parameters, from x through table_min_arity. Indices in fit_prune_folds follow this order.
inline constexpr auto kFolds = signature<20>(kFoldsDoc);

PyObject* fit_prune_folds(PyObject* self, const Args<20>& a) {
  FoldArgs f;
  if (!get_array(a[0], Dtype::F32, 2, f.x) || !get_array(a[1], Dtype::F32, 1, f.y) ||
      !get_array(a[2], Dtype::I64, 1, f.fold_of) || !get(a[3], f.k_folds) ||
      !get_array(a[4], Dtype::F32, 1, f.weight) || !get_array(a[5], Dtype::F32, 1, f.exposure) ||
      !get(a[6], f.feature_names) || !get(a[7], f.class_labels) || !get(a[8], f.monotone) || !get(a[9], f.cat_x) ||
      !get(a[10], f.ref_measure) || !get(a[11], f.laplace) || !get(a[12], f.measure_floor) ||
      !get(a[13], f.config.se_rule) || !get(a[14], f.config.lambda_boxes) || !get(a[15], f.n_folds) ||
      !get(a[16], f.reanchor) || !get(a[17], f.es_holdout) || !get(a[18], f.config.lambda_tables) ||
      !get(a[19], f.config.table_min_arity)) {
    return nullptr;
  }
  // This method never prunes main effects, whatever the config held.
  f.config.prune_main_effects = false;
  pipeline::PruneFoldsInput in;
  if (!build_fold_input(self, std::move(f), in)) return nullptr;

  Result<std::vector<std::string>> texts = NrError::internal("the prune folds did not run");
  {
    GilRelease nogil;
    // A missing report becomes an empty string, so the list index stays the fold index.
    texts = on_fold_pool(in, [](FoldReports reports) -> Result<std::vector<std::string>> {
      std::vector<std::string> out;
      // A failed reservation is returned as an error rather than thrown.
      NR_TRY(util::try_reserve(out, reports.size(), "prune fold texts"));
      for (const std::optional<prune::PruneReport>& r : reports) {
        if (!r) {
          out.emplace_back();
          continue;
        }
        NR_ASSIGN_OR_RETURN(std::string text, serialize::prune_report_text(*r));
        out.push_back(std::move(text));
      }
      return out;
    });
    in = pipeline::PruneFoldsInput{};
  }
  if (!texts.ok()) return raise_nr(std::move(texts).error());
  return py_str_list(*texts);
}

// ---------------------------------------------------------------------------
// fit_prune_selection

inline constexpr char kSelectionDoc[] =
    "fit_prune_selection($self, x, y, fold_of, k_folds, full_supports, weight=None, exposure=None, "
    "feature_names=None, class_labels=None, monotone=None, cat_x=None, ref_measure=None, laplace=1.0, "
    "measure_floor=0.001, se_rule=0.0, lambda_boxes=0.0, n_folds=1, reanchor=True, min_stability=0.5, "
    "min_mean_gain=0.0, es_holdout=None, drop_z=None, keep_budget=0, lambda_tables=0.0, table_min_arity=3, "
    "fold_fidelity=False, prune_main_effects=False)\n--\n\n"
    "Like `fit_prune_folds`, but aggregates the per-fold contribution and stability reports natively\n"
    "and returns the final keep-set plus the selection report JSON, so no per-fold JSON crosses into\n"
    "Python on the single-output estimator's prune path. Returns `(keep_set, report_json)`.";
// Twenty-seven parameters. full_supports at index 4 shifts every later index by one compared with
// fit_prune_folds.
inline constexpr auto kSelection = signature<27>(kSelectionDoc);

using Selection = std::pair<std::vector<RawIds>, std::string>;

PyObject* fit_prune_selection(PyObject* self, const Args<27>& a) {
  FoldArgs f;
  std::vector<RawIds> full_supports;
  pipeline::AggregateSettings agg;
  if (!get_array(a[0], Dtype::F32, 2, f.x) || !get_array(a[1], Dtype::F32, 1, f.y) ||
      !get_array(a[2], Dtype::I64, 1, f.fold_of) || !get(a[3], f.k_folds) || !get(a[4], full_supports) ||
      !get_array(a[5], Dtype::F32, 1, f.weight) || !get_array(a[6], Dtype::F32, 1, f.exposure) ||
      !get(a[7], f.feature_names) || !get(a[8], f.class_labels) || !get(a[9], f.monotone) || !get(a[10], f.cat_x) ||
      !get(a[11], f.ref_measure) || !get(a[12], f.laplace) || !get(a[13], f.measure_floor) ||
      !get(a[14], f.config.se_rule) || !get(a[15], f.config.lambda_boxes) || !get(a[16], f.n_folds) ||
      !get(a[17], f.reanchor) || !get(a[18], agg.min_stability) || !get(a[19], agg.min_mean_gain) ||
      !get(a[20], f.es_holdout) || !get(a[21], agg.drop_z) || !get(a[22], agg.keep_budget) ||
      !get(a[23], f.config.lambda_tables) || !get(a[24], f.config.table_min_arity) ||
      !get(a[25], agg.fold_fidelity) || !get(a[26], agg.prune_main_effects)) {
    return nullptr;
  }
  // The same flag drives both the folds' pruning and the aggregation.
  f.config.prune_main_effects = agg.prune_main_effects;
  pipeline::PruneFoldsInput in;
  if (!build_fold_input(self, std::move(f), in)) return nullptr;

  Result<Selection> selection = NrError::internal("the prune selection did not run");
  {
    GilRelease nogil;
    // Only with fold fidelity do the folds' prunings see the candidates.
    if (agg.fold_fidelity) in.candidates = full_supports;
    // full_supports and agg are captured by reference. They live until this method returns, which
    // is after the pool has finished.
    selection = on_fold_pool(in, [&](FoldReports reports) -> Result<Selection> {
      return pipeline::aggregate_prune_selection(full_supports, reports, agg);
    });
    in = pipeline::PruneFoldsInput{};
  }
  if (!selection.ok()) return raise_nr(std::move(selection).error());
  // The list is created at full length, and each slot is filled in the loop.
  Ref keep = Ref::steal(PyList_New(static_cast<Py_ssize_t>(selection->first.size())));
  if (!keep) return nullptr;
  for (std::size_t i = 0; i < selection->first.size(); ++i) {
    PyObject* ids = py_id_list(selection->first[i]);
    // Returning here lets `keep` drop the partly filled list and the items already stored in it.
    if (ids == nullptr) return nullptr;
    // PyList_SetItem takes over the item's reference, also when it fails.
    if (PyList_SetItem(keep.get(), static_cast<Py_ssize_t>(i), ids) < 0) return nullptr;
  }
  Ref report = Ref::steal(py_str(selection->second));
  if (!report) return nullptr;
  // PyTuple_Pack takes its own references, and `keep` and `report` drop theirs on return.
  return PyTuple_Pack(2, keep.get(), report.get());
}

}  // namespace

PyMethodDef booster_fit_prune_folds_def() { return method_def<kFolds, fit_prune_folds>(); }
PyMethodDef booster_fit_prune_selection_def() { return method_def<kSelection, fit_prune_selection>(); }

}  // namespace norva::py
