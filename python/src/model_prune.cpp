// `_Model.prune_to_tables`: the model explained, pruned on held-out rows and
// re-anchored into a new `_TableModel`, with the pruning report as JSON.
//
//   lock held   convert the arguments -> x into columns -> y, weight,
//               exposure offsets -> reference measure
//   released    bin the rows -> loss of the stored objective -> the pruning
//               core -> the report's JSON text
//
// No n_jobs and no fork check: the calling thread runs it, its parallel parts
// on the global pool.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/prune/prune_model.hpp"
#include "core/scoring/serve_binned.hpp"
#include "core/serialize/json_write_prune.hpp"
#include "python/src/args.hpp"
#include "python/src/errors.hpp"
#include "python/src/marshal.hpp"
#include "python/src/model.hpp"
#include "python/src/model_prune.hpp"
#include "python/src/model_prune_args.hpp"
#include "python/src/py_values.hpp"
#include "python/src/serving.hpp"
#include "python/src/table_model.hpp"

namespace norva::py {
namespace {

using Labels = std::optional<std::vector<std::vector<std::string>>>;

inline constexpr char kPruneDoc[] =
    "prune_to_tables($self, x, y, weight, sel_rows, ref_measure=None, laplace=1.0, measure_floor=0.001, "
    "se_rule=1.0, lambda_boxes=0.0, n_folds=5, reanchor=True, exposure=None, cat_x=None)\n--\n\n"
    "Prune this model into a tables-only `_TableModel` by dropping fANOVA tables that do not improve held-out "
    "deviance.\n"
    "`sel_rows` index the rows this model did not train on; the caller carves the train/select split.\n"
    "Returns `(model, prune_report_json)`.";
// Thirteen parameters follow $self.
inline constexpr auto kPrune = signature<13>(kPruneDoc);

// Everything run needs, owned by the call so the released phase touches no Python object.
struct PruneRequest {
  std::shared_ptr<const engine::Model> model;
  std::vector<std::vector<float>> columns;
  Labels cat_x;
  std::vector<float> y, weight;
  // Unset when no exposure is given.
  std::optional<std::vector<float>> offset;
  explain::RefMeasure measure;
  // Indexes into the rows of x that are held out for selection.
  std::vector<std::size_t> sel_rows;
  std::size_t n_folds = 5;
  bool reanchor = true;
  // se_rule and lambda_boxes come from the arguments; the remaining fields are set below.
  prune::PruneConfig config;
};

struct PruneOutcome {
  table_model::TableModel model;
  std::string report;
};

// Bins the rows, derives the loss from the model's stored objective, prunes, then encodes the
// report, all without the lock.
Result<PruneOutcome> run(const PruneRequest& req) {
  NR_ASSIGN_OR_RETURN(const data::BinnedMatrix rows,
                      scoring::serve_binned_for_model(*req.model, req.columns, req.cat_x ? &*req.cat_x : nullptr));
  NR_ASSIGN_OR_RETURN(const loss::Loss loss, pruning_loss(*req.model));
  std::optional<std::span<const float>> offset;
  if (req.offset) offset = std::span<const float>(*req.offset);
  // pruned.first is the table model and pruned.second the report that becomes JSON.
  NR_ASSIGN_OR_RETURN(auto pruned, prune::prune_model_to_tables_pinned(*req.model, rows, req.y, req.weight, offset,
                                                                       loss, req.measure, req.reanchor, req.sel_rows,
                                                                       req.n_folds, req.config, nullptr));
  NR_ASSIGN_OR_RETURN(std::string text, serialize::prune_report_text(pruned.second));
  return PruneOutcome{std::move(pruned.first), std::move(text)};
}

PyObject* prune_to_tables(PyObject* self, const Args<13>& a) {
  ArrayView x, y, weight;
  std::vector<std::uint64_t> sel_rows;
  std::optional<std::string> ref_measure;
  float laplace = 1.0f;
  float measure_floor = 0.001f;
  PruneRequest req;
  // Read as a 64-bit integer, then narrowed to size_t below.
  std::uint64_t n_folds = 5;
  std::optional<ArrayView> exposure;
  if (!get_array(a[0], Dtype::F32, 2, x) || !get_array(a[1], Dtype::F32, 1, y) ||
      !get_array(a[2], Dtype::F32, 1, weight) || !get(a[3], sel_rows) || !get(a[4], ref_measure) ||
      !get(a[5], laplace) || !get(a[6], measure_floor) || !get(a[7], req.config.se_rule) ||
      !get(a[8], req.config.lambda_boxes) || !get(a[9], n_folds) || !get(a[10], req.reanchor) ||
      !get_array(a[11], Dtype::F32, 1, exposure) || !get(a[12], req.cat_x)) {
    return nullptr;
  }
  // Fixed by this method: no table-count penalty, main effects sticky.
  req.config.lambda_tables = 0.0;
  req.config.table_min_arity = 3;
  req.config.prune_main_effects = false;
  req.n_folds = static_cast<std::size_t>(n_folds);
  // Element-wise conversion of the 64-bit indices to size_t.
  req.sel_rows.assign(sel_rows.begin(), sel_rows.end());
  if (!raw_columns_from_array(std::move(x), req.columns)) return nullptr;
  // The names "y" and "weight" are passed along for the error message of a bad vector.
  if (!fit_vector(std::move(y), "y", req.y) || !fit_vector(std::move(weight), "weight", req.weight)) return nullptr;
  // Turns the optional exposure into per-row offsets; without exposure, offset stays unset.
  if (!exposure_offsets(std::move(exposure), req.offset)) return nullptr;
  req.model = model_of(self);
  if (!ref_measure_arg(ref_measure, laplace, measure_floor, req.measure)) return nullptr;

  // A placeholder so `r` is always initialized before the pool overwrites it.
  Result<PruneOutcome> r = NrError::internal("pruning did not run");
  {
    GilRelease nogil;
    r = pools::run_in_global_pool([&]() -> Result<PruneOutcome> { return run(req); });
    // Frees the columns, targets and model reference while other Python threads can still run.
    req = PruneRequest{};
  }
  if (!r.ok()) return raise_nr(std::move(r).error());
  // The pruned table model moves into a shared const object owned by the new wrapper.
  Ref model = Ref::steal(wrap_table_model(std::make_shared<const table_model::TableModel>(std::move(r->model))));
  if (!model) return nullptr;
  Ref report = Ref::steal(py_str(r->report));
  if (!report) return nullptr;
  // PyTuple_Pack adds its own references; the Refs release theirs on return.
  return PyTuple_Pack(2, model.get(), report.get());
}

}  // namespace

PyMethodDef model_prune_to_tables_def() { return method_def<kPrune, prune_to_tables>(); }

}  // namespace norva::py
