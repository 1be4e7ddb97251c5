#include "python/src/serving.hpp"

#include <utility>

#include "core/data/row_mass.hpp"
#include "python/src/errors.hpp"
#include "python/src/marshal.hpp"

namespace norva::py {

bool combined_explain_weight(std::optional<ArrayView> weight, std::optional<ArrayView> exposure,
                             std::optional<std::vector<float>>& out) {
  std::optional<std::vector<float>> w, e;
  if (weight && !array1_to_vec(std::move(*weight), "weight", w.emplace())) return false;
  if (exposure && !array1_to_vec(std::move(*exposure), "exposure", e.emplace())) return false;
  Result<std::optional<std::vector<float>>> mass = data::combined_row_mass(std::move(w), std::move(e));
  if (!mass.ok()) {
    raise_nr(std::move(mass).error());
    return false;
  }
  out = std::move(*mass);
  return true;
}

bool measure_mass_py(const explain::RefMeasure& measure, std::optional<ArrayView> weight,
                     std::optional<ArrayView> exposure, std::optional<std::vector<float>>& out) {
  if (measure.tag == explain::RefMeasure::Tag::ExposureMarginals) {
    return combined_explain_weight(std::move(weight), std::move(exposure), out);
  }
  out.reset();
  return true;
}

}  // namespace norva::py
