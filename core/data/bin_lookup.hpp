#pragma once
// Serving binning by table lookup: the bin of a value from a table indexed by
// the leading bits of its order key, then a few border compares without a
// branch. Built once per grid (a served model keeps its lookups in its serve
// cache) and only read afterwards.
//
//   key(v)   = bits of v, sign bit flipped when v >= +0, every bit flipped
//              when v <= -0: ascending in v (-0 just below +0)
//   bucket   = clamp(key(v) >> shift, first, last) - first
//              (no clamp when the table covers every prefix: first = 0)
//   entry    = (lo, span): lo borders lie below every value of the bucket,
//              lo + span below its largest value
//   n_below  = lo + #{k < P : borders[lo + k] < v}      span <= P
//            = lo + bisection over borders[lo, lo + span)    otherwise (rare)
//
// with P = 1 when no bucket holds more than one border, else kProbes.
//   bin      = NaN ? missing_bin : 1 + n_below
//
// The first and last buckets of a clamped table stretch to -inf and +inf, so
// clamping the key is exact. Why probing past the span is harmless: a border at or past lo + span
// is not below the bucket's largest value, so not below v either; the border
// list is padded with +inf, which is below no value. The compares are the
// float compares of the bisection in bin_values, so -0 and +0 compare equal
// and every bin equals bin_values' bin bit for bit.
//
// The shift is the smallest that keeps the table within kMaxEntries entries:
// a grid spanning a few units gets about eight mantissa bits per bucket, so a
// bucket rarely holds more than one or two borders.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/data/grid.hpp"
#include "core/error/error.hpp"

namespace norva::data::bin {

/// Rows of raw f32 values, borrowed: value (r, c) at data[r * row_stride +
/// c * col_stride]. Row-major x has row_stride = n_cols and col_stride = 1,
/// column-major x row_stride = 1 and col_stride = n_rows.
struct RawRowsView {
  const float* data = nullptr;
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;
  std::size_t row_stride = 0;
  std::size_t col_stride = 0;

  /// Column c starting at row r.
  const float* at(std::size_t r, std::size_t c) const { return data + r * row_stride + c * col_stride; }
};

class BinLookup {
 public:
  /// Border compares done without a branch.
  static constexpr std::size_t kProbes = 3;
  /// Largest table (2 bytes an entry).
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 15;

  /// The lookup of `grid`, or nothing when bin_values must bin it: more than
  /// 254 borders (the overflow it reports), or borders that are not finite
  /// and strictly ascending.
  static Result<std::optional<BinLookup>> build(const BorderGrid& grid);

  /// Whether build gives a lookup for `grid`.
  static bool covers(const BorderGrid& grid);

  /// out[i] = the bin of values[i × stride] for i < n.
  void bin(const float* values, std::size_t stride, std::size_t n, std::uint8_t* out) const;
  void bin(const float* values, std::size_t stride, std::size_t n, std::uint32_t* out) const;

 private:
  template <bool Clamp, std::size_t Probes, class Out>
  void bin_into(const float* values, std::size_t stride, std::size_t n, Out* out) const;
  template <class Out>
  void bin_into(const float* values, std::size_t stride, std::size_t n, Out* out) const;

  std::vector<float> borders_;          // the grid's borders, then kProbes × +inf
  std::vector<std::uint16_t> entries_;  // lo | span << 8, one per bucket
  std::uint32_t first_ = 0;             // key prefix of bucket 0
  std::uint32_t last_ = 0;              // key prefix of the last bucket
  unsigned shift_ = 0;
  std::size_t max_span_ = 0;  // one probe does when at most 1
  bool clamp_ = true;         // false when the table covers every prefix
  std::uint8_t missing_bin_ = 0;
};

/// Rows from which binning a whole column builds a lookup for it.
inline constexpr std::size_t kLookupRows = 4096;

/// bin_values(values, grid), through a lookup built for the call when the
/// column is long enough and the grid is covered.
Result<std::vector<std::uint8_t>> bin_values_fast(std::span<const float> values, const BorderGrid& grid);

}  // namespace norva::data::bin
