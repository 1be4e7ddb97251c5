#include "python/src/label_columns.hpp"

#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/data/bin_serve.hpp"

namespace norva::py {
namespace {

// The codes of one column. A row's str object is looked up first in a
// direct-mapped cache keyed by the object (a str never changes its text),
// and only on a miss by its text. Cached objects are held, so an address in
// the cache always names the object stored there; only exact str objects are
// cached, as releasing one runs no Python code.
class ColumnCodes {
 public:
  explicit ColumnCodes(table_model::LabelColumn& out) : out_(out) {}
  ColumnCodes(const ColumnCodes&) = delete;
  ColumnCodes& operator=(const ColumnCodes&) = delete;
  ~ColumnCodes() {
    for (const Slot& s : slots_) Py_XDECREF(s.obj);
  }

  /// Appends the code of one row's label. False with the error set.
  bool add(PyObject* item) {
    std::uint32_t code = 0;
    if (PyUnicode_CheckExact(item)) {
      Slot& slot = slots_[slot_of(item)];
      if (slot.obj != item) {
        if (!code_of_text(item, code)) return false;
        Py_INCREF(item);
        Py_XDECREF(slot.obj);
        slot = Slot{item, code};
      }
      code = slot.code;
    } else if (!code_of_text(item, code)) {
      return false;
    }
    out_.codes.push_back(code);  // reserved for every row
    return true;
  }

  /// The distinct labels, in code order.
  void finish() {
    out_.labels.resize(texts_.size());
    for (auto& [text, code] : texts_) out_.labels[code] = text;
  }

 private:
  static constexpr unsigned kSlotBits = 10;
  struct Slot {
    PyObject* obj = nullptr;
    std::uint32_t code = 0;
  };

  static std::size_t slot_of(PyObject* o) {
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(o));
    return static_cast<std::size_t>((bits >> 4) * 0x9E3779B97F4A7C15ull >> (64 - kSlotBits));
  }

  bool code_of_text(PyObject* item, std::uint32_t& code) {
    if (!PyUnicode_Check(item)) {
      std::string refused;
      return convert(item, refused);  // raises the conversion's own TypeError
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item, &size);
    if (data == nullptr) return false;
    const std::string_view text(data, static_cast<std::size_t>(size));
    auto it = texts_.find(text);
    if (it == texts_.end()) {
      // Codes are row indices at most, and rows are refused past u32 later.
      const auto next = static_cast<std::uint32_t>(texts_.size());
      it = texts_.emplace(std::string(text), next).first;
    }
    code = it->second;
    return true;
  }

  table_model::LabelColumn& out_;
  std::vector<Slot> slots_ = std::vector<Slot>(std::size_t{1} << kSlotBits);
  std::unordered_map<std::string, std::uint32_t, data::bin::LabelHash, std::equal_to<>> texts_;
};

// One column; errors as converting a list of str ("item {i}: ..."). The
// column must have fewer than 2^32 rows for its codes to be exact; longer
// columns are refused by the binning all the same.
bool label_column(PyObject* column, table_model::LabelColumn& out) {
  const Py_ssize_t n = detail::sequence_length(column);
  if (n < 0) return false;
  try {
    out.codes.reserve(static_cast<std::size_t>(n));
    ColumnCodes codes(out);
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = Ref::steal(PySequence_GetItem(column, i));
      if (!item || !codes.add(item.get())) return annotate_error("item " + std::to_string(i) + ": ");
    }
    codes.finish();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  } catch (const std::length_error&) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

}  // namespace

bool get_label_columns(Arg a, std::optional<std::vector<table_model::LabelColumn>>& out) {
  if (!a.present()) {
    out.reset();
    return true;
  }
  const std::string prefix = "argument '" + std::string(a.name) + "': ";
  const Py_ssize_t n = detail::sequence_length(a.obj);
  if (n < 0) return annotate_error(prefix);
  std::vector<table_model::LabelColumn> columns;
  for (Py_ssize_t k = 0; k < n; ++k) {
    Ref column = Ref::steal(PySequence_GetItem(a.obj, k));
    table_model::LabelColumn converted;
    if (!column || !label_column(column.get(), converted)) {
      annotate_error("item " + std::to_string(k) + ": ");
      return annotate_error(prefix);
    }
    columns.push_back(std::move(converted));
  }
  out = std::move(columns);
  return true;
}

}  // namespace norva::py
