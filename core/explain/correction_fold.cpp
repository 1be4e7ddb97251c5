/*
 * Adds each model correction table into the raw table of its support, so the correction reaches
 * purification as ordinary raw effects. For each table the merged extents of the support must
 * match the table's shape. A dense zero table is created when the bank lacks that support, and
 * then every cell value is added in row-major order. Tables that share a support accumulate,
 * because cells are added and never assigned.
 */
#include "core/explain/correction_fold.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "core/explain/allocation_plan.hpp"
#include "core/explain/support_steps.hpp"

namespace norva::explain {

Status fold_correction_bank_into_raw(std::span<const AxisProvenance> provenance, const MergedGrids& merged,
                                     std::span<const engine::CorrectionTable> tables, RawBank& raw) {
  for (const engine::CorrectionTable& ct : tables) {
    NR_ASSIGN_OR_RETURN(const FeatureSet u, correction_support(provenance, ct, true));
    NR_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> extents, support_extents(merged.axes, u.ids()));
    // The table's shape must equal the merged extents of its support axis by axis, or the flat
    // walk below would misplace cells.
    const bool shape_ok = ct.shape.size() == extents.size() &&
                          std::equal(ct.shape.begin(), ct.shape.end(), extents.begin(),
                                     [](std::uint32_t a, std::uint64_t b) { return a == b; });
    if (!shape_ok) {
      return NrError::internal(fmt::format("correction shape {} != merged extents {} for {}", ct.shape, extents, u));
    }
    if (raw.tables.find(u) == raw.tables.end()) {
      NR_ASSIGN_OR_RETURN(std::vector<AxisId> axes, support_axes(merged, u.ids()));
      NR_ASSIGN_OR_RETURN(const std::vector<std::size_t> shape, support_shape(merged.axes, u.ids()));
      NR_ASSIGN_OR_RETURN(Tensor zeros, Tensor::try_zeros(shape));
      raw.tables.emplace(u, RawTable{u, std::move(axes), std::move(zeros)});
    }
    // Looked up again so that the branch that creates the table and the branch that finds an
    // existing one both end with the same reference.
    const auto it = raw.tables.find(u);
    if (it == raw.tables.end()) return NrError::internal("correction raw table vanished after insert");
    Tensor& values = it->second.values;

    // Row-major walk of the merged extents with a flat index into the values;
    // values past the last cell are ignored.
    std::vector<std::size_t> coords(extents.size(), 0);
    for (std::size_t j = 0;; ++j) {
      // A values array shorter than the cell count is an internal error, and the cells added
      // before it stay in the bank.
      if (j >= ct.values.size()) return NrError::internal("correction flat index escaped values during fold");
      NR_TRY(values.add(coords, ct.values[j]));
      std::size_t k = coords.size();
      while (k-- > 0) {
        if (++coords[k] < extents[k]) break;
        coords[k] = 0;
      }
      // Every coordinate rolled over, so k passed below zero. For example, extents {2, 2} end
      // after (1, 1). An empty support adds values[0] once at the empty coordinate and stops here.
      if (k == static_cast<std::size_t>(-1)) break;  // wrapped past the last cell
    }
  }
  return {};
}

Status fold_correction_into_raw(const engine::Model& model, const MergedGrids& merged, RawBank& raw) {
  if (!model.correction) return {};
  // Uses the model's own provenance to map each table's axes to raw features.
  return fold_correction_bank_into_raw(model.provenance, merged, model.correction->tables, raw);
}

}  // namespace norva::explain
