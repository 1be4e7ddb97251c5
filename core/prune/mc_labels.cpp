/*
 * Checks class ids and per-row class weights before multiclass pruning, returning the first
 * offending row as an invalid-input error.
 */
#include "core/prune/mc_labels.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/util/num_text.hpp"

namespace norva::prune {

Status check_class_labels(std::span<const std::uint32_t> labels, std::size_t n_classes) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] >= n_classes) {
      return NrError::invalid_input(
          fmt::format("labels[{}] = {} is not below the class count {}", i, labels[i], n_classes));
    }
  }
  return {};
}

Status check_class_weights(std::span<const float> weights, std::string_view context,
                           std::optional<std::span<const std::size_t>> rows) {
  auto check = [&](std::size_t i) -> Status {
    // A listed row past the weights is an internal error rather than invalid input; listed rows
    // are expected to be range-checked already.
    if (i >= weights.size()) return NrError::internal("class weight check row escaped");
    const float w = weights[i];
    // The negated form also rejects NaN, since every comparison with NaN is false; -0.0 passes.
    if (!(std::isfinite(w) && w >= 0.0f)) {
      return NrError::invalid_input(
          fmt::format("{}: weight[{}] must be finite and >= 0, got {}", context, i, util::num(w)));
    }
    return {};
  };
  if (rows) {
    for (const std::size_t r : *rows) NR_TRY(check(r));
  } else {
    for (std::size_t i = 0; i < weights.size(); ++i) NR_TRY(check(i));
  }
  return {};
}

}  // namespace norva::prune
