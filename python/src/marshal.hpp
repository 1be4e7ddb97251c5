#pragma once
// Arrays in and out: NumPy inputs copied into owned vectors or borrowed as
// flat slices (lock held), and result vectors handed to NumPy without a copy.
//
// The copying routines take their view by value and so release it on every
// path; the slice routines leave it with the caller, who keeps it alive while
// the slice is in use. All Python errors are raised on the spot, with the
// texts below.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/data/bin_lookup.hpp"
#include "core/util/large_block.hpp"
#include "python/src/array_view.hpp"

namespace norva::py {

/// The cause quoted by the contiguity errors of 1-D and flat reads.
inline constexpr const char* kNotContiguousCause = "The given array is not contiguous or is misaligned.";

/// One owned f32 column per column of a 2-D float32 `x`, each holding all
/// rows in row order. Column-major input is copied run by run; row-major
/// input must be aligned and is scattered row by row. TypeError otherwise.
bool raw_columns_from_array(ArrayView x, std::vector<std::vector<float>>& out);

/// The rows of a 2-D float32 `x`, copied into one owned block in x's own
/// layout, with a strided view of the copy.
struct RawRows {
  data::bin::RawRowsView view;
  util::LargeBlock<float> owned;
};

/// Checks a 2-D float32 `x` as raw_columns_from_array does. `view` reads
/// x's own values when they are aligned, and has no data when they are not
/// (a column-major x, which only a copy can then read). It may only be read
/// while the lock is held, so that no other thread writes x meanwhile.
bool raw_rows_view(const ArrayView& x, data::bin::RawRowsView& view);

/// Copies n bytes from src to dst.
using CopyBytes = std::function<void(void* dst, const void* src, std::size_t n)>;

/// x's rows (checked by raw_rows_view) copied as bytes by `copy` into one
/// owned block in x's own layout, read later without the lock. MemoryError
/// when there is no room. Lock held.
bool copy_raw_rows(const ArrayView& x, RawRows& out, const CopyBytes& copy);

/// A copy of a 1-D float32 array; ValueError naming `name` when it has
/// elements and is not contiguous.
bool array1_to_vec(ArrayView v, std::string_view name, std::vector<float>& out);

/// A copy of a 1-D uint32 array; ValueError naming `name` as above.
bool array1_to_vec_u32(ArrayView v, std::string_view name, std::vector<std::uint32_t>& out);

/// A copy of a 1-D int64 array; ValueError naming `name` as above.
bool array1_to_vec_i64(ArrayView v, std::string_view name, std::vector<std::int64_t>& out);

/// All elements of a float64 array of any shape, in memory order, borrowed.
bool f64_slice(const ArrayView& v, std::string_view name, std::span<const double>& out);

/// All elements of a row-major uint32 array of any shape, borrowed.
bool c_order_slice(const ArrayView& v, std::string_view name, std::span<const std::uint32_t>& out);

/// Class codes from a 1-D float32 array of class numbers: each value finite,
/// integral, not below zero (-0 is 0) and below `n_classes`; the first other
/// value is the ValueError "label {} not in 0..{}" (the value, `n_classes`).
bool class_labels_from_array(const ArrayView& y, std::uint32_t n_classes, std::vector<std::uint32_t>& out);

/// `values` as a new float32 array (no copy), or copied into `out` (a 1-D
/// float32 view), which is then returned itself. New reference or null.
PyObject* write_or_return_array1(std::vector<float> values, std::optional<ArrayView> out);

/// Result arrays that take over the vector's buffer (no copy). New
/// reference or null with the error set.
PyObject* to_numpy(std::vector<float> values);
PyObject* to_numpy(std::vector<double> values);
PyObject* to_numpy(std::vector<std::uint32_t> values);
PyObject* to_numpy(std::vector<std::uint64_t> values);
/// A NumPy bool array of 0/1 bytes.
PyObject* to_numpy_bool(std::vector<std::uint8_t> values);

}  // namespace norva::py
