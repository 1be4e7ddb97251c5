#pragma once
// Row gathers of the fold drivers: the per-row inputs of one fold (targets,
// weights, labels, flags, bag groups) taken at the fold's row list.
//
// Unlike `engine::boost::gather_into`, whose escape message is fixed, these
// name the first escaping row and the source length in their errors. Each
// result is reserved up front; a failed reservation is the internal error
// "fold gather allocation failed".

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error/error.hpp"

namespace norva::fit {

/// The entries at `rows`, in list order; internal error
/// "fold gather row {} out of range (len {})" at the first row past the end.
Result<std::vector<float>> gather_f32(std::span<const float> values, std::span<const std::uint32_t> rows);
Result<std::vector<std::string>> gather_str(std::span<const std::string> values, std::span<const std::uint32_t> rows);
Result<std::vector<bool>> gather_bool(const std::vector<bool>& values, std::span<const std::uint32_t> rows);

/// Bag group ids at `rows`; shape mismatch "bag_groups len {} has no row {}".
Result<std::vector<std::uint32_t>> gather_groups(std::span<const std::uint32_t> groups,
                                                 std::span<const std::uint32_t> rows);

}  // namespace norva::fit
