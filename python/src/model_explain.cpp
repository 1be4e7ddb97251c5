// Explaining a `_Model` into tables. Both methods share the bank-building
// steps:
//
//   lock held   convert the arguments -> x into columns -> reference measure
//               -> table budget from `overflow` -> row mass (explain only)
//   released    bin the rows under the model's grids and encoders ->
//               the explanation driver (full checks for explain, purity only
//               for table_supports)
//
// Neither takes n_jobs nor makes a fork check: the calling thread runs the
// decomposition, its parallel parts on the global pool.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/explain/cell_budget.hpp"
#include "core/explain/driver.hpp"
#include "core/explain/ref_measure_name.hpp"
#include "core/scoring/serve_binned.hpp"
#include "python/src/args.hpp"
#include "python/src/array_view.hpp"
#include "python/src/errors.hpp"
#include "python/src/marshal.hpp"
#include "python/src/model.hpp"
#include "python/src/model_explain.hpp"
#include "python/src/pools.hpp"
#include "python/src/serving.hpp"
#include "python/src/table_bank.hpp"

namespace norva::py {
namespace {

using Labels = std::optional<std::vector<std::vector<std::string>>>;

// What the decomposition needs, owned by the call once the lock is released.
struct BankRequest {
  std::shared_ptr<const engine::Model> model;
  std::vector<std::vector<float>> columns;
  Labels cat_x;
  explain::RefMeasure measure;
  explain::TableCellBudget budget;
  std::optional<std::vector<float>> mass;
};

// The arguments both methods share, as converted in signature order: x,
// ref_measure, laplace, measure_floor, cat_x, overflow.
struct SharedArgs {
  ArrayView x;
  std::optional<std::string> ref_measure;
  float laplace = 1.0f;
  float measure_floor = 0.001f;
  Labels cat_x;
  std::optional<std::string> overflow;
};

template <std::size_t N>
bool convert_shared(const Args<N>& a, SharedArgs& out) {
  return get_array(a[0], Dtype::F32, 2, out.x) && get(a[1], out.ref_measure) && get(a[2], out.laplace) &&
         get(a[3], out.measure_floor) && get(a[4], out.cat_x) && get(a[5], out.overflow);
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// Copies x into columns, then parses the measure and the budget, lock held.
// False with the error set.
bool prepare(PyObject* self, SharedArgs args, BankRequest& req) {
  if (!raw_columns_from_array(std::move(args.x), req.columns)) return false;
  req.cat_x = std::move(args.cat_x);
  req.model = model_of(self);
  Result<explain::RefMeasure> measure =
      explain::parse_ref_measure(view(args.ref_measure), args.laplace, args.measure_floor);
  if (!measure.ok()) {
    raise_nr(std::move(measure).error());
    return false;
  }
  req.measure = *measure;
  Result<explain::TableCellBudget> budget = explain::parse_table_budget(view(args.overflow));
  if (!budget.ok()) {
    raise_nr(std::move(budget).error());
    return false;
  }
  req.budget = *budget;
  return true;
}

// Bins the rows and runs `run(model, rows, request)` with the lock released;
// the request's owned inputs are dropped before the lock is taken back.
template <class T, class Run>
Result<T> run_released(BankRequest req, Run run) {
  Result<T> r = NrError::internal("explanation did not run");
  {
    GilRelease nogil;
    r = pools::run_in_global_pool([&]() -> Result<T> {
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
inline constexpr auto kExplain = signature<8>(kExplainDoc);

PyObject* explain_method(PyObject* self, const Args<8>& a) {
  SharedArgs args;
  std::optional<ArrayView> weight, exposure;
  if (!convert_shared(a, args) || !get_array(a[6], Dtype::F32, 1, weight) ||
      !get_array(a[7], Dtype::F32, 1, exposure)) {
    return nullptr;
  }
  BankRequest req;
  if (!prepare(self, std::move(args), req)) return nullptr;
  if (!combined_explain_weight(std::move(weight), std::move(exposure), req.mass)) return nullptr;
  Result<explain::TableBank> bank = run_released<explain::TableBank>(
      std::move(req), [](const engine::Model& model, const data::BinnedMatrix& rows, const BankRequest& r) {
        std::optional<std::span<const float>> mass;
        if (r.mass) mass = std::span<const float>(*r.mass);
        return explain::explain_bank_with_mass(model, rows, r.measure, r.budget, true, mass);
      });
  if (!bank.ok()) return raise_nr(std::move(bank).error());
  return wrap_table_bank(std::move(*bank));
}

// ---------------------------------------------------------------------------
// table_supports

inline constexpr char kTableSupportsDoc[] =
    "table_supports($self, x, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, overflow=None)\n--\n\n";
inline constexpr auto kTableSupports = signature<6>(kTableSupportsDoc);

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
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const explain::FeatureSet& u : *supports) {
    Ref ids = Ref::steal(PyList_New(0));
    if (!ids) return nullptr;
    for (const FeatureId id : u.ids()) {
      Ref item = Ref::steal(PyLong_FromUnsignedLong(id.value));
      if (!item || PyList_Append(ids.get(), item.get()) < 0) return nullptr;
    }
    if (PyList_Append(list.get(), ids.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace

PyMethodDef model_explain_def() { return method_def<kExplain, explain_method>(); }
PyMethodDef model_table_supports_def() { return method_def<kTableSupports, table_supports_method>(); }

}  // namespace norva::py
