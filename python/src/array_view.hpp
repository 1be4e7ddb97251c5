#pragma once
// Typed views of NumPy arrays (any buffer exporter) through the buffer
// protocol. The element type and the number of dimensions are checked when an
// argument is converted (TypeError naming the argument); the layout flags are
// computed the way NumPy computes its own, for the marshalling routines to
// check.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "python/src/args.hpp"

namespace norva::py {

/// Element types read from arrays.
enum class Dtype : std::uint8_t { F32, F64, U32, I64 };

/// "float32", "float64", "uint32", "int64".
const char* dtype_name(Dtype d);

/// A held buffer of one array: data, shape, strides and layout flags.
/// Move-only; the buffer is released on destruction (lock held).
class ArrayView {
 public:
  ArrayView() = default;
  ArrayView(ArrayView&&) noexcept = default;
  ArrayView& operator=(ArrayView&& o) noexcept;
  ~ArrayView() { release(); }

  /// Requests a buffer of `obj` (read-only, or writable), computing the
  /// flags. False with no Python error set when the exporter refuses.
  bool acquire(PyObject* obj, bool writable);
  /// Releases the buffer now (lock held).
  void release();

  bool held() const { return buf_ != nullptr; }
  PyObject* object() const { return buf_->obj; }
  const std::byte* data() const { return static_cast<const std::byte*>(buf_->buf); }
  std::byte* mutable_data() const { return static_cast<std::byte*>(buf_->buf); }
  int ndim() const { return buf_->ndim; }
  Py_ssize_t shape(int i) const { return buf_->shape[i]; }
  Py_ssize_t stride(int i) const { return buf_->strides[i]; }
  Py_ssize_t itemsize() const { return buf_->itemsize; }
  /// The number of elements (product of the shape).
  std::size_t size() const { return size_; }
  const char* format() const { return buf_->format != nullptr ? buf_->format : "B"; }
  bool readonly() const { return buf_->readonly != 0; }

  /// NumPy's C-contiguous, F-contiguous and aligned flags.
  bool c_contiguous() const { return c_; }
  bool f_contiguous() const { return f_; }
  bool aligned() const { return aligned_; }
  /// Aligned, C- or F-contiguous and a non-null data pointer.
  bool contiguous() const { return aligned_ && (c_ || f_) && buf_->buf != nullptr; }

 private:
  std::unique_ptr<Py_buffer> buf_;
  std::size_t size_ = 0;
  bool c_ = false;
  bool f_ = false;
  bool aligned_ = false;
};

/// True when the view's format and item size are those of `d` in native
/// byte order (int64 may be reported as 'l' or 'q').
bool format_matches(const ArrayView& v, Dtype d);

/// Converts an argument to a read view of `dtype` with `ndim` dimensions
/// (-1: any). TypeError naming the argument otherwise. Absent: no change.
bool get_array(Arg a, Dtype dtype, int ndim, ArrayView& out);
/// As above; absent or None gives nothing.
bool get_array(Arg a, Dtype dtype, int ndim, std::optional<ArrayView>& out);

}  // namespace norva::py
