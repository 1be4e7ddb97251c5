// `_TableModel.enforce_monotone`: converts the training design, releases the
// lock, bins the rows against the model's grids and runs the monotone repair
// on the calling thread or on a pool of exactly n_jobs threads built for the
// call (no serve cache, no fork check).

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/loss/objective.hpp"
#include "core/monotone/repair.hpp"
#include "core/prune/row_mass.hpp"
#include "core/serialize/json_monotone_report.hpp"
#include "core/table_model/serve_rows.hpp"
#include "python/src/args.hpp"
#include "python/src/array_view.hpp"
#include "python/src/errors.hpp"
#include "python/src/marshal.hpp"
#include "python/src/pools.hpp"
#include "python/src/table_model.hpp"

namespace norva::py {
namespace {

inline constexpr char kEnforceMonotoneDoc[] =
    "enforce_monotone($self, x, h, monotone, y, weight, exposure=None, cat_x=None, reanchor=True, n_jobs=None)\n"
    "--\n\n"
    "Project the deployed model back onto its monotone constraints; when anything changed and `reanchor` is set,\n"
    "re-anchor the intercept on the training response.\n\n"
    "`x`, `cat_x`, `y`, `weight` and `exposure` are the training data, `h` the loss curvature per row at this\n"
    "model's score, and `monotone` one sign (-1/0/+1) per raw feature in native order. Returns\n"
    "(model, report_json); a model whose every constrained family already passes comes back unchanged.";
// The nine parameters after $self map to a[0] through a[8] in docstring order.
inline constexpr auto kEnforceMonotone = signature<9>(kEnforceMonotoneDoc);

// The owned inputs of one call.
struct MonotoneInput {
  // Holds every input as owned data, so the repair can run with the lock released and without
  // reading any Python object.
  std::shared_ptr<const table_model::TableModel> model;
  std::vector<std::vector<float>> columns;
  std::optional<std::vector<std::vector<std::string>>> cat_x;
  std::vector<double> h;
  std::vector<float> y;
  std::vector<float> weight;
  // Offsets derived from the caller's exposure, not the exposure itself; the field stays empty
  // when no exposure was given.
  std::optional<std::vector<float>> offsets;
  // Only features with a nonzero sign appear here, each keyed by its position in native order.
  std::vector<monotone::MonotoneSign> constraints;
  bool reanchor = true;
};

struct MonotoneOutput {
  table_model::TableModel model;
  std::string report;
};

// The refit loss of the model's objective; a softmax model cannot be repaired.
Result<loss::Loss> repair_loss(const table_model::TableModel& model) {
  // Softmax models are rejected before any objective lookup.
  if (model.schema.objective.loss == loss::LossId::Softmax) {
    return NrError::invalid_config("monotone repair is not supported for multiclass (softmax) models");
  }
  NR_ASSIGN_OR_RETURN(const loss::Objective objective, loss::loss_choice_from_tag(model.schema.objective));
  return objective.loss();
}

// The steps run in order: bin the rows against the model's grids, choose the loss, repair the
// model, then encode the report. The first failing step returns its error, and none of the later
// steps run.
Result<MonotoneOutput> run_repair(const MonotoneInput& in) {
  NR_ASSIGN_OR_RETURN(const data::BinnedMatrix binned,
                      table_model::serve_binned_for_tables(*in.model, in.columns, in.cat_x ? &*in.cat_x : nullptr, nullptr));
  NR_ASSIGN_OR_RETURN(const loss::Loss loss, repair_loss(*in.model));
  std::optional<std::span<const float>> offsets;
  if (in.offsets) offsets = std::span<const float>(*in.offsets);
  // The result pair holds the repaired model first and its report second.
  NR_ASSIGN_OR_RETURN(auto repaired, monotone::enforce_monotone(*in.model, binned, in.y, in.weight, offsets, loss,
                                                                in.constraints, in.h, in.reanchor));
  NR_ASSIGN_OR_RETURN(std::string report, serialize::monotone_report_json(repaired.second));
  return MonotoneOutput{std::move(repaired.first), std::move(report)};
}

// A 1-D float32 argument copied; "{name} must be contiguous: {cause}" otherwise.
bool contiguous_f32(ArrayView v, const char* name, std::vector<float>& out) {
  // An empty array skips the contiguity check and goes straight to the copy.
  if (v.size() > 0 && !v.contiguous()) {
    PyErr_SetString(PyExc_ValueError, (std::string(name) + " must be contiguous: " + kNotContiguousCause).c_str());
    return false;
  }
  return array1_to_vec(std::move(v), name, out);
}

PyObject* enforce_monotone(PyObject* self, const Args<9>& a) {
  ArrayView x, h, y, weight;
  std::vector<std::int8_t> signs;
  std::optional<ArrayView> exposure;
  MonotoneInput in;
  std::optional<std::uint64_t> n_jobs;
  // The monotone signs arrive as a list of int8, one per raw feature.
  if (!get_array(a[0], Dtype::F32, 2, x) || !get_array(a[1], Dtype::F64, 1, h) || !get(a[2], signs) ||
      !get_array(a[3], Dtype::F32, 1, y) || !get_array(a[4], Dtype::F32, 1, weight) || !get_array(a[5], Dtype::F32, 1, exposure) ||
      !get(a[6], in.cat_x) || !get(a[7], in.reanchor) || !get(a[8], n_jobs)) {
    return nullptr;
  }
  if (!raw_columns_from_array(std::move(x), in.columns)) return nullptr;
  std::span<const double> h_view;
  if (!f64_slice(h, "h", h_view)) return nullptr;
  // h is copied so the released repair owns its curvatures.
  in.h.assign(h_view.begin(), h_view.end());
  if (!contiguous_f32(std::move(y), "y", in.y) || !contiguous_f32(std::move(weight), "weight", in.weight)) {
    return nullptr;
  }
  if (exposure) {
    std::vector<float> e;
    if (!contiguous_f32(std::move(*exposure), "exposure", e)) return nullptr;
    // Exposure is turned into offsets here, with the lock held; a failed conversion is raised
    // through raise_nr.
    Result<std::vector<float>> offsets = prune::offsets_from_exposure(e);
    if (!offsets.ok()) return raise_nr(std::move(offsets).error());
    in.offsets = std::move(*offsets);
  }
  // The position of each sign is the feature id. For example, signs [0, 1, -1] give constraints
  // (feature 1, increasing) and (feature 2, decreasing).
  for (std::size_t i = 0; i < signs.size(); ++i) {
    if (signs[i] == 0) continue;
    // Checked before the cast so that an index above the uint32 range cannot wrap to a smaller
    // feature id.
    if (i > std::numeric_limits<std::uint32_t>::max()) {
      PyErr_SetString(PyExc_ValueError, "too many features for monotone");
      return nullptr;
    }
    in.constraints.push_back({FeatureId{static_cast<std::uint32_t>(i)}, signs[i] > 0});
  }
  in.model = table_model_of(self).model;

  Result<MonotoneOutput> r = NrError::internal("monotone repair did not run");
  {
    GilRelease nogil;
    // The repair runs on the calling thread or on a pool of n_jobs threads built for this call.
    // There is no serve cache and no fork check.
    r = pools::run_call_pool(n_jobs, [&] { return run_repair(in); });
    in = MonotoneInput{};
  }
  if (!r.ok()) return raise_nr(std::move(r).error());
  Ref wrapped = Ref::steal(wrap_table_model(std::make_shared<const table_model::TableModel>(std::move(r->model))));
  if (!wrapped) return nullptr;
  // The report is built from its data and its explicit length.
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(r->report.data(), static_cast<Py_ssize_t>(r->report.size())));
  if (!text) return nullptr;
  return PyTuple_Pack(2, wrapped.get(), text.get());
}

}  // namespace

PyMethodDef table_model_enforce_monotone_def() { return method_def<kEnforceMonotone, enforce_monotone>(); }

}  // namespace norva::py
