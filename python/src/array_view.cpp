/*
 * Reads numeric arrays from any object that exports a buffer, and checks them against a requested
 * element type and dimension count. ArrayView::acquire takes a strided buffer that carries its
 * format, then caches the element count and the NumPy-style contiguity and alignment flags.
 * release gives the buffer back, and it runs at the start of acquire and in move-assignment.
 * get_array acquires read-only, checks format and ndim, and only then moves the view into `out`,
 * so `out` is untouched on failure.
 */
#include "python/src/array_view.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <string>

namespace norva::py {
namespace {

struct DtypeInfo {
  const char* name;
  Py_ssize_t itemsize;
  char code;      // the struct-module code NumPy reports
  char alt_code;  // another code of the same width (int64: 'l' or 'q'), or 0
};

// alt_code covers the C type of the same width: int64 also accepts 'l' where long is 8 bytes, and
// accepts only 'q' otherwise.
DtypeInfo info(Dtype d) {
  switch (d) {
    case Dtype::F32: return {"float32", 4, 'f', 0};
    case Dtype::F64: return {"float64", 8, 'd', 0};
    case Dtype::U32: return {"uint32", 4, 'I', sizeof(unsigned long) == 4 ? 'L' : '\0'};
    case Dtype::I64: return {"int64", 8, 'q', sizeof(long) == 8 ? 'l' : '\0'};
  }
  return {"?", 0, 0, 0};
}

// NumPy's contiguity flags: dimensions of length 1 place no demand on their
// stride, and an array with no elements is both C- and F-contiguous.
void contiguity(const Py_buffer& b, bool& c, bool& f) {
  // An array with a zero-length dimension returns here with both flags true, whatever its strides.
  c = f = true;
  for (int i = 0; i < b.ndim; ++i) {
    if (b.shape[i] == 0) return;
  }
  Py_ssize_t expect = b.itemsize;
  // C order is checked from the last dimension: a 2x3 float32 array needs strides 12 and 4.
  for (int i = b.ndim - 1; i >= 0; --i) {
    if (b.shape[i] == 1) continue;
    if (b.strides[i] != expect) c = false;
    expect *= b.shape[i];
  }
  expect = b.itemsize;
  // F order is checked from the first dimension: the same 2x3 float32 array needs strides 4 and 8.
  for (int i = 0; i < b.ndim; ++i) {
    if (b.shape[i] == 1) continue;
    if (b.strides[i] != expect) f = false;
    expect *= b.shape[i];
  }
}

// NumPy's aligned flag: the data pointer and every stride of a dimension
// longer than 1 are multiples of the item's alignment (its size here).
bool is_aligned(const Py_buffer& b) {
  // OR-ing the pointer with the strides lets one remainder test cover them all: pointer 0x1000
  // with strides 12 and 4 ORs to 0x100C, a multiple of 4.
  auto check = reinterpret_cast<std::uintptr_t>(b.buf);
  for (int i = 0; i < b.ndim; ++i) {
    if (b.shape[i] == 0) return true;
    if (b.shape[i] > 1) check |= static_cast<std::uintptr_t>(b.strides[i]);
  }
  const auto align = static_cast<std::uintptr_t>(b.itemsize);
  return align <= 1 || check % align == 0;
}

std::string expected_text(Dtype dtype, int ndim) {
  if (ndim < 0) return fmt::format("expected an array of {}", dtype_name(dtype));
  return fmt::format("expected a {}-dimensional array of {}", ndim, dtype_name(dtype));
}

}  // namespace

const char* dtype_name(Dtype d) { return info(d).name; }

ArrayView& ArrayView::operator=(ArrayView&& o) noexcept {
  if (this != &o) {
    // The view's own buffer is released before the other's is taken, so it is never leaked.
    release();
    buf_ = std::move(o.buf_);
    size_ = o.size_;
    c_ = o.c_;
    f_ = o.f_;
    aligned_ = o.aligned_;
  }
  return *this;
}

bool ArrayView::acquire(PyObject* obj, bool writable) {
  release();
  // The Py_buffer lives on the heap, so moving the view moves only the pointer. The struct given
  // to PyObject_GetBuffer stays at one address until PyBuffer_Release.
  auto b = std::make_unique<Py_buffer>();
  const int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
  if (PyObject_GetBuffer(obj, b.get(), flags) < 0) {
    // The exporter's error is cleared, because get_array raises its own TypeError that names the
    // argument.
    PyErr_Clear();
    return false;
  }
  buf_ = std::move(b);
  // A 0-dimensional buffer has size 1, the product over no dimensions.
  size_ = 1;
  for (int i = 0; i < buf_->ndim; ++i) size_ *= static_cast<std::size_t>(buf_->shape[i]);
  contiguity(*buf_, c_, f_);
  aligned_ = is_aligned(*buf_);
  return true;
}

void ArrayView::release() {
  if (buf_) {
    PyBuffer_Release(buf_.get());
    buf_.reset();
  }
}

bool format_matches(const ArrayView& v, Dtype d) {
  const DtypeInfo want = info(d);
  if (v.itemsize() != want.itemsize) return false;
  const char* fmt = v.format();
  // One optional byte-order mark, which must mean native order.
  constexpr bool little = std::endian::native == std::endian::little;
  // '@' and '=' mean native order. '<' is accepted only on little-endian hosts, and '>' and '!'
  // only on big-endian ones, so '<f' on a little-endian host becomes 'f'.
  if (*fmt == '@' || *fmt == '=' || (*fmt == '<' && little) || ((*fmt == '>' || *fmt == '!') && !little)) ++fmt;
  // Exactly one code must remain, so formats such as '2f' or a struct layout are refused.
  if (fmt[0] == '\0' || fmt[1] != '\0') return false;
  return fmt[0] == want.code || (want.alt_code != 0 && fmt[0] == want.alt_code);
}

bool get_array(Arg a, Dtype dtype, int ndim, ArrayView& out) {
  if (!a.given()) return true;
  ArrayView v;
  if (!v.acquire(a.obj, false)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': %s, got %s", std::string(a.name).c_str(),
                 expected_text(dtype, ndim).c_str(), type_name(a.obj).c_str());
    return false;
  }
  // A negative ndim accepts any number of dimensions, and then only the format is checked.
  if (!format_matches(v, dtype) || (ndim >= 0 && v.ndim() != ndim)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': %s, got format '%s' with %d dimension(s)",
                 std::string(a.name).c_str(), expected_text(dtype, ndim).c_str(), v.format(), v.ndim());
    return false;
  }
  out = std::move(v);
  return true;
}

bool get_array(Arg a, Dtype dtype, int ndim, std::optional<ArrayView>& out) {
  if (!a.present()) {
    out.reset();
    return true;
  }
  ArrayView v;
  if (!get_array(a, dtype, ndim, v)) return false;
  out = std::move(v);
  return true;
}

}  // namespace norva::py
