#pragma once
// The working types of banding: a table being banded, a banded table, the
// cells each band covers and a set of rows given by their merged cells.
//
// A banded table keeps, per axis, the band of every merged cell of the
// axis's raw feature, and one value per band cell, row-major over the band
// counts (last axis fastest):
//
//   raw feature r, merged cells 0..n-1      maps[k]: cell -> band (0..counts[k]-1)
//   row cells c (one per raw feature)  ->  band k = maps[k][c[axes[k]]]
//   flat band = ((band 0 * counts[1] + band 1) * counts[2] + ..) + band d-1
//
// None of these types is persisted; they live for one banding run or one
// re-purification. Index faults in them are the internal errors
// "banding: {word} index out of range".

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error/error.hpp"
#include "core/explain/axis_id.hpp"
#include "core/explain/effect_table.hpp"
#include "core/explain/factored.hpp"
#include "core/explain/feature_set.hpp"

namespace norva::banding {

/// The internal error "banding: {word} index out of range".
NrError index_error(std::string_view word);

/// The product of band counts; an overflow is index_error(word).
Result<std::uint64_t> band_cells(std::span<const std::uint64_t> counts, std::string_view word);

/// A read-only view of one table of a bank that is being banded.
struct Inter {
  /// The corner values and low masks of a factored effect's boxes.
  using Boxes = std::vector<const explain::FactoredBox*>;

  std::vector<std::uint64_t> axes;       // raw feature per axis, FeatureSet order
  std::vector<std::uint64_t> cells;      // merged-cell count per axis
  std::vector<explain::AxisId> templates;  // copies of the source's axes
  std::variant<const explain::EffectTable*, Boxes> source;
  explain::FeatureSet u;

  /// The value at one merged cell per axis. A dense source reads through its
  /// own band maps and gives 0.0 wherever the tensor reads nothing; a
  /// factored source sums its boxes' corners.
  Result<double> at(std::span<const std::uint64_t> coords) const;
};

/// A banded table: band maps, band counts and values over the band grid.
struct Banded {
  std::vector<std::uint64_t> axes;                 // raw feature per axis
  std::vector<std::vector<std::uint32_t>> maps;    // per axis, the band of every merged cell
  std::vector<std::uint64_t> counts;               // per axis, the band count
  std::vector<double> values;                      // row-major over counts
  explain::FeatureSet u;

  /// The flat band index of row `row`, whose merged cell on raw feature r is
  /// cells[r][row].
  Result<std::uint64_t> flat_of_cells(std::span<const std::vector<std::uint32_t>> cells, std::size_t row) const;
};

/// For one banding of an Inter: per axis, per band, the position range
/// [lo, hi) and the ascending member cells. A band without cells keeps the
/// empty range (2^64 - 1, 0).
struct BandIndex {
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> ranges;
  std::vector<std::vector<std::vector<std::uint32_t>>> members;
};

/// Rows as merged cells: cells[r][i] is row i's cell on raw feature r.
struct RowSet {
  std::vector<std::vector<std::uint32_t>> cells;
  std::vector<double> weights;  // one per row; the row count
};

/// Row-major walk over a grid of extents, last axis fastest. An empty grid
/// (some extent 0) has no cells; a grid of no axes has one.
class Odometer {
 public:
  explicit Odometer(std::span<const std::uint64_t> extents) : extents_(extents.begin(), extents.end()), at_(extents.size(), 0) {}
  std::span<const std::uint64_t> at() const { return at_; }
  /// Moves to the next cell; false after the last one.
  bool next() {
    for (std::size_t j = at_.size(); j-- > 0;) {
      if (++at_[j] < extents_[j]) return true;
      at_[j] = 0;
    }
    return false;
  }

 private:
  std::vector<std::uint64_t> extents_;
  std::vector<std::uint64_t> at_;
};

/// The flat band index of rows 0..n_rows-1 under `axes`, `maps` and
/// `counts`, computed axis by axis over all rows. No axes: every index 0.
Result<std::vector<std::uint64_t>> flat_band_index(std::span<const std::uint64_t> axes,
                                                   std::span<const std::vector<std::uint32_t>> maps,
                                                   std::span<const std::uint64_t> counts,
                                                   std::span<const std::vector<std::uint32_t>> cells,
                                                   std::size_t n_rows);

}  // namespace norva::banding
