/*
 * Implements `_Booster.fit_multiclass_pruned`. It converts 41 arguments into a
 * `pipeline::MulticlassPrunedRun`, some of them through references to the run's selection, cv and
 * ranked parts. It then copies the arrays, clones the settings with the lock held, and passes the
 * run to run_owned with the lock released. run_owned calls derive_run first, then runs the whole
 * pipeline on one pool chosen from the saved pool settings. The pruned model is wrapped as a
 * multiclass table model and returned in a tuple with the report text.
 */
#include "python/src/booster_prune_mc.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/pipeline/mc_pipeline.hpp"
#include "core/pipeline/mc_run.hpp"
#include "python/src/args.hpp"
#include "python/src/array_view.hpp"
#include "python/src/booster.hpp"
#include "python/src/errors.hpp"
#include "python/src/marshal.hpp"
#include "python/src/multiclass_table_model.hpp"
#include "python/src/pools.hpp"
#include "python/src/py_values.hpp"
#include "python/src/serving.hpp"

namespace norva::py {
namespace {

using pipeline::MulticlassPruned;
using pipeline::MulticlassPrunedRun;

inline constexpr char kDoc[] =
    "fit_multiclass_pruned($self, x, y, n_classes, class_labels, sel_rows, weight=None, feature_names=None, "
    "monotone=None, cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001, se_rule=0.0, "
    "lambda_boxes=0.0, n_folds=5, es_holdout=None, deploy_es_holdout=None, prune_guard_min_rows=500, sel_bags=1, "
    "box_budget=0, lambda_tables=0.0, table_budget=0, table_min_arity=3, fold_of=None, k_folds=0, "
    "fold_es_holdout=None, fold_es_patience=None, min_stability=0.5, min_mean_gain=0.0, drop_z=None, "
    "keep_budget=0, bag_groups=None, ranked_path=False, path_steps=32, path_fraction=1.0, band_tolerance=None, "
    "band_deviance_cap=0.001, path_tolerance=0.0, prune_main_effects=False, path_min_share=0.0, "
    "rebalance=False)\n--\n\n"
    "Fit native-softmax on the complement of `sel_rows`, then prune the per-class banks with a shared\n"
    "keep-set selected on those held-out rows. The full design crosses the Python boundary once; row\n"
    "gathering, fitting, full-data serving and pruning run on one bounded worker pool.";
// Forty-one parameters. The indices in fit_multiclass_pruned follow this order.
inline constexpr auto kSig = signature<41>(kDoc);

// The lock-free run: every check before any fit, then the pipeline on the
// call's pool. The stages' settings carry no pool settings, so every fit,
// serving and walk inside runs on that one pool.
Result<MulticlassPruned> run_owned(MulticlassPrunedRun run) {
  // An error from derive_run returns before any pool is built.
  NR_TRY(pipeline::derive_run(run));
  const std::optional<std::size_t> n_jobs = run.settings.n_jobs;
  const std::optional<std::size_t> width = run.settings.fit_pool_width;
  // Clearing these keeps the stages from building pools of their own. The saved values choose the
  // pool built by run_fit_pool.
  run.settings.n_jobs.reset();
  run.settings.fit_pool_width.reset();
  return pools::run_fit_pool(n_jobs, width, [&]() -> Result<MulticlassPruned> {
    return pipeline::fit_multiclass_pruned_owned(std::move(run));
  });
}

PyObject* fit_multiclass_pruned(PyObject* self, const Args<41>& a) {
  ArrayView x, y;
  std::optional<ArrayView> weight, fold_of, bag_groups;
  std::optional<std::string> ref_measure;
  float laplace = 1.0f;
  float measure_floor = 0.001f;
  // The default of 5 matches this method's signature, unlike the default of 1 in the prune-fold
  // methods.
  std::uint64_t n_folds = 5;
  MulticlassPrunedRun run;
  auto& sel = run.selection;
  auto& cv = run.cv;
  auto& ranked = run.ranked;
  if (!get_array(a[0], Dtype::F32, 2, x) || !get_array(a[1], Dtype::F32, 1, y) || !get(a[2], run.n_classes) ||
      !get(a[3], run.class_labels) || !get(a[4], run.sel_rows) || !get_array(a[5], Dtype::F32, 1, weight) ||
      !get(a[6], run.feature_names) || !get(a[7], run.monotone) || !get(a[8], run.cat_x) ||
      !get(a[9], ref_measure) || !get(a[10], laplace) || !get(a[11], measure_floor) || !get(a[12], sel.se_rule) ||
      !get(a[13], sel.lambda_boxes) || !get(a[14], n_folds) || !get(a[15], run.es_holdout) ||
      !get(a[16], run.deploy_es_holdout) || !get(a[17], ranked.prune_guard_min_rows) ||
      !get(a[18], sel.sel_bags) || !get(a[19], run.keepset.box_budget) || !get(a[20], sel.lambda_tables) ||
      !get(a[21], run.keepset.table_budget) || !get(a[22], sel.table_min_arity) ||
      !get_array(a[23], Dtype::I64, 1, fold_of) || !get(a[24], cv.k_folds) || !get(a[25], run.fold_es_holdout) ||
      !get(a[26], run.fold_es_patience) || !get(a[27], cv.min_stability) || !get(a[28], cv.min_mean_gain) ||
      !get(a[29], cv.drop_z) || !get(a[30], cv.keep_budget) || !get_array(a[31], Dtype::U32, 1, bag_groups) ||
      !get(a[32], ranked.ranked_path) || !get(a[33], ranked.path_steps) || !get(a[34], ranked.path_fraction) ||
      !get(a[35], run.banding.band_tolerance) || !get(a[36], run.banding.band_deviance_cap) ||
      !get(a[37], ranked.path_tolerance) || !get(a[38], sel.prune_main_effects) ||
      !get(a[39], ranked.path_min_share) || !get(a[40], run.keepset.rebalance)) {
    return nullptr;
  }
  // The narrowing cast assumes the count fits in size_t.
  sel.n_folds = static_cast<std::size_t>(n_folds);

  const fit::BoosterSettings& settings = booster_settings(self);
  // Called before any array is copied, so the global pool is capped before this call does any
  // work.
  enter_fit_pool(settings);

  if (bag_groups && !array1_to_vec_u32(std::move(*bag_groups), "bag_groups", run.bag_groups.emplace())) {
    return nullptr;
  }
  // fold_of is copied only when given. Otherwise run.fold_of stays empty.
  if (fold_of && !array1_to_vec_i64(std::move(*fold_of), "fold_of", run.fold_of.emplace())) return nullptr;
  if (!fit_columns(std::move(x), run.cat_x, run.columns)) return nullptr;
  if (!array1_to_vec(std::move(y), "y", run.y)) return nullptr;
  if (weight && !array1_to_vec(std::move(*weight), "weight", run.weight.emplace())) return nullptr;
  run.settings = settings.clone();
  // ref_measure is converted after the copies. A failure here returns with the copied design owned
  // by `run`, which is destroyed on return.
  if (!ref_measure_arg(ref_measure, laplace, measure_floor, run.measure)) return nullptr;

  Result<MulticlassPruned> pruned = NrError::internal("the multiclass pruned fit did not run");
  {
    GilRelease nogil;
    pruned = run_owned(std::move(run));
  }
  if (!pruned.ok()) return raise_nr(std::move(pruned).error());
  // The model part is moved into a shared const object that the wrapper holds.
  Ref model = Ref::steal(wrap_multiclass_table_model(
      std::make_shared<const table_model::MultiClassTableModel>(std::move(pruned->first))));
  if (!model) return nullptr;
  Ref report = Ref::steal(py_str(pruned->second));
  if (!report) return nullptr;
  // The result is the pair (model, report text), with the tuple holding its own references.
  return PyTuple_Pack(2, model.get(), report.get());
}

}  // namespace

PyMethodDef booster_fit_multiclass_pruned_def() { return method_def<kSig, fit_multiclass_pruned>(); }

}  // namespace norva::py
