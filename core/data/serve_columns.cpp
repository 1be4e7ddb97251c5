/*
 * Counts the distinct raw features a model serves from x and from its categorical columns, using
 * the axis provenance. It then checks one call's input shapes against those counts and returns the
 * first mismatch: the x column count, then the categorical column count, then each categorical
 * column's length.
 */
#include "core/data/serve_columns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace norva::data::bin {

ServeColumnCounts serve_column_counts(std::span<const AxisProvenance> provenance) {
  std::vector<FeatureId> numeric, categorical;
  for (const AxisProvenance& p : provenance) {
    // Missing axes go into neither list, so they add nothing to either count.
    if (p.kind.tag == AxisKind::Tag::Numeric) numeric.push_back(p.raw);
    if (p.kind.tag == AxisKind::Tag::CategoricalTS) categorical.push_back(p.raw);
  }
  // A raw feature with several channels counts once.
  auto distinct = [](std::vector<FeatureId>& ids) {
    std::sort(ids.begin(), ids.end());
    return static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
  };
  return {distinct(numeric), distinct(categorical)};
}

Status check_serve_columns(const ServeColumnCounts& counts, const ServeColumnsIn& in, std::string_view model) {
  if (in.x_columns != counts.numeric) {
    return NrError::shape_mismatch(
        fmt::format("x has {} columns, {} has {} numeric features", in.x_columns, model, counts.numeric));
  }
  // Only a surplus of categorical columns is refused here; fewer columns than categorical features
  // passes this check.
  if (in.categorical_rows.size() > counts.categorical) {
    return NrError::shape_mismatch(fmt::format("{} has {} columns, {} has {} categorical features", in.arg,
                                               in.categorical_rows.size(), model, counts.categorical));
  }
  // Columns are checked in index order, so the message names the lowest column whose length
  // differs from n_rows.
  for (std::size_t k = 0; k < in.categorical_rows.size(); ++k) {
    if (in.categorical_rows[k] != in.n_rows) {
      return NrError::shape_mismatch(
          fmt::format("{} column {} len {} != n_rows {}", in.arg, k, in.categorical_rows[k], in.n_rows));
    }
  }
  return {};
}

}  // namespace norva::data::bin
