// `_Model.table_variances`: the purified variance of every effect of the
// model's full bank, as (support, variance) pairs in FeatureSet order.
//
//   lock held   convert the arguments -> x into columns -> weight, exposure
//               offsets -> reference measure
//   released    bin the rows (calling thread) -> n_jobs, per-call pool ->
//               explain with the checks off, read the variances

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/prune/table_variances.hpp"
#include "core/scoring/serve_binned.hpp"
#include "python/src/args.hpp"
#include "python/src/errors.hpp"
#include "python/src/marshal.hpp"
#include "python/src/model.hpp"
#include "python/src/model_prune.hpp"
#include "python/src/model_prune_args.hpp"
#include "python/src/py_values.hpp"
#include "python/src/serving.hpp"

namespace norva::py {
namespace {

using Labels = std::optional<std::vector<std::vector<std::string>>>;

inline constexpr char kVariancesDoc[] =
    "table_variances($self, x, weight, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, "
    "exposure=None, n_jobs=None)\n--\n\n"
    "Purified variance of every table in the full (unpruned) bank, as `[(support, variance)]`,\n"
    "built without the verification gates `explain` runs — the ranked-path selector's ranking.";
// Eight arguments after $self, matching Args<8>; cat_x comes before exposure here, the reverse of
// the keep-set methods.
inline constexpr auto kVariances = signature<8>(kVariancesDoc);

PyObject* table_variances(PyObject* self, const Args<8>& a) {
  ArrayView x, weight_view;
  std::optional<std::string> ref_measure;
  float laplace = 1.0f;
  float measure_floor = 0.001f;
  Labels cat_x;
  std::optional<ArrayView> exposure;
  std::optional<std::uint64_t> n_jobs;
  // Conversion stops at the first bad argument in signature order, with its error set.
  if (!get_array(a[0], Dtype::F32, 2, x) || !get_array(a[1], Dtype::F32, 1, weight_view) ||
      !get(a[2], ref_measure) || !get(a[3], laplace) || !get(a[4], measure_floor) || !get(a[5], cat_x) ||
      !get_array(a[6], Dtype::F32, 1, exposure) || !get(a[7], n_jobs)) {
    return nullptr;
  }
  std::vector<std::vector<float>> columns;
  if (!raw_columns_from_array(std::move(x), columns)) return nullptr;
  std::vector<float> weight;
  std::optional<std::vector<float>> offset;
  // The weight copy and the exposure offsets are made while the lock is held; an invalid exposure
  // (non-finite or not above zero) is raised here, before any binning.
  if (!fit_vector(std::move(weight_view), "weight", weight) || !exposure_offsets(std::move(exposure), offset)) {
    return nullptr;
  }
  // The shared handle keeps the model alive through the released section even if the Python object
  // goes away.
  std::shared_ptr<const engine::Model> model = model_of(self);
  explain::RefMeasure measure;
  if (!ref_measure_arg(ref_measure, laplace, measure_floor, measure)) return nullptr;

  // r needs a value before the lock is released; the lambda always overwrites it.
  Result<prune::VarianceMap> r = NrError::internal("table variances did not run");
  {
    GilRelease nogil;
    r = [&]() -> Result<prune::VarianceMap> {
      // Rows are binned on the calling thread inside the global pool; only the variance
      // computation uses the per-call pool that n_jobs selects.
      NR_ASSIGN_OR_RETURN(const data::BinnedMatrix rows, pools::run_in_global_pool([&] {
                            return scoring::serve_binned_for_model(*model, columns, cat_x ? &*cat_x : nullptr);
                          }));
      // Left empty without exposure, so the core gets no offsets.
      std::optional<std::span<const float>> off;
      if (offset) off = std::span<const float>(*offset);
      return run_per_call_pool(n_jobs, [&] {
        return prune::full_bank_table_variances(*model, rows, weight, off, measure);
      });
    }();
    // The columns and the model reference are freed before the lock is retaken; weight and offset
    // live on until the function returns.
    columns = {};
    model.reset();
  }
  if (!r.ok()) return raise_nr(std::move(r).error());
  // The variance map becomes a Python list of (support, variance) pairs in the map's order.
  return py_support_variances(*r);
}

}  // namespace

PyMethodDef model_table_variances_def() { return method_def<kVariances, table_variances>(); }

}  // namespace norva::py
