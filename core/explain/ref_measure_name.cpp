/*
 * Maps an optional measure name to a RefMeasure after lowercasing it and reading '-' as '_', so
 * "Product-Marginals" and "product" pick the same variant; an absent name gives product marginals.
 */
#include "core/explain/ref_measure_name.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "core/util/text.hpp"

namespace norva::explain {

Result<RefMeasure> parse_ref_measure(std::optional<std::string_view> name, float laplace, float floor) {
  if (!name) return RefMeasure::product_marginals(laplace);
  std::string key = util::ascii_lower(*name);
  std::replace(key.begin(), key.end(), '-', '_');
  if (util::one_of(key, {"product", "product_marginals"})) return RefMeasure::product_marginals(laplace);
  if (key == "uniform") return RefMeasure::uniform();
  if (key == "joint") return RefMeasure::joint();
  if (util::one_of(key, {"exposure", "exposure_marginals"})) return RefMeasure::exposure_marginals(floor);
  // The message quotes the normalised key, not the caller's spelling.
  return NrError::invalid_config(fmt::format("unknown reference measure `{}`", key));
}

}  // namespace norva::explain
