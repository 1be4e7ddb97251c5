/*
 * Adds one purified bank into another in place. The target's weights are rebuilt from its own
 * supports before anything changes. Then f0 is summed, and each addend table is either appended or
 * added cell by cell into the target table with the same support. Only tables that received cells
 * have their variance recomputed.
 */
#include "core/explain/bank_assign.hpp"

#include <fmt/format.h>

#include <set>

#include "core/explain/table_variance.hpp"
#include "core/explain/weights_from_support.hpp"

namespace norva::explain {
namespace {

// Adds `delta` (row-major over a's shape) into a cell by cell; a sparse a
// gains entries only where the sum is non-zero.
Status add_cells(Tensor& a, std::span<const double> delta) {
  const std::uint64_t cells = a.len();
  if (delta.size() < cells) return NrError::internal("add_bank_assign delta flat index escaped values");
  // The flat loop is used only when the dense buffer holds exactly one value per cell; otherwise
  // each cell goes through add by coordinates.
  if (Tensor::Dense* dense = a.dense_mut(); dense != nullptr && dense->size() == cells) {
    for (std::uint64_t i = 0; i < cells; ++i) (*dense)[i] += delta[i];
    return {};
  }
  const std::vector<std::size_t> shape = a.shape();
  std::vector<std::size_t> coords(shape.size(), 0);
  for (std::uint64_t i = 0; i < cells; ++i) {
    NR_TRY(a.add(coords, delta[i]));
    // The coordinates advance like an odometer with the last axis fastest, matching delta's
    // row-major order: shape {2,3} visits (0,0), (0,1), (0,2), (1,0).
    for (std::size_t k = shape.size(); k-- > 0;) {
      if (++coords[k] < shape[k]) break;
      coords[k] = 0;
    }
  }
  return {};
}

}  // namespace

Status add_bank_assign(TableBank& target, const TableBank& addend) {
  // Built first, so an error from the weights leaves the target untouched.
  NR_ASSIGN_OR_RETURN(const WeightCache weights, build_weights_from_support_with(target, target.w, std::nullopt));
  target.f0 += addend.f0;
  std::set<FeatureSet> touched;
  for (const EffectTable& t : addend.tables) {
    EffectTable* found = nullptr;
    for (EffectTable& a : target.tables) {
      if (a.u == t.u) {
        found = &a;
        break;
      }
    }
    if (found == nullptr) {
      // Appended tables are not marked touched and keep the addend's variance unchanged.
      target.tables.push_back(t);
      continue;
    }
    if (found->values.len() != t.values.len()) {
      return NrError::internal(fmt::format("add_bank_assign shape mismatch for {}: {} vs {}", t.u,
                                           found->values.len(), t.values.len()));
    }
    NR_ASSIGN_OR_RETURN(const CellValues delta, t.values.try_values());
    NR_TRY(add_cells(found->values, delta.span()));
    touched.insert(t.u);
  }
  for (EffectTable& a : target.tables) {
    if (touched.count(a.u) == 0) continue;
    // Variance is recomputed only after all additions, under the weights taken from the target
    // before this call.
    NR_ASSIGN_OR_RETURN(a.variance, table_variance(a.u, a.values, weights));
  }
  return {};
}

}  // namespace norva::explain
