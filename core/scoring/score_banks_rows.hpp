#pragma once
// Several banks cut on the same merged grids, scored on chosen rows of one
// binned matrix: out[p × n_banks + b] = bank b's score of row rows[p].
//
// Rows are mapped to merged cells once per block and every bank reads the
// same cells; each bank's terms are packed once per call. Every output value
// is f0 + tables + factored effects added in bank order, so the result does
// not depend on the block size or the number of threads.

#include <cstdint>
#include <span>

#include "core/cat/types.hpp"
#include "core/data/binned.hpp"
#include "core/error/error.hpp"
#include "core/explain/table_bank.hpp"

namespace norva::scoring {

/// Writes every entry of out (rows × banks, row-major) on success; on error
/// the contents of out are unspecified.
Status score_banks_rows(std::span<const explain::TableBank* const> banks, std::span<const cat::CatEncoder> encoders,
                        const data::BinnedMatrix& matrix, std::span<const std::uint32_t> rows, std::span<double> out);

}  // namespace norva::scoring
