/*
 * Copies per-row values at a fold's row list, in list order. One template serves floats, strings,
 * flags and bag group ids. It reserves the full output first, checks each row against the source
 * length, and stops at the first row out of range. Only the error differs between wrappers: an
 * out-of-range fold row is an internal error, while a short bag group list is the caller's shape
 * mismatch.
 */
#include "core/fit/fold_gather.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "core/util/checked.hpp"

namespace norva::fit {
namespace {

// The entries of `values` (a span or a vector<bool>) at `rows`, in list
// order; `escape(row, len)` is the error of the first row past the end.
template <class Values, class Escape>
auto gather_rows(const Values& values, std::span<const std::uint32_t> rows, Escape escape)
    -> Result<std::vector<std::remove_cvref_t<decltype(values[0])>>> {
  // decltype here is unevaluated, so an empty source is fine; for a const vector<bool>, values[0]
  // yields bool, which makes the result a plain vector<bool>.
  std::vector<std::remove_cvref_t<decltype(values[0])>> out;
  NR_TRY(util::try_reserve(out, rows.size(), "fold gather"));
  for (const std::uint32_t r : rows) {
    // Example: with rows {0, 5} and 3 values, row 5 returns escape(5, 3), and the partly filled
    // output is discarded.
    if (r >= values.size()) return escape(r, values.size());
    out.push_back(values[r]);
  }
  return out;
}

NrError fold_row_escaped(std::uint32_t row, std::size_t len) {
  return NrError::internal(fmt::format("fold gather row {} out of range (len {})", row, len));
}

}  // namespace

Result<std::vector<float>> gather_f32(std::span<const float> values, std::span<const std::uint32_t> rows) {
  return gather_rows(values, rows, fold_row_escaped);
}

Result<std::vector<std::string>> gather_str(std::span<const std::string> values, std::span<const std::uint32_t> rows) {
  return gather_rows(values, rows, fold_row_escaped);
}

Result<std::vector<bool>> gather_bool(const std::vector<bool>& values, std::span<const std::uint32_t> rows) {
  return gather_rows(values, rows, fold_row_escaped);
}

Result<std::vector<std::uint32_t>> gather_groups(std::span<const std::uint32_t> groups,
                                                 std::span<const std::uint32_t> rows) {
  // The group list comes from the caller rather than from the fold split, so a short list is
  // reported as a shape mismatch, not as an internal error.
  return gather_rows(groups, rows, [](std::uint32_t row, std::size_t len) {
    return NrError::shape_mismatch(fmt::format("bag_groups len {} has no row {}", len, row));
  });
}

}  // namespace norva::fit
