// `_Model.apply_keepset` and `_Model.apply_keepset_budgeted`: a keep-set
// chosen elsewhere applied to the model (no selection), with optional box
// and table budgets, into a new `_TableModel`.
//
//   lock held   convert the arguments -> x into columns -> y, weight,
//               exposure offsets -> keep sets [-> gain map] -> measure
//   released    bin the rows (calling thread) -> loss of the stored
//               objective -> n_jobs, per-call pool -> the keep-set core
//   lock held   [the three reports as compact JSON] -> the result

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/prune/keepset.hpp"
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

inline constexpr char kKeepsetDoc[] =
    "apply_keepset($self, x, y, weight, keep, ref_measure=None, laplace=1.0, measure_floor=0.001, reanchor=True, "
    "rebalance=False, n_jobs=None, exposure=None, cat_x=None)\n--\n\n"
    "Apply an already-selected keep-set (a list of raw-feature-id lists) to this model and return a tables-only\n"
    "`_TableModel`. Nothing is selected here: the kept tables are retained, the intercept re-anchored and, on\n"
    "request, the kept order-1 and order-2 tables rebalanced.";
// The 12 counts the arguments after $self in kKeepsetDoc; it must agree with that text and with
// the Args<12> that apply_keepset takes, or positions shift.
inline constexpr auto kKeepset = signature<12>(kKeepsetDoc);

inline constexpr char kBudgetedDoc[] =
    "apply_keepset_budgeted($self, x, y, weight, keep, box_budget, box_rank=None, ref_measure=None, laplace=1.0, "
    "measure_floor=0.001, reanchor=True, rebalance=False, n_jobs=None, exposure=None, cat_x=None, table_budget=0, "
    "table_min_arity=3)\n--\n\n"
    "`apply_keepset` with a budget on the deployed boxes. Returns `(model, box_budget_json, table_budget_json,\n"
    "rebalance_json)`, the last one `None` without `rebalance`.\n\n"
    "`box_budget` is the total of rank-1 boxes the deployed bank may carry; 0 disables it, and with\n"
    "`table_budget` 0 as well the model equals `apply_keepset`'s. `box_rank` supplies the held-out drop-gain\n"
    "evidence the budgets spend, as `(raw_ids, mean_gain)` pairs; a support absent from it scores 0.0. Dense\n"
    "tables cost no boxes and the box budget never drops them.\n\n"
    "It stands beside `apply_keepset` rather than inside it, so that the unbudgeted call keeps its exact\n"
    "signature and return type.";
// Sixteen arguments after $self, matching Args<16> in apply_keepset_budgeted and the positions in
// kBudgetedPos.
inline constexpr auto kBudgeted = signature<16>(kBudgetedDoc);

// The request, owned by the call once the lock is released.
struct KeepsetCall {
  // Shared ownership keeps the model alive while the lock is released, even if the Python object
  // is dropped meanwhile.
  std::shared_ptr<const engine::Model> model;
  std::vector<std::vector<float>> columns;
  Labels cat_x;
  std::vector<float> y, weight;
  // Set only when exposure was given, one offset per row; empty otherwise.
  std::optional<std::vector<float>> offset;
  explain::RefMeasure measure;
  std::vector<explain::FeatureSet> keep;
  bool reanchor = true;
  bool rebalance = false;
  std::optional<std::uint64_t> n_jobs;
  // apply_keepset leaves these at their defaults; only the budgeted method fills box_budget,
  // box_rank, table_budget and table_min_arity.
  prune::KeepsetBudgets budgets;
};

// The arguments both methods share, by their positions in each signature.
struct SharedPositions {
  std::size_t ref_measure, laplace, measure_floor, reanchor, rebalance, n_jobs, exposure, cat_x;
};
// Indices into Args for each method. The budgeted signature puts box_budget (4) and box_rank (5)
// right after keep, so every shared keyword moves up by two: ref_measure is 4 in apply_keepset and
// 6 in the budgeted form.
inline constexpr SharedPositions kPlainPos{4, 5, 6, 7, 8, 9, 10, 11};
inline constexpr SharedPositions kBudgetedPos{6, 7, 8, 9, 10, 11, 12, 13};

