/*
 * Implements the shared banding primitives. These are the internal index error, the
 * overflow-checked product of band counts, and reading an interaction at one merged cell per axis.
 * The read goes through a dense table's own band maps, or sums over factored boxes. Rows are
 * turned into flat band indices either one row at a time through Banded or for all rows at once,
 * axis by axis. Both forms use the same row-major order with the last axis fastest.
 */
#include "core/banding/banded.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/util/checked.hpp"

namespace norva::banding {

NrError index_error(std::string_view word) {
  return NrError::internal(fmt::format("banding: {} index out of range", word));
}

Result<std::uint64_t> band_cells(std::span<const std::uint64_t> counts, std::string_view word) {
  std::uint64_t n = 1;
  for (const std::uint64_t c : counts) {
    // __builtin_mul_overflow reports a product that does not fit 64 bits, which becomes an index
    // error; an empty count list gives 1.
    if (__builtin_mul_overflow(n, c, &n)) return index_error(word);
  }
  return n;
}

namespace {

Result<double> dense_at(const explain::EffectTable& t, std::span<const std::uint64_t> coords) {
  const std::size_t n = std::min(coords.size(), t.axes.size());
  std::vector<std::size_t> mapped(n);
  for (std::size_t k = 0; k < n; ++k) {
    // Coordinates are narrowed to 32 bits. Where the axis has a band map, the merged cell is
    // replaced by its band; otherwise it is the tensor index directly.
    std::uint32_t m = static_cast<std::uint32_t>(coords[k]);
    if (const auto& band_of = t.axes[k].band_of) {
      if (m >= band_of->size()) return index_error("existing band map");
      m = (*band_of)[m];
    }
    mapped[k] = m;
  }
  // A rank that differs, a coordinate past its extent or an absent sparse
  // cell all read as 0.0, as the tensor itself reads them.
  if (mapped.size() != t.values.rank()) return 0.0;
  return t.values.at(mapped).value_or(0.0);
}

Result<double> factored_at(const Inter::Boxes& boxes, std::span<const std::uint64_t> coords) {
  double sum = 0.0;
  for (const explain::FactoredBox* box : boxes) {
    std::size_t corner = 0;
    const std::size_t n = std::min(box->low.size(), coords.size());
    for (std::size_t j = 0; j < n; ++j) {
      if (coords[j] >= box->low[j].size()) return index_error("box mask");
      // Each axis whose cell lies in the box's low mask sets bit j of the corner, so low on axis 0
      // only gives corner 1, which selects p[1].
      if (box->low[j][coords[j]]) corner |= std::size_t{1} << j;
    }
    if (corner >= box->p.size()) return index_error("box corner");
    sum += box->p[corner];
  }
  // The value is the sum of one corner per box; no boxes give 0.
  return sum;
}

}  // namespace

Result<double> Inter::at(std::span<const std::uint64_t> coords) const {
  if (const auto* table = std::get_if<const explain::EffectTable*>(&source)) return dense_at(**table, coords);
  // The variant holds either a table pointer or Boxes, so anything other than a table is read as
  // boxes.
  return factored_at(std::get<Boxes>(source), coords);
}

Result<std::uint64_t> Banded::flat_of_cells(std::span<const std::vector<std::uint32_t>> cells,
                                            std::size_t row) const {
  std::uint64_t flat = 0;
  const std::size_t n = std::min({axes.size(), maps.size(), counts.size()});
  for (std::size_t i = 0; i < n; ++i) {
    if (axes[i] >= cells.size() || row >= cells[axes[i]].size()) return index_error("row cell");
    const std::uint32_t m = cells[axes[i]][row];
    if (m >= maps[i].size()) return index_error("band map");
    // Horner step of the row-major index: counts {3,4} with bands (2,1) give 2 × 4 + 1 = 9.
    flat = flat * counts[i] + maps[i][m];
  }
  return flat;
}

Result<std::vector<std::uint64_t>> flat_band_index(std::span<const std::uint64_t> axes,
                                                   std::span<const std::vector<std::uint32_t>> maps,
                                                   std::span<const std::uint64_t> counts,
                                                   std::span<const std::vector<std::uint32_t>> cells,
                                                   std::size_t n_rows) {
  NR_ASSIGN_OR_RETURN(std::vector<std::uint64_t> flat, util::try_alloc<std::uint64_t>(n_rows, "band index"));
  const std::size_t n = std::min({axes.size(), maps.size(), counts.size()});
  for (std::size_t i = 0; i < n; ++i) {
    if (axes[i] >= cells.size() || cells[axes[i]].size() < n_rows) return index_error("row cell");
    const std::vector<std::uint32_t>& column = cells[axes[i]];
    const std::vector<std::uint32_t>& map = maps[i];
    for (std::size_t row = 0; row < n_rows; ++row) {
      if (column[row] >= map.size()) return index_error("band label");
      // Starting from the zeroed allocation, each axis pass multiplies by its count and adds the
      // band. This yields the same index as flat_of_cells while sweeping one column at a time.
      flat[row] = flat[row] * counts[i] + map[column[row]];
    }
  }
  return flat;
}

}  // namespace norva::banding
