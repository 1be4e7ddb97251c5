#include "core/data/bin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/data/bin_lookup.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::data::bin {
namespace {

// With more than 254 borders the top bins would not fit in a byte.
constexpr std::size_t kMaxSafeBorders = 254;

NrError bin_overflow() { return NrError::internal("bin index exceeded u8 (borders.len() > 253?)"); }

}  // namespace

// `base` narrows to the last border below v.
std::size_t borders_below(const float* borders, std::size_t n, float v) {
  if (n == 0) return 0;
  const float* base = borders;
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half] < v ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - borders) + (*base < v ? 1 : 0);
}

Result<std::uint8_t> bin(float value, const BorderGrid& grid) {
  if (std::isnan(value)) return grid.missing_bin;
  const std::size_t k = borders_below(grid.borders.data(), grid.borders.size(), value);
  if (k > kMaxSafeBorders) return bin_overflow();
  return static_cast<std::uint8_t>(k + 1);
}

Result<std::vector<std::uint8_t>> bin_values(std::span<const float> values, const BorderGrid& grid) {
  NR_ASSIGN_OR_RETURN(auto out, util::try_alloc<std::uint8_t>(values.size(), "bin column"));
  const std::uint8_t missing = grid.missing_bin;
  const float* borders = grid.borders.data();
  const std::size_t n_borders = grid.borders.size();
  // No borders: no comparison; one border: one comparison; otherwise
  // bisection. Only grids with more than 254 borders need the overflow check.
  if (n_borders == 0) {
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = std::isnan(values[i]) ? missing : 1;
  } else if (n_borders == 1) {
    const float b = borders[0];
    for (std::size_t i = 0; i < values.size(); ++i) {
      const float v = values[i];
      out[i] = std::isnan(v) ? missing : (v > b ? 2 : 1);
    }
  } else if (n_borders <= kMaxSafeBorders) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const float v = values[i];
      out[i] = std::isnan(v) ? missing : static_cast<std::uint8_t>(borders_below(borders, n_borders, v) + 1);
    }
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) {
      NR_ASSIGN_OR_RETURN(out[i], bin(values[i], grid));
    }
  }
  return out;
}

Result<BinnedMatrix> bin_columns(std::span<const std::vector<float>> columns,
                                 std::optional<std::span<const float>> weights, const BinConfig& config,
                                 std::uint64_t seed) {
  NR_TRY(config.validate());
  std::size_t n_rows = 0;
  if (!columns.empty()) {
    n_rows = columns.front().size();
    for (const auto& column : columns) {
      if (column.size() != n_rows) return NrError::shape_mismatch("feature columns have unequal lengths");
    }
  }
  if (weights && weights->size() != n_rows) {
    return NrError::shape_mismatch(fmt::format("weight len {} != n_rows {}", weights->size(), n_rows));
  }
  if (!columns.empty() && n_rows > std::numeric_limits<std::uint32_t>::max()) {
    return NrError::invalid_input("more than u32::MAX rows is out of scope for v1");
  }

  struct BinnedColumn {
    BorderGrid grid;
    std::vector<std::uint8_t> bins;
  };
  // Each column builds its own grid and bins on its own; the grid depends
  // only on the column, the seed and the column index, never on scheduling.
  //
  // A grid build works in two buffers of one sort key per row, plus about 32
  // bytes per subsample point (positions, points, cumulative weights).
  // Columns run in waves of at most `wave` at a time, so that this working
  // memory stays within half the size of the raw input; each wave slot owns
  // one set of key buffers, allocated here once and reused by every wave
  // (freed and reallocated per column on the workers, they would linger in
  // each worker's heap).
  const std::size_t key_bytes = weights ? 8 : 4;
  const std::size_t sample = std::min<std::size_t>(n_rows, config.subsample_for_binning);
  const std::size_t per_column = std::max<std::size_t>(1, 2 * key_bytes * n_rows + 32 * sample);
  const std::size_t budget = columns.size() * n_rows * sizeof(float) / 2;
  const std::size_t wave = std::clamp<std::size_t>(budget / per_column, 1, std::min(util::pool_width(),
                                                                                     std::max<std::size_t>(1, columns.size())));
  std::vector<grid::GridBuffers> buffers(wave);
  for (grid::GridBuffers& b : buffers) {
    NR_TRY(weights ? util::try_reserve(b.keys64, n_rows, "binning points")
                   : util::try_reserve(b.keys32, n_rows, "binning points"));
    NR_TRY(weights ? util::try_reserve(b.scratch64, n_rows, "binning sort scratch")
                   : util::try_reserve(b.scratch32, n_rows, "binning sort scratch"));
    NR_TRY(util::try_reserve(b.positions, sample, "subsample indices"));
    NR_TRY(util::try_reserve(b.sample, sample, "subsample points"));
    NR_TRY(util::try_reserve(b.cum, sample, "quantile cumulative weights"));
  }
  std::vector<BinnedColumn> parts;
  NR_TRY(util::try_reserve(parts, columns.size(), "binned columns"));
  for (std::size_t first = 0; first < columns.size(); first += wave) {
    const std::size_t count = std::min(wave, columns.size() - first);
    auto binned = util::parallel_map(count, [&](std::size_t i) -> Result<BinnedColumn> {
      const std::size_t j = first + i;
      if (j > std::numeric_limits<std::uint32_t>::max()) return NrError::internal("feature index exceeded u32");
      NR_ASSIGN_OR_RETURN(auto grid, grid::build_grid(columns[j], weights, config, seed,
                                                      static_cast<std::uint32_t>(j), buffers[i]));
      NR_ASSIGN_OR_RETURN(auto bins, bin_values_fast(columns[j], grid));
      return BinnedColumn{std::move(grid), std::move(bins)};
    });
    NR_ASSIGN_OR_RETURN(auto done, std::move(binned));
    for (BinnedColumn& c : done) parts.push_back(std::move(c));
  }
  buffers.clear();

  BinnedMatrix matrix;
  matrix.columns.reserve(parts.size());
  matrix.grids.reserve(parts.size());
  matrix.provenance.reserve(parts.size());
  for (std::size_t j = 0; j < parts.size(); ++j) {
    matrix.columns.push_back(std::move(parts[j].bins));
    matrix.grids.push_back(std::move(parts[j].grid));
    matrix.provenance.push_back({FeatureId{static_cast<std::uint32_t>(j)}, AxisKind::numeric()});
  }
  matrix.n_rows = static_cast<std::uint32_t>(n_rows);
  return matrix;
}

}  // namespace norva::data::bin
