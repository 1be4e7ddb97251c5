/*
 * Walks the bank's tables in order and copies out each one that is dense, of order 1 or 2, with
 * dense support and a cell count within max_cells. Each copy keeps the table's bank position,
 * shape, raw feature ids, per-axis categorical flags, and row-major values and support.
 */
#include "core/banding/graduation_inputs.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace norva::banding {

Result<std::vector<GraduationTable>> graduation_table_inputs(const table_model::TableModel& model,
                                                             std::uint64_t max_cells) {
  std::vector<GraduationTable> out;
  const std::vector<explain::EffectTable>& tables = model.bank.tables;
  for (std::size_t index = 0; index < tables.size(); ++index) {
    const explain::EffectTable& t = tables[index];
    const std::vector<std::uint64_t> shape(t.values.extents().begin(), t.values.extents().end());
    std::uint64_t cells = 1;
    bool fits = true;
    // Cell count with overflow detection: an overflow marks the table as unfit instead of
    // wrapping. Example: extents {10, 20} give 200 cells.
    for (const std::uint64_t e : shape) fits = fits && !__builtin_mul_overflow(cells, e, &cells);
    const bool selected = t.values.is_dense() && t.support.is_dense() && (shape.size() == 1 || shape.size() == 2) &&
                          fits && cells <= max_cells;
    if (!selected) continue;
    // A selected table whose support shape differs from its values is an error, not a silent skip.
    if (!std::ranges::equal(t.support.extents(), t.values.extents())) {
      return NrError::shape_mismatch(fmt::format("graduation table {} support shape differs from values", index));
    }

    GraduationTable g;
    g.index = index;
    g.shape = shape;
    for (const explain::AxisId& axis : t.axes) {
      // Each axis is matched to provenance by raw id, and any kind other than Numeric is flagged
      // categorical.
      const auto it = std::find_if(model.provenance.begin(), model.provenance.end(),
                                   [&](const AxisProvenance& p) { return p.raw.value == axis.raw; });
      if (it == model.provenance.end()) {
        return NrError::internal(fmt::format("graduation table {} axis raw {} has no provenance", index, axis.raw));
      }
      g.is_categorical.push_back(it->kind.tag != AxisKind::Tag::Numeric);
    }
    for (const FeatureId id : t.u.ids()) g.raw_ids.push_back(id.value);
    const explain::CellValues values = t.values.values();
    const explain::CellValues support = t.support.values();
    g.values.assign(values.begin(), values.end());
    g.support.assign(support.begin(), support.end());
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace norva::banding