// Converts x, y, weight and keep (positions 0 to 3) and the shared keywords
// of `pos`, then copies the inputs. `between` converts what comes between
// keep and the keywords, in signature order. Lock held; false with the error set.
template <std::size_t N, class Between, class After>
bool prepare(PyObject* self, const Args<N>& a, const SharedPositions& pos, KeepsetCall& call, Between between,
             After after) {
  ArrayView x, y, weight;
  std::vector<std::vector<std::uint32_t>> keep;
  std::optional<std::string> ref_measure;
  float laplace = 1.0f;
  float measure_floor = 0.001f;
  std::optional<ArrayView> exposure;
  // Conversions run in signature order and the chain stops at the first failure, so the raised
  // error names the earliest bad argument. between runs right after keep and after runs last,
  // which is where each method's extra arguments sit.
  if (!get_array(a[0], Dtype::F32, 2, x) || !get_array(a[1], Dtype::F32, 1, y) ||
      !get_array(a[2], Dtype::F32, 1, weight) || !get(a[3], keep) || !between() ||
      !get(a[pos.ref_measure], ref_measure) || !get(a[pos.laplace], laplace) ||
      !get(a[pos.measure_floor], measure_floor) || !get(a[pos.reanchor], call.reanchor) ||
      !get(a[pos.rebalance], call.rebalance) || !get(a[pos.n_jobs], call.n_jobs) ||
      !get_array(a[pos.exposure], Dtype::F32, 1, exposure) || !get(a[pos.cat_x], call.cat_x) || !after()) {
    return false;
  }
  // The copies start only once every argument has converted, so a bad keyword never costs a copy
  // of x.
  if (!raw_columns_from_array(std::move(x), call.columns)) return false;
  if (!fit_vector(std::move(y), "y", call.y) || !fit_vector(std::move(weight), "weight", call.weight)) return false;
  if (!exposure_offsets(std::move(exposure), call.offset)) return false;
  call.keep = keep_sets(keep);
  // The model handle is taken last, just before the measure; every earlier failure returns without
  // touching it.
  call.model = model_of(self);
  // The measure is built from the name, laplace and floor; a bad combination returns false with
  // the error set, like the other steps.
  return ref_measure_arg(ref_measure, laplace, measure_floor, call.measure);
}

// Bins the rows on the calling thread, picks the loss, then runs the core on
// the per-call pool. Lock released; the owned inputs are dropped before return.
Result<prune::KeepsetResult> run_released(KeepsetCall call) {
  // r needs a value before the lock is released; the lambda always overwrites it.
  Result<prune::KeepsetResult> r = NrError::internal("keep-set application did not run");
  {
    GilRelease nogil;
    // The immediately invoked lambda lets NR_ASSIGN_OR_RETURN leave early on an error while nogil
    // stays in scope.
    r = [&]() -> Result<prune::KeepsetResult> {
      // Binning runs on the calling thread inside the global pool before n_jobs is consulted, so a
      // refused n_jobs of 0 still costs one binning pass.
      NR_ASSIGN_OR_RETURN(const data::BinnedMatrix rows, pools::run_in_global_pool([&] {
                            return scoring::serve_binned_for_model(*call.model, call.columns,
                                                                   call.cat_x ? &*call.cat_x : nullptr);
                          }));
      NR_ASSIGN_OR_RETURN(const loss::Loss loss, pruning_loss(*call.model));
      prune::KeepsetRequest req;
      req.model = call.model.get();
      req.design = &rows;
      req.y = call.y;
      req.weight = call.weight;
      // Without exposure req.offset keeps its default and the core sees no offsets.
      if (call.offset) req.offset = std::span<const float>(*call.offset);
      // req holds pointers and spans into rows, loss and call; all of them live until the core
      // returns inside this lambda.
      req.loss = &loss;
      req.measure = call.measure;
      req.reanchor = call.reanchor;
      req.keep = call.keep;
      req.rebalance = call.rebalance;
      // The unbudgeted method uses the same budgeted core and passes its untouched default
      // budgets.
      return run_per_call_pool(call.n_jobs,
                               [&] { return prune::prune_model_to_keepset_budgeted(req, call.budgets); });
    }();
    // Resetting call before nogil ends frees the column copies and drops the model reference with
    // the lock still released.
    call = KeepsetCall{};
  }
  return r;
}

// Moves the table model under a shared pointer to const, whose ownership passes into the new
// Python object.
PyObject* wrap(table_model::TableModel model) {
  return wrap_table_model(std::make_shared<const table_model::TableModel>(std::move(model)));
}

PyObject* apply_keepset(PyObject* self, const Args<12>& a) {
  KeepsetCall call;
  // apply_keepset has no arguments between keep and its keywords, and none after them, so both
  // hooks accept without converting anything.
  auto none = [] { return true; };
  if (!prepare(self, a, kPlainPos, call, none, none)) return nullptr;
  Result<prune::KeepsetResult> r = run_released(std::move(call));
  if (!r.ok()) return raise_nr(std::move(r).error());
  // Only the model is returned; the budget and rebalance reports in r are dropped.
  return wrap(std::move(r->model));
}

