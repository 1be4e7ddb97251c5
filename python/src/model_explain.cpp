// Explaining a `_Model` into tables. The three methods share the
// bank-building steps:
//
//   lock held   convert the arguments -> x into columns -> reference measure
//               -> [rating basis (tables)] -> table budget from `overflow`
//               -> row mass (explain, tables)
//   released    bin the rows under the model's grids and encoders ->
//               the explanation driver (full checks for explain and tables,
//               purity only for table_supports) -> [tables: joint
//               re-projection, rating export, JSON text]
//
// None takes n_jobs or makes a fork check: the calling thread runs the
// decomposition, its parallel parts on the global pool.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/explain/cell_budget.hpp"
#include "core/explain/driver.hpp"
#include "core/joint/joint_variance.hpp"
#include "core/joint/rejoint.hpp"
#include "core/scoring/serve_binned.hpp"
#include "core/serialize/json_write_rating.hpp"
#include "core/serialize/rating_export.hpp"
#include "python/src/args.hpp"
#include "python/src/array_view.hpp"
#include "python/src/errors.hpp"
#include "python/src/marshal.hpp"
#include "python/src/model.hpp"
#include "python/src/model_explain.hpp"
#include "python/src/pools.hpp"
#include "python/src/py_values.hpp"
#include "python/src/rating_basis.hpp"
#include "python/src/serving.hpp"
#include "python/src/table_bank.hpp"

