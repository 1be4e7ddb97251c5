// `_MultiClassModel.prune_to_tables`: the K class banks pruned to one shared
// keep-set on held-out rows, as a new `_MultiClassTableModel` with the
// pruning report as JSON.
//
//   lock held   convert the arguments -> record the process id, ask the
//               global pool width -> x into columns -> labels, weight -> measure
//   released    n_jobs 0 refused -> fork check -> pool -> bin the rows once
//               against class 0 -> the pruning core -> the report's JSON text

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/prune/mc_prune.hpp"
#include "core/scoring/serve_binned.hpp"
#include "core/serialize/json_write_prune.hpp"
#include "python/src/args.hpp"
#include "python/src/errors.hpp"
#include "python/src/marshal.hpp"
#include "python/src/model_prune_args.hpp"
#include "python/src/multiclass_model.hpp"
#include "python/src/multiclass_table_model.hpp"
#include "python/src/pools.hpp"
#include "python/src/py_values.hpp"
#include "python/src/serving.hpp"

namespace norva::py {
namespace {

// The docstring opens with the CPython text-signature form, the name and parameters, then a line
// of two dashes and a blank line. It lists twelve parameters after `self`, which matches the
// twelve argument slots below.
inline constexpr char kPruneDoc[] =
    "prune_to_tables($self, x, labels, weight, sel_rows, ref_measure=None, laplace=1.0, measure_floor=0.001, "
    "se_rule=0.0, lambda_boxes=0.0, n_folds=5, cat_x=None, n_jobs=None)\n--\n\n"
    "Prune the K per-class banks into a tables-only [`PyMultiClassTableModel`] with a shared\n"
    "keep-set selected on held-out softmax cross-entropy deviance. `labels` are class indices; the\n"
    "caller carves `sel_rows` (held out from the fit). Returns `(model, prune_report_json)`.";
// The twelve slots follow the docstring's order, so a[0] is x and a[11] is n_jobs.
inline constexpr auto kPrune = signature<12>(kPruneDoc);

// Everything the released part reads, held as owned C++ values, so no Python object is touched
// while the lock is released.
struct PruneRequest {
  // A shared handle, so the fitted model stays alive for the whole released run even if the Python
  // object goes away.
  std::shared_ptr<const engine::boost::MulticlassFit> held;
  // Column-major copies of x's features, one vector per column.
  std::vector<std::vector<float>> columns;
  LabelColumnsArg cat_x;
  std::vector<std::uint32_t> labels;
  std::vector<float> weight;
  explain::RefMeasure measure;
  std::vector<std::size_t> sel_rows;
  // Replaced by the caller's n_folds after conversion; 5 is the docstring's default.
  std::size_t n_folds = 5;
  // se_rule and lambda_boxes come from the caller; lambda_tables, table_min_arity and
  // prune_main_effects are set by prune_to_tables.
  prune::PruneConfig config;
};

// The pruned tables model and its report, already turned into JSON text while the lock is
// released.
struct PruneOutcome {
  table_model::MultiClassTableModel model;
  std::string report;
};

// Runs without the lock: it bins the rows once, prunes all K banks on that one design, then
// serializes the report. The first error at any step is returned as it stands.
Result<PruneOutcome> run(const PruneRequest& req) {
  const engine::MultiClassModel& m = req.held->model;
  // front() below needs at least one class, so an empty model is refused as an internal error.
  if (m.classes.empty()) return NrError::internal("multiclass model has no classes");
  // Class 0's grids and encoders bin the rows; the same design is then handed to the pruning core
  // for every class.
  NR_ASSIGN_OR_RETURN(const data::BinnedMatrix design,
                      scoring::serve_binned_for_model(m.classes.front(), req.columns,
                                                      req.cat_x ? &*req.cat_x : nullptr));
  // The core returns a pair: first is the tables-only model, second is the report.
  NR_ASSIGN_OR_RETURN(auto pruned, prune::prune_multiclass_to_tables(m, design, req.labels, req.weight, req.measure,
                                                                     req.sel_rows, req.n_folds, req.config));
  NR_ASSIGN_OR_RETURN(std::string text, serialize::prune_report_text(pruned.second));
  return PruneOutcome{std::move(pruned.first), std::move(text)};
}

// Converts the arguments with the lock held, runs `run` on a pool with the lock released, then
// builds the `(model, report)` tuple with the lock held again.
PyObject* prune_to_tables(PyObject* self, const Args<12>& a) {
  ArrayView x, labels, weight;
  std::vector<std::uint64_t> sel_rows;
  std::optional<std::string> ref_measure;
  float laplace = 1.0f;
  float measure_floor = 0.001f;
  PruneRequest req;
  std::uint64_t n_folds = 5;
  std::optional<std::uint64_t> n_jobs;
  // The conversions stop at the first failure, which has already set the Python error.
  if (!get_array(a[0], Dtype::F32, 2, x) || !get_array(a[1], Dtype::U32, 1, labels) ||
      !get_array(a[2], Dtype::F32, 1, weight) || !get(a[3], sel_rows) || !get(a[4], ref_measure) ||
      !get(a[5], laplace) || !get(a[6], measure_floor) || !get(a[7], req.config.se_rule) ||
      !get(a[8], req.config.lambda_boxes) || !get(a[9], n_folds) || !get(a[10], req.cat_x) || !get(a[11], n_jobs)) {
    return nullptr;
  }
  // Fixed by this method: no table-count penalty, main effects sticky.
  req.config.lambda_tables = 0.0;
  // A fixed value; callers cannot change it through this method.
  req.config.table_min_arity = 3;
  req.config.prune_main_effects = false;
  // Narrowed from uint64 without a range check here.
  req.n_folds = static_cast<std::size_t>(n_folds);
  // Each selected row index is copied into size_t in the caller's order.
  req.sel_rows.assign(sel_rows.begin(), sel_rows.end());
  (void)pools::worker_process_id();
  // Only n_jobs of 1 or more caps the global pool, and only on the first such call. None leaves
  // the pool as it is, and 0 is passed on so run_guarded can refuse it.
  if (n_jobs && *n_jobs >= 1) pools::cap_global_pool_once(static_cast<std::size_t>(*n_jobs));
  if (!raw_columns_from_array(std::move(x), req.columns)) return nullptr;
  // The names "labels" and "weight" are used in the conversion's error messages.
  if (!fit_vector(std::move(labels), "labels", req.labels) || !fit_vector(std::move(weight), "weight", req.weight)) {
    return nullptr;
  }
  // Taken last, once every conversion has succeeded.
  req.held = multiclass_fit_of(self);
  // Builds the reference measure from ref_measure, laplace and measure_floor; failure sets the
  // Python error.
  if (!ref_measure_arg(ref_measure, laplace, measure_floor, req.measure)) return nullptr;

  // Result needs a value before the call; run_guarded's result always replaces this placeholder.
  Result<PruneOutcome> r = NrError::internal("pruning did not run");
  {
    // From here until the end of the block, only C++ data may be used.
    GilRelease nogil;
    std::optional<std::size_t> width;
    // n_jobs passes through unchanged, including 0, so the guard can reject it.
    if (n_jobs) width = static_cast<std::size_t>(*n_jobs);
    r = pools::run_guarded(width, [&]() -> Result<PruneOutcome> { return run(req); });
    // Frees the columns, labels, weights and the model handle before the lock is retaken.
    req = PruneRequest{};
  }
  // Core errors become Python exceptions through raise_nr.
  if (!r.ok()) return raise_nr(std::move(r).error());
  using Tables = table_model::MultiClassTableModel;
  // The pruned model moves into a shared const holder. Wrapping it gives the new object its own
  // empty serve cache.
  Ref model = Ref::steal(wrap_multiclass_table_model(std::make_shared<const Tables>(std::move(r->model))));
  if (!model) return nullptr;
  Ref report = Ref::steal(py_str(r->report));
  if (!report) return nullptr;
  // PyTuple_Pack takes its own references; the two Refs drop theirs on return. A null result
  // passes up with the error set.
  return PyTuple_Pack(2, model.get(), report.get());
}

}  // namespace

// Binds the twelve-slot signature and docstring to prune_to_tables for the `_MultiClassModel`
// method table.
PyMethodDef multiclass_prune_to_tables_def() { return method_def<kPrune, prune_to_tables>(); }

}  // namespace norva::py