// box_rank: a sequence (not a str) of 2-tuples (sequence of u32 ids, number).
bool convert_box_rank(Arg arg, prune::GainMap& out) {
  // Absent box_rank leaves out untouched, so every support scores whatever the map's default gives
  // (0.0 per the docstring).
  if (!arg.present()) return true;
  std::vector<std::pair<explain::FeatureSet, double>> pairs;
  // A negative length means the object is not a usable sequence; annotate_error prefixes the
  // pending error with the argument name.
  const Py_ssize_t n = detail::sequence_length(arg.obj);
  if (n < 0) return annotate_error("argument 'box_rank': ");
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(arg.obj, i));
    if (!item) return annotate_error("argument 'box_rank': ");
    // Each item must be an actual tuple of exactly two elements; lists and other sequences are
    // refused with TypeError naming the item's index.
    if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 2) {
      PyErr_SetString(PyExc_TypeError, fmt::format("argument 'box_rank': item {}: expected a tuple of two", i).c_str());
      return false;
    }
    std::vector<std::uint32_t> ids;
    double gain = 0.0;
    // PyTuple_GetItem returns borrowed references that stay valid because item holds the tuple; a
    // failed conversion gets the item index prepended.
    if (!convert(PyTuple_GetItem(item.get(), 0), ids) || !convert(PyTuple_GetItem(item.get(), 1), gain)) {
      return annotate_error("argument 'box_rank': item " + std::to_string(i) + ": ");
    }
    // The ids are normalised into a feature set (sorted, repeats dropped), so differently ordered
    // id lists can name the same support.
    pairs.emplace_back(explain::feature_set_from_raw_ids(std::move(ids)), gain);
  }
  // Stable by feature set; of equal sets the last in the caller's order wins.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& p, const auto& q) { return p.first < q.first; });
  // Assignment overwrites earlier entries for the same set and never clears what out held before.
  for (auto& [u, gain] : pairs) out[u] = gain;
  return true;
}

// A failed encoding is raised as a serialization error prefixed with what, for example "box budget
// report: <message>"; a success becomes a new str.
PyObject* report_text(Result<std::string> text, std::string_view what) {
  if (!text.ok()) return raise_nr(NrError::serialization(fmt::format("{}: {}", what, text.error().message())));
  return py_str(*text);
}

PyObject* apply_keepset_budgeted(PyObject* self, const Args<16>& a) {
  KeepsetCall call;
  std::uint64_t box_budget = 0;
  std::uint64_t table_budget = 0;
  // box_budget at 4 then box_rank at 5, in signature order, both before the shared keywords.
  auto between = [&] { return get(a[4], box_budget) && convert_box_rank(a[5], call.budgets.box_rank); };
  auto after = [&] {
    // An explicit None is refused here instead of being passed to get, so table_budget takes only
    // a non-negative int.
    if (a[14].given() && a[14].obj == Py_None) {
      PyErr_SetString(PyExc_TypeError, "argument 'table_budget': expected a non-negative int, got None");
      return false;
    }
    // table_budget is at 14 and table_min_arity at 15, the last two positions.
    return get(a[14], table_budget) && get(a[15], call.budgets.table_min_arity);
  };
  if (!prepare(self, a, kBudgetedPos, call, between, after)) return nullptr;
  // The budgets are parsed as 64-bit unsigned and narrowed to size_t.
  call.budgets.box_budget = static_cast<std::size_t>(box_budget);
  call.budgets.table_budget = static_cast<std::size_t>(table_budget);
  Result<prune::KeepsetResult> r = run_released(std::move(call));
  if (!r.ok()) return raise_nr(std::move(r).error());
  // Reports are encoded box, table, then rebalance; each Ref releases its string if a later step
  // returns null.
  Ref box = Ref::steal(report_text(serialize::encode_box_budget_report_json(r->box_report), "box budget report"));
  if (!box) return nullptr;
  Ref table =
      Ref::steal(report_text(serialize::encode_table_budget_report_json(r->table_report), "table budget report"));
  if (!table) return nullptr;
  // Stays None unless the core produced a rebalance report, which the docstring ties to
  // rebalance=True.
  Ref rebalance = Ref::borrow(Py_None);
  if (r->rebalance_report) {
    rebalance = Ref::steal(
        report_text(serialize::encode_rebalance_report_json(*r->rebalance_report), "rebalance report"));
    if (!rebalance) return nullptr;
  }
  // The model object is built last, so a failed report encoding returns before any _TableModel is
  // created.
  Ref model = Ref::steal(wrap(std::move(r->model)));
  if (!model) return nullptr;
  // PyTuple_Pack takes its own references, and the four Refs drop theirs on return.
  return PyTuple_Pack(4, model.get(), box.get(), table.get(), rebalance.get());
}

}  // namespace

// method_def binds the parsed text signature to the function, so the Python-visible signature and
// the Args arity come from one string.
PyMethodDef model_apply_keepset_def() { return method_def<kKeepset, apply_keepset>(); }
PyMethodDef model_apply_keepset_budgeted_def() { return method_def<kBudgeted, apply_keepset_budgeted>(); }

}  // namespace norva::py
