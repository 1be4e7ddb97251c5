#pragma once
// Class ids and weights handed to K-class pruning. The softmax deviance and
// the intercept shifts index the class scores by label, so a label that is
// not a class is refused at the door, naming its row; so is a weight that
// would make the shifts' totals NaN or negative.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/error/error.hpp"

namespace norva::prune {

/// Invalid input "labels[{}] = {} is not below the class count {}" at the
/// first row whose label is K or more.
Status check_class_labels(std::span<const std::uint32_t> labels, std::size_t n_classes);

/// Invalid input "{context}: weight[{}] must be finite and >= 0, got {}" at
/// the first row whose weight is NaN, infinite or negative: of every row, or
/// of the listed rows in list order (each must be below the weights' count;
/// the caller's range check comes first).
Status check_class_weights(std::span<const float> weights, std::string_view context,
                           std::optional<std::span<const std::size_t>> rows = std::nullopt);

}  // namespace norva::prune
