#include "core/prune/mc_labels.hpp"

#include <fmt/format.h>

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

}  // namespace norva::prune
