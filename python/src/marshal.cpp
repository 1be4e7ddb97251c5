/*
 * Converts numpy arrays, seen through ArrayView, into owned vectors, per-column vectors or strided
 * raw-row views, and raises TypeError or ValueError on an unsuitable layout. It also returns
 * result vectors to Python without a copy. wrap moves a vector into an OwnedVector held by a
 * _ResultBuffer instance, and numpy.frombuffer wraps the buffer that instance exports. The buffer
 * type is made on first use and kept in a cell.
 */
#include "python/src/marshal.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "core/util/num_text.hpp"
#include "python/src/errors.hpp"

namespace norva::py {
namespace {

// Returns false so that callers can write `return raise_type(...)`.
bool raise_type(const char* text) {
  PyErr_SetString(PyExc_TypeError, text);
  return false;
}

bool raise_value(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return false;
}

// Copies a contiguous view in memory order (row order for 1-D) into `out`.
// An empty view may have no data pointer, and neither may `out`: memcpy is
// not called then.
template <class T>
void copy_flat(const ArrayView& v, std::vector<T>& out) {
  out.resize(v.size());
  if (!out.empty()) std::memcpy(out.data(), v.data(), v.size() * sizeof(T));
}

// ---------------------------------------------------------------------------
// Result buffers: a small object that owns a vector and exports its bytes, so
// numpy.frombuffer can wrap them without a copy (the array keeps the object
// alive through its base).

struct OwnedBytes {
  // The virtual destructor lets the dealloc function delete through OwnedBytes and free the right
  // vector type.
  virtual ~OwnedBytes() = default;
  void* data = nullptr;
  Py_ssize_t nbytes = 0;
};

template <class T>
struct OwnedVector final : OwnedBytes {
  // The pointer and size are read after the move into values; the buffer stays valid because
  // values is never resized.
  explicit OwnedVector(std::vector<T> v) : values(std::move(v)) {
    data = values.data();
    nbytes = static_cast<Py_ssize_t>(values.size() * sizeof(T));
  }
  std::vector<T> values;
};

struct ResultBuffer {
  PyObject_HEAD
  OwnedBytes* owner;
};

// Exported for an empty vector, whose data pointer may be null.
alignas(16) unsigned char g_empty_bytes[16];

// Exports the vector's bytes with readonly set to 0, so the arrays made from it are writable. An
// absent owner or null data exports the static empty block, which gives a non-null pointer.
int result_buffer_get(PyObject* self, Py_buffer* view, int flags) {
  OwnedBytes* owner = reinterpret_cast<ResultBuffer*>(self)->owner;
  void* data = owner != nullptr && owner->data != nullptr ? owner->data : g_empty_bytes;
  const Py_ssize_t n = owner != nullptr ? owner->nbytes : 0;
  return PyBuffer_FillInfo(view, self, data, n, 0, flags);
}

// Deletes the vector, frees the object through the type's tp_free slot, then drops the type
// reference held by instances of a heap type.
void result_buffer_dealloc(PyObject* self) {
  delete reinterpret_cast<ResultBuffer*>(self)->owner;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyType_Slot g_result_buffer_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(result_buffer_get)},
    {Py_tp_dealloc, reinterpret_cast<void*>(result_buffer_dealloc)},
    {0, nullptr},
};

// Python code cannot instantiate this type; only wrap makes instances.
PyType_Spec g_result_buffer_spec = {
    "_norva._ResultBuffer",
    sizeof(ResultBuffer),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_result_buffer_slots,
};

ObjectCell g_result_buffer_type;

template <class T>
PyObject* wrap(std::vector<T> values, const char* dtype) {
  PyObject* type = g_result_buffer_type.get([] { return PyType_FromSpec(&g_result_buffer_spec); });
  if (type == nullptr) return nullptr;
  auto owner = std::make_unique<OwnedVector<T>>(std::move(values));
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  // The unique_ptr keeps ownership until allocation succeeds, so a failed alloc still frees the
  // vector.
  Ref buffer = Ref::steal(alloc(reinterpret_cast<PyTypeObject*>(type), 0));
  if (!buffer) return nullptr;
  reinterpret_cast<ResultBuffer*>(buffer.get())->owner = owner.release();
  // If numpy or frombuffer fails, releasing buffer runs the dealloc, which deletes the vector.
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return nullptr;
  return PyObject_CallMethod(numpy.get(), "frombuffer", "Os", buffer.get(), dtype);
}

}  // namespace

