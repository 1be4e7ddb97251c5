#pragma once
// Class ids handed to K-class pruning. The softmax deviance and the intercept
// shifts index the class scores by label, so a label that is not a class is
// refused at the door, naming its row.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error/error.hpp"

namespace norva::prune {

/// Invalid input "labels[{}] = {} is not below the class count {}" at the
/// first row whose label is K or more.
Status check_class_labels(std::span<const std::uint32_t> labels, std::size_t n_classes);

}  // namespace norva::prune
