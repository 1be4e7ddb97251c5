#pragma once
// The numeric core of K-class softmax boosting: class ids from float labels,
// the log-prior starting scores, the row-wise softmax, one class's gradients
// and hessians, and the weighted mean multinomial negative log-likelihood.
//
// Layouts: raw scores are K class columns of n rows each (class-major);
// probabilities are n × K row-major (entry i × K + k is row i, class k).
//
// The row passes run over fixed 8192-row chunks in parallel; every row is
// computed on its own and the deviance terms are summed afterwards in list
// order on one thread, so no result depends on the number of threads. The
// probability, gradient and scratch buffers are the caller's and are resized
// in place, so a fit allocates them once.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/loss/types.hpp"

namespace norva::engine::boost {

/// Class labels name the classes in label-keyed exports, so no two may be
/// equal: invalid input "class_labels[{}] repeats class_labels[{}] (\"{}\");
/// class labels must be distinct" at the first repeat.
Status distinct_class_labels(std::span<const std::string> labels);

/// One class id per label: each label must be a non-negative integer below
/// n_classes (-0 counts as 0; labels beyond the u32 range saturate).
Result<std::vector<std::uint32_t>> multiclass_labels(std::span<const float> y, std::size_t n_classes);

/// ln(max(class weight / total weight, 1e-12)) per class, in f64 and not
/// centred; the total must be positive.
Result<std::vector<double>> multiclass_init(std::span<const std::uint32_t> class_ids, std::span<const float> weights,
                                            std::size_t n_classes);

/// probs (resized to n × K) = the softmax of every row's K raw scores, in
/// f32, shifted by the row's largest score and clamped to [-30, 30]; a row
/// whose exponential sum is not finite and positive gets 1/K everywhere.
Status multiclass_softmax(std::span<const std::vector<float>> raw, std::size_t n_classes, std::size_t n_rows,
                          std::vector<float>& probs);

/// Class k's g = (p - [id == k]) × w and h = max((1 - p) × (w × p), 1e-16)
/// for every row, in f32; out.g and out.h are resized to the row count.
Status fill_grad_hess_from_probs(std::span<const float> probs, std::span<const std::uint32_t> class_ids,
                                 std::span<const float> weights, std::size_t k, std::size_t n_classes,
                                 loss::GradHess& out);

/// The weighted mean negative log-likelihood of the listed rows (repeats
/// allowed); `scratch` receives one term per listed row.
Result<double> multiclass_deviance_for_rows_with_scratch(std::span<const std::vector<float>> raw,
                                                         std::span<const std::uint32_t> class_ids,
                                                         std::span<const float> weights,
                                                         std::span<const std::uint32_t> rows,
                                                         std::vector<double>& scratch);

/// multiclass_deviance_for_rows_with_scratch with a scratch of its own.
Result<double> multiclass_deviance_for_rows(std::span<const std::vector<float>> raw,
                                            std::span<const std::uint32_t> class_ids, std::span<const float> weights,
                                            std::span<const std::uint32_t> rows);

}  // namespace norva::engine::boost
