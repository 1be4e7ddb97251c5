/*
 * Turns the bound arguments that the pruning methods share into owned core inputs. Row arrays are
 * layout-checked and copied, an optional exposure becomes per-row offsets, raw-id keep lists
 * become feature sets, and the model's stored objective becomes a loss. Each converter signals
 * failure as false with a Python error already set, or as a Result error for the loss, so callers
 * chain them with && and stop at the first failure.
 */
#include "python/src/model_prune_args.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/loss/objective.hpp"
#include "core/prune/row_mass.hpp"
#include "python/src/errors.hpp"
#include "python/src/marshal.hpp"

namespace norva::py {

// An empty array passes whatever its strides, so zero rows gives an empty vector; the element copy
// and dtype handling are left to array1_to_vec.
bool fit_vector(ArrayView v, std::string_view name, std::vector<float>& out) {
  if (v.size() > 0 && !v.contiguous()) {
    PyErr_SetString(PyExc_ValueError, fmt::format("{} must be contiguous: {}", name, kNotContiguousCause).c_str());
    return false;
  }
  return array1_to_vec(std::move(v), name, out);
}

bool fit_vector(ArrayView v, std::string_view name, std::vector<std::uint32_t>& out) {
  if (v.size() > 0 && !v.contiguous()) {
    PyErr_SetString(PyExc_ValueError, fmt::format("{} must be contiguous: {}", name, kNotContiguousCause).c_str());
    return false;
  }
  return array1_to_vec_u32(std::move(v), name, out);
}

bool exposure_offsets(std::optional<ArrayView> exposure, std::optional<std::vector<float>>& out) {
  // out is cleared first, so on any return it holds offsets only when exposure was given and every
  // step succeeded.
  out.reset();
  if (!exposure) return true;
  std::vector<float> e;
  if (!fit_vector(std::move(*exposure), "exposure", e)) return false;
  Result<std::vector<float>> offsets = prune::offsets_from_exposure(e);
  if (!offsets.ok()) {
    raise_nr(std::move(offsets).error());
    return false;
  }
  out = std::move(*offsets);
  return true;
}

std::vector<explain::FeatureSet> keep_sets(const std::vector<std::vector<std::uint32_t>>& keep) {
  std::vector<explain::FeatureSet> out;
  out.reserve(keep.size());
  for (const std::vector<std::uint32_t>& ids : keep) out.push_back(explain::feature_set_from_raw_ids(ids));
  return out;
}

Result<loss::Loss> pruning_loss(const engine::Model& model) {
  NR_ASSIGN_OR_RETURN(const loss::Objective objective, loss::loss_choice_from_tag(model.schema.objective));
  return objective.loss();
}

}  // namespace norva::py
