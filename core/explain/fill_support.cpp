/*
 * Builds each table's support tensor by mapping every row to a flat cell index of the table's
 * support shape and adding the row's mass there (1 without a mass). fill_support validates the
 * mass and computes every row's merged cell once per raw feature, then runs fill_one per table in
 * parallel. fill_one takes flat indices from row_flats and fills a fresh dense tensor, or, for
 * sparse values, groups rows by cell and keeps only nonzero sums.
 */
#include "core/explain/fill_support.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include "core/explain/mass_check.hpp"
#include "core/explain/tensor.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::explain {
namespace {

// Flat cell of every row, or the first out-of-range coordinate.
Result<std::vector<std::uint64_t>> row_flats(const EffectTable& t, std::span<const std::vector<std::uint32_t>> cells,
                                             std::size_t n_rows) {
  const std::span<const std::uint32_t> ext = t.support.extents();
  // Strides are row-major: the last axis has stride 1 and each earlier stride is the product of
  // the later extents, so extents {3,4,5} give strides {20,5,1}. A product past u64 is an error.
  std::vector<std::uint64_t> strides(ext.size(), 1);
  for (std::size_t i = ext.size(); i-- > 1;) {
    NR_ASSIGN_OR_RETURN(strides[i - 1], util::checked_mul<std::uint64_t>(strides[i], ext[i],
                                                                         "support tensor size overflowed"));
  }
  const auto ids = t.u.ids();
  std::vector<const std::uint32_t*> cols;
  for (const FeatureId f : ids) {
    // Each of the table's feature ids indexes the per-raw-feature cell columns, so that column
    // must exist and cover every row.
    if (f.value >= cells.size() || cells[f.value].size() < n_rows) {
      return NrError::internal("support row-cells missing raw feature");
    }
    cols.push_back(cells[f.value].data());
  }
  if (cols.size() != ext.size()) return NrError::internal("support coord position escaped");
  NR_ASSIGN_OR_RETURN(std::vector<std::uint64_t> flats, util::try_alloc<std::uint64_t>(n_rows, "support rows"));
  const std::uint64_t len = t.support.len();
  for (std::size_t r = 0; r < n_rows; ++r) {
    std::uint64_t flat = 0;
    for (std::size_t a = 0; a < cols.size(); ++a) {
      const std::uint32_t c = cols[a][r];
      // Each coordinate is checked against its own extent before it contributes to the flat index.
      if (c >= ext[a]) return NrError::shape_mismatch("tensor add coord out of range");
      flat += static_cast<std::uint64_t>(c) * strides[a];
    }
    if (flat >= len) return NrError::shape_mismatch("tensor add coord out of range");
    flats[r] = flat;
  }
  return flats;
}

Status fill_one(EffectTable& t, std::span<const std::vector<std::uint32_t>> cells, std::size_t n_rows,
                std::optional<std::span<const float>> mass) {
  const std::vector<std::size_t> shape = t.support.shape();
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> flats, row_flats(t, cells, n_rows));
  auto row_mass = [&](std::size_t r) -> Result<double> {
    if (!mass) return 1.0;
    if (r >= mass->size()) return NrError::internal("support mass row escaped column");
    return static_cast<double>((*mass)[r]);
  };
  // With dense values, a zeroed tensor of the full shape is filled in row order, so a cell reached
  // by several rows sums them in row order.
  if (!t.values.is_sparse()) {
    NR_ASSIGN_OR_RETURN(Tensor support, Tensor::try_zeros(shape));
    std::vector<double>& v = *support.dense_mut();
    for (std::size_t r = 0; r < n_rows; ++r) {
      NR_ASSIGN_OR_RETURN(const double m, row_mass(r));
      v[flats[r]] += m;
    }
    t.support = std::move(support);
    return {};
  }
  // Rows grouped by cell, keeping row order inside a cell, so every cell's
  // sum is formed in the same order as the dense pass.
  NR_ASSIGN_OR_RETURN(std::vector<std::uint32_t> order, util::try_alloc<std::uint32_t>(n_rows, "support row order"));
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return flats[a] < flats[b]; });
  Tensor::Sparse entries;
  for (std::size_t i = 0; i < order.size();) {
    const std::uint64_t flat = flats[order[i]];
    double sum = 0.0;
    for (; i < order.size() && flats[order[i]] == flat; ++i) {
      NR_ASSIGN_OR_RETURN(const double m, row_mass(order[i]));
      sum += m;
    }
    // Masses are validated non-negative, so a zero sum means every row in the cell had mass 0.
    // Such cells are left out of the sparse entries.
    if (sum != 0.0) {
      NR_TRY(util::try_grow("sparse support", [&] { entries.push_back({flat, sum}); }));
    }
  }
  // The zeroed sparse tensor is used only for its extents. The support is rebuilt from those
  // extents and the collected entries, whose flats ascend because the rows were sorted by flat.
  NR_ASSIGN_OR_RETURN(Tensor support, Tensor::try_sparse_zeros(shape));
  t.support = Tensor::from_parts(std::vector<std::uint32_t>(support.extents().begin(), support.extents().end()),
                                 std::move(entries));
  return {};
}

}  // namespace

Status fill_support(std::span<EffectTable> tables, std::span<const MergedAxis> merged, const data::BinnedMatrix& rows,
                    std::optional<std::span<const float>> mass) {
  NR_TRY(validate_mass("support", mass, rows.n_rows));
  std::vector<std::vector<std::uint32_t>> cells;
  cells.reserve(merged.size());
  for (std::size_t r = 0; r < merged.size(); ++r) {
    // Raw feature ids are positions in merged, so each position must fit u32.
    if (r > std::numeric_limits<std::uint32_t>::max()) {
      return NrError::internal("raw feature id exceeded u32 building support maps");
    }
    NR_ASSIGN_OR_RETURN(std::vector<std::uint32_t> c, merged[r].cell_for_every_row(rows));
    cells.push_back(std::move(c));
  }
  // Each task writes only tables[i] and reads the shared cell columns.
  return util::parallel_map(tables.size(), [&](std::size_t i) { return fill_one(tables[i], cells, rows.n_rows, mass); });
}

}  // namespace norva::explain