// For a 2x3 F-ordered array, column j starts at byte j*2*4, so column 1 starts at byte 8.
bool raw_columns_from_array(ArrayView x, std::vector<std::vector<float>>& out) {
  if (x.ndim() != 2) return raise_type("x must be a two-dimensional float32 array");
  const auto n_rows = static_cast<std::size_t>(x.shape(0));
  const auto n_cols = static_cast<std::size_t>(x.shape(1));
  std::vector<std::vector<float>> columns(n_cols);
  // An empty array gives n_cols empty columns (none when n_cols is 0) without reading data.
  if (n_rows == 0 || n_cols == 0) {
    out = std::move(columns);
    return true;
  }
  if (x.f_contiguous()) {
    // One column-major block: column j is the j-th run of n_rows values. The
    // runs are copied as bytes, so the block need not be aligned.
    const std::byte* base = x.data();
    for (std::size_t j = 0; j < n_cols; ++j) {
      columns[j].resize(n_rows);
      std::memcpy(columns[j].data(), base + j * n_rows * sizeof(float), n_rows * sizeof(float));
    }
  } else {
    // The C-order path reads floats in place, so here the data must also be aligned and non-null.
    if (!x.c_contiguous() || !x.aligned() || x.data() == nullptr) {
      return raise_type("x must be a C- or F-contiguous numpy.ndarray with dtype float32");
    }
    for (auto& c : columns) c.reserve(n_rows);
    const auto* values = reinterpret_cast<const float*>(x.data());
    // Element (i, j) sits at i*n_cols+j. In a 2x3 array, row 1, column 2 is element 5.
    for (std::size_t i = 0; i < n_rows; ++i) {
      const float* row = values + i * n_cols;
      for (std::size_t j = 0; j < n_cols; ++j) columns[j].push_back(row[j]);
    }
  }
  out = std::move(columns);
  return true;
}

// Describes x without copying. A 4x3 F-ordered x gets row_stride 1 and col_stride 4; a C-ordered
// one gets row_stride 3 and col_stride 1.
bool raw_rows_view(const ArrayView& x, data::bin::RawRowsView& view) {
  if (x.ndim() != 2) return raise_type("x must be a two-dimensional float32 array");
  const auto n_rows = static_cast<std::size_t>(x.shape(0));
  const auto n_cols = static_cast<std::size_t>(x.shape(1));
  view = data::bin::RawRowsView{nullptr, n_rows, n_cols, 0, 0};
  if (n_rows == 0 || n_cols == 0) return true;
  const bool by_columns = x.f_contiguous();
  // Column-major bytes can be copied as bytes, so that block need not be
  // aligned; row-major x must be, as raw_columns_from_array requires.
  if (!by_columns && (!x.c_contiguous() || !x.aligned() || x.data() == nullptr)) {
    return raise_type("x must be a C- or F-contiguous numpy.ndarray with dtype float32");
  }
  view.row_stride = by_columns ? 1 : n_cols;
  view.col_stride = by_columns ? n_rows : 1;
  // An unaligned F-ordered block leaves data null; copy_raw_rows then points it at an aligned
  // copy.
  if (x.aligned() && x.data() != nullptr) view.data = reinterpret_cast<const float*>(x.data());
  return true;
}

// Copies the whole block in its own memory order, so the strides set by raw_rows_view stay valid
// for the copy.
bool copy_raw_rows(const ArrayView& x, RawRows& out, const CopyBytes& copy) {
  if (!raw_rows_view(x, out.view)) return false;
  out.owned.reset();
  const std::size_t n = out.view.n_rows * out.view.n_cols;  // the elements of an existing array
  if (n == 0) return true;
  out.owned = util::large_block<float>(n);
  if (!out.owned) {
    PyErr_NoMemory();
    return false;
  }
  copy(out.owned.get(), x.data(), n * sizeof(float));
  out.view.data = out.owned.get();
  return true;
}

// An empty array is accepted without a layout check, and copy_flat then skips the memcpy.
bool array1_to_vec(ArrayView v, std::string_view name, std::vector<float>& out) {
  if (v.size() > 0 && !v.contiguous()) {
    return raise_value(fmt::format("{} must be a C-contiguous numpy.ndarray with dtype float32", name));
  }
  copy_flat(v, out);
  return true;
}

