#pragma once
// Leakage-free training encodings: each training row is encoded from rows
// other than itself, with a prior (and an Auto strength) that also excludes
// it. Ordered: rows visited in seeded pseudo-random orders, each encoded from
// the rows before it, averaged over the orders. KFold: rows dealt into k
// seeded folds, each encoded from the other folds. LeaveOneOut: each row
// encoded from every other row.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/cat/levels.hpp"
#include "core/cat/types.hpp"
#include "core/error/error.hpp"

namespace norva::cat {

/// Ordered target statistics averaged over `n_perms` row orders.
Result<std::vector<float>> ordered_training_encodings(std::span<const std::string_view> pooled,
                                                      std::span<const CatRowTerm> terms, Smooth smooth,
                                                      std::uint64_t seed, std::uint32_t n_perms);

/// Each row encoded from the rows of the other k - 1 folds.
Result<std::vector<float>> kfold_training_encodings(std::span<const std::uint32_t> level_ids, std::size_t n_levels,
                                                    std::span<const CatRowTerm> terms, Smooth smooth,
                                                    std::uint64_t seed, std::uint32_t k);

/// Each row encoded from every other row; one value per pooled label.
Result<std::vector<float>> loo_training_encodings(std::span<const std::string_view> pooled,
                                                  std::span<const CatRowTerm> terms, Smooth smooth);

namespace detail {

/// The ordered scheme over interned level ids.
Result<std::vector<float>> ordered_training_encodings_ids(std::span<const std::uint32_t> level_ids,
                                                          std::size_t n_levels, std::span<const CatRowTerm> terms,
                                                          Smooth smooth, std::uint64_t seed, std::uint32_t n_perms);

/// The leave-one-out scheme over interned level ids.
Result<std::vector<float>> loo_training_encodings_ids(std::span<const std::uint32_t> level_ids, std::size_t n_levels,
                                                      std::span<const CatRowTerm> terms, Smooth smooth);

}  // namespace detail
}  // namespace norva::cat