namespace norva::py {
namespace {

using Labels = std::optional<std::vector<std::vector<std::string>>>;

// What the decomposition needs, owned by the call once the lock is released.
struct BankRequest {
  // Shared ownership keeps the engine model alive for the whole released phase, independent of the
  // Python object that handed it over.
  std::shared_ptr<const engine::Model> model;
  // Per-column copies of x made under the lock, so nothing in the released phase reads a NumPy
  // buffer.
  std::vector<std::vector<float>> columns;
  // Handed to binning as a pointer, nullptr when no labels were given.
  Labels cat_x;
  explain::RefMeasure measure;
  explain::TableCellBudget budget;
  // Filled only by explain and tables, from weight and exposure; table_supports leaves it unset.
  std::optional<std::vector<float>> mass;
};

// The arguments both methods share, as converted in signature order: x,
// ref_measure, laplace, measure_floor, cat_x, overflow.
struct SharedArgs {
  ArrayView x;
  std::optional<std::string> ref_measure;
  // These two defaults mirror the ones written in the text signatures.
  float laplace = 1.0f;
  float measure_floor = 0.001f;
  Labels cat_x;
  std::optional<std::string> overflow;
};

// Converts a[0] to a[5] in order; `&&` stops at the first failure, leaving that error set. It fits
// only signatures whose first six parameters come in this order, which is why tables converts its
// own.
template <std::size_t N>
bool convert_shared(const Args<N>& a, SharedArgs& out) {
  return get_array(a[0], Dtype::F32, 2, out.x) && get(a[1], out.ref_measure) && get(a[2], out.laplace) &&
         get(a[3], out.measure_floor) && get(a[4], out.cat_x) && get(a[5], out.overflow);
}

// The view borrows `s`, so it is valid only while the owning string lives; prepare_budget uses it
// within its own call.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// Copies x into columns and parses the measure, lock held. False with the
// error set.
bool prepare_measure(PyObject* self, SharedArgs& args, BankRequest& req) {
  // Moves x, so args.x must not be read after this step.
  if (!raw_columns_from_array(std::move(args.x), req.columns)) return false;
  req.cat_x = std::move(args.cat_x);
  // The request takes its own reference to the model here, before the lock is dropped.
  req.model = model_of(self);
  // Builds the measure from its name, laplace and floor; false with the Python error already set.
  return ref_measure_arg(args.ref_measure, args.laplace, args.measure_floor, req.measure);
}

// Parses the table budget, lock held. False with the error set.
bool prepare_budget(const SharedArgs& args, BankRequest& req) {
  // An absent overflow reaches the parser as nullopt rather than as an empty view.
  Result<explain::TableCellBudget> budget = explain::parse_table_budget(view(args.overflow));
  if (!budget.ok()) {
    raise_nr(std::move(budget).error());
    return false;
  }
  req.budget = *budget;
  return true;
}

// Columns, measure and budget, lock held. False with the error set.
bool prepare(PyObject* self, SharedArgs args, BankRequest& req) {
  // The measure comes first, so a bad budget is not reported when the measure already failed. args
  // is by value so prepare_measure may move out of it.
  return prepare_measure(self, args, req) && prepare_budget(args, req);
}

// Bins the rows and runs `run(model, rows, request)` with the lock released;
// the request's owned inputs are dropped before the lock is taken back.
template <class T, class Run>
Result<T> run_released(BankRequest req, Run run) {
  // A placeholder so `r` is always initialized; the pool's result overwrites it.
  Result<T> r = NrError::internal("explanation did not run");
  {
    // From here to the block's end no Python object may be touched; only the request's owned data
    // is used.
    GilRelease nogil;
    r = pools::run_in_global_pool([&]() -> Result<T> {
      // Binning runs inside the pool task, so its errors return through the same Result as the
      // driver's.
      NR_ASSIGN_OR_RETURN(const data::BinnedMatrix rows,
                          scoring::serve_binned_for_model(*req.model, req.columns, req.cat_x ? &*req.cat_x : nullptr));
      return run(*req.model, rows, req);
    });
    req = BankRequest{};
  }
  return r;
}

// ---------------------------------------------------------------------------
// explain

inline constexpr char kExplainDoc[] =
    "explain($self, x, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, overflow=None, weight=None, "
    "exposure=None)\n--\n\n";
// The 8 is the number of parameters after $self in kExplainDoc.
inline constexpr auto kExplain = signature<8>(kExplainDoc);

PyObject* explain_method(PyObject* self, const Args<8>& a) {
  SharedArgs args;
  std::optional<ArrayView> weight, exposure;
  // weight and exposure are optional 1-D float32 arrays at positions 6 and 7.
  if (!convert_shared(a, args) || !get_array(a[6], Dtype::F32, 1, weight) ||
      !get_array(a[7], Dtype::F32, 1, exposure)) {
    return nullptr;
  }
  BankRequest req;
  if (!prepare(self, std::move(args), req)) return nullptr;
  // Runs after prepare, so no mass is built when the measure or budget is rejected.
  if (!combined_explain_weight(std::move(weight), std::move(exposure), req.mass)) return nullptr;
  Result<explain::TableBank> bank = run_released<explain::TableBank>(
      std::move(req), [](const engine::Model& model, const data::BinnedMatrix& rows, const BankRequest& r) {
        // The span views the mass owned by the request, which outlives this call.
        std::optional<std::span<const float>> mass;
        if (r.mass) mass = std::span<const float>(*r.mass);
        // The `true` asks for the full checks that table_supports does without.
        return explain::explain_bank_with_mass(model, rows, r.measure, r.budget, true, mass);
      });
  if (!bank.ok()) return raise_nr(std::move(bank).error());
  // The bank is moved into the Python wrapper, which owns it from here on.
  return wrap_table_bank(std::move(*bank));
}

// ---------------------------------------------------------------------------
// tables

inline constexpr char kTablesDoc[] =
    "tables($self, x, ref_measure=None, laplace=1.0, measure_floor=0.001, basis_json=None, cat_x=None, "
    "overflow=None, weight=None, exposure=None)\n--\n\n";
// Nine parameters follow $self: basis_json adds one to explain's eight.
inline constexpr auto kTables = signature<9>(kTablesDoc);

// Runs entirely without the lock: the export and its JSON encoding both happen here, so only a
// string crosses back to Python.
Result<std::string> rating_tables(const engine::Model& model, const data::BinnedMatrix& rows, const BankRequest& r,
                                  float measure_floor, const std::optional<serialize::RatingBasis>& basis) {
  std::optional<std::span<const float>> mass;
  if (r.mass) mass = std::span<const float>(*r.mass);
  NR_ASSIGN_OR_RETURN(const serialize::RatingExport e,
                      model_rating_export(model, rows, r.measure, r.budget, mass, measure_floor, basis));
  return serialize::encode_rating_export_json(e);
}

PyObject* tables_method(PyObject* self, const Args<9>& a) {
  SharedArgs args;
  std::optional<std::string> basis_json;
  std::optional<ArrayView> weight, exposure;
  // Converted by hand because basis_json sits at index 4, where convert_shared expects cat_x.
  if (!get_array(a[0], Dtype::F32, 2, args.x) || !get(a[1], args.ref_measure) || !get(a[2], args.laplace) ||
      !get(a[3], args.measure_floor) || !get(a[4], basis_json) || !get(a[5], args.cat_x) ||
      !get(a[6], args.overflow) || !get_array(a[7], Dtype::F32, 1, weight) ||
      !get_array(a[8], Dtype::F32, 1, exposure)) {
    return nullptr;
  }
  BankRequest req;
  std::optional<serialize::RatingBasis> basis;
  // args is passed by lvalue: prepare_measure moves only x and cat_x out, so overflow and
  // measure_floor are still readable afterwards. Steps fail in the order measure, basis, budget.
  if (!prepare_measure(self, args, req) || !parse_rating_basis(basis_json, basis) || !prepare_budget(args, req)) {
    return nullptr;
  }
  if (!combined_explain_weight(std::move(weight), std::move(exposure), req.mass)) return nullptr;
  // Copied out before the request is moved; the lambda captures floor and basis by reference, both
  // locals that outlive run_released.
  const float floor = args.measure_floor;
  Result<std::string> text = run_released<std::string>(
      std::move(req), [&](const engine::Model& model, const data::BinnedMatrix& rows, const BankRequest& r) {
        return rating_tables(model, rows, r, floor, basis);
      });
  if (!text.ok()) return raise_nr(std::move(text).error());
  // Decodes the JSON bytes as UTF-8 using the explicit length rather than a terminator.
  return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

// ---------------------------------------------------------------------------
// table_supports

inline constexpr char kTableSupportsDoc[] =
    "table_supports($self, x, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, overflow=None)\n--\n\n";
inline constexpr auto kTableSupports = signature<6>(kTableSupportsDoc);

// No weight or exposure here: the request's mass stays unset and only the purity checks run.
PyObject* table_supports_method(PyObject* self, const Args<6>& a) {
  SharedArgs args;
  if (!convert_shared(a, args)) return nullptr;
  BankRequest req;
  if (!prepare(self, std::move(args), req)) return nullptr;
  Result<std::vector<explain::FeatureSet>> supports = run_released<std::vector<explain::FeatureSet>>(
      std::move(req), [](const engine::Model& model, const data::BinnedMatrix& rows, const BankRequest& r) {
        return explain::table_supports(model, rows, r.measure, r.budget);
      });
  if (!supports.ok()) return raise_nr(std::move(supports).error());
  // Built empty and appended in the driver's order, one entry per support.
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const explain::FeatureSet& u : *supports) {
    Ref ids = Ref::steal(py_feature_ids(u));
    // On any failure the Ref destructors release the partial list and the current entry.
    if (!ids || PyList_Append(list.get(), ids.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace

// A joint measure is never handed to the explanation driver directly: the bank is first built
// under exposure marginals, then reshaped.
Result<serialize::RatingExport> model_rating_export(const engine::Model& model, const data::BinnedMatrix& rows,
                                                    const explain::RefMeasure& measure,
                                                    const explain::TableCellBudget& budget,
                                                    std::optional<std::span<const float>> mass, float measure_floor,
                                                    const std::optional<serialize::RatingBasis>& basis) {
  const bool joint = measure.tag == explain::RefMeasure::Tag::Joint;
  // The floor comes from the caller's measure_floor argument, not from the joint measure.
  const explain::RefMeasure used = joint ? explain::RefMeasure::exposure_marginals(measure_floor) : measure;
  NR_ASSIGN_OR_RETURN(explain::TableBank bank, explain::explain_bank_with_mass(model, rows, used, budget, true, mass));
  if (joint) {
    // The re-projected bank replaces the marginal one before the variances are measured on it.
    NR_ASSIGN_OR_RETURN(bank, joint::rejoint(bank, joint::JointOptions{0.001, 1e-6}));
    // NR_TRY returns the error unchanged; the variances use the same rows and mass the bank was
    // built from.
    NR_TRY(joint::measure_joint_variance(bank, model.schema.cat_encoders.encoders, rows, mass));
  }
  // The export takes its link, mode, schema and provenance from the model and attaches the
  // optional basis.
  return serialize::to_rating_export(bank, model.link, model.mode, model.schema, model.provenance, basis);
}

// Each entry pairs a parsed signature with the function that receives its converted arguments.
PyMethodDef model_explain_def() { return method_def<kExplain, explain_method>(); }
PyMethodDef model_tables_def() { return method_def<kTables, tables_method>(); }
PyMethodDef model_table_supports_def() { return method_def<kTableSupports, table_supports_method>(); }

}  // namespace norva::py
