#pragma once
// Restores purity after clipping changed some tables in place: the changed
// tables and every sub-table of theirs are re-purified together under the
// bank's own measure; what they shed moves into the intercept, sub-tables the
// bank lacked are appended, every other table is kept bit for bit.

#include <cstdint>
#include <set>

#include "core/error/error.hpp"
#include "core/explain/table_bank.hpp"

namespace norva::monotone {

/// `modified` holds table indices, non-empty. On error the bank is unchanged.
Status repurify_modified(explain::TableBank& bank, const std::set<std::uint64_t>& modified);

}  // namespace norva::monotone