bool array1_to_vec_u32(ArrayView v, std::string_view name, std::vector<std::uint32_t>& out) {
  if (v.size() > 0 && !v.contiguous()) {
    return raise_value(fmt::format("{} must be contiguous uint32: {}", name, kNotContiguousCause));
  }
  copy_flat(v, out);
  return true;
}

bool array1_to_vec_i64(ArrayView v, std::string_view name, std::vector<std::int64_t>& out) {
  if (v.size() > 0 && !v.contiguous()) {
    return raise_value(fmt::format("{} must be contiguous int64: {}", name, kNotContiguousCause));
  }
  copy_flat(v, out);
  return true;
}

// The span points into the array's memory, so it can be used only while that memory lives.
bool f64_slice(const ArrayView& v, std::string_view name, std::span<const double>& out) {
  if (v.size() == 0) {
    out = {};
    return true;
  }
  if (!v.contiguous()) return raise_value(fmt::format("{} must be contiguous float64: {}", name, kNotContiguousCause));
  out = {reinterpret_cast<const double*>(v.data()), v.size()};
  return true;
}

// Unlike the functions above, C-contiguity is checked before emptiness, so even an empty array
// must be C-contiguous.
bool c_order_slice(const ArrayView& v, std::string_view name, std::span<const std::uint32_t>& out) {
  const std::string refusal = fmt::format("{} must be a C-contiguous {} array", name, "uint32");
  if (!v.c_contiguous()) return raise_value(refusal);
  if (v.size() == 0) {
    out = {};
    return true;
  }
  if (!v.aligned() || v.data() == nullptr) return raise_value(refusal);
  out = {reinterpret_cast<const std::uint32_t*>(v.data()), v.size()};
  return true;
}

// With n_classes 3, 2.0 codes as 2, while 3.0, 1.5 and NaN are refused, e.g. "label 3 not in
// 0..3".
bool class_labels_from_array(const ArrayView& y, std::uint32_t n_classes, std::vector<std::uint32_t>& out) {
  if (y.size() > 0 && !y.contiguous()) return raise_value(fmt::format("y must be contiguous: {}", kNotContiguousCause));
  // Contiguous includes aligned, so the values are read in place.
  const std::span<const float> values(reinterpret_cast<const float*>(y.data()), y.size());
  std::vector<std::uint32_t> codes;
  codes.reserve(values.size());
  for (std::size_t row = 0; row < values.size(); ++row) {
    const float v = values[row];
    // The comparisons are false for NaN; -0.0 passes `v >= 0` and codes as 0.
    const bool ok = std::isfinite(v) && v >= 0.0f && std::trunc(v) == v && static_cast<double>(v) < n_classes;
    if (!ok) return raise_value(fmt::format("label {} not in 0..{}", util::num(v), n_classes));
    codes.push_back(static_cast<std::uint32_t>(v));
  }
  out = std::move(codes);
  return true;
}

PyObject* write_or_return_array1(std::vector<float> values, std::optional<ArrayView> out) {
  if (!out) return to_numpy(std::move(values));
  Ref target = Ref::borrow(out->object());
  // The read view of out is released before the same object is acquired again as writable.
  out->release();
  ArrayView w;
  if (!w.acquire(target.get(), true)) {
    PyErr_SetString(PyExc_TypeError, "out must be a writable contiguous float32 array");
    return nullptr;
  }
  if (w.size() > 0 && !w.contiguous()) {
    PyErr_SetString(PyExc_TypeError, "out must be a contiguous writable float32 array");
    return nullptr;
  }
  // The lengths must match exactly; no partial write is made.
  if (w.size() != values.size()) {
    return raise_nr(NrError::shape_mismatch(fmt::format("out len {} != prediction len {}", w.size(), values.size())));
  }
  if (!values.empty()) std::memcpy(w.mutable_data(), values.data(), values.size() * sizeof(float));
  w.release();
  // The caller gets out itself back, as a new reference.
  return target.release();
}

// Each dtype string names the element type of the vector it wraps.
PyObject* to_numpy(std::vector<float> values) { return wrap(std::move(values), "float32"); }
PyObject* to_numpy(std::vector<double> values) { return wrap(std::move(values), "float64"); }
PyObject* to_numpy(std::vector<std::uint32_t> values) { return wrap(std::move(values), "uint32"); }
PyObject* to_numpy(std::vector<std::uint64_t> values) { return wrap(std::move(values), "uint64"); }
PyObject* to_numpy_bool(std::vector<std::uint8_t> values) { return wrap(std::move(values), "bool"); }

}  // namespace norva::py
