/*
 * Defines the _TableBank Python type, whose instances hold one explain::TableBank by value inside
 * their C struct. wrap_table_bank allocates through the type's tp_alloc slot and move-constructs
 * the bank in place. table_bank_dealloc runs the bank's destructor before freeing, because
 * Python's allocator runs no C++ constructors or destructors. The type is built once, on first
 * use, and Python code cannot instantiate it. The getters and methods only read the bank.
 */
#include "python/src/table_bank.hpp"

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "core/explain/bank_readouts.hpp"
#include "core/explain/score_cells.hpp"
#include "python/src/args.hpp"
#include "python/src/errors.hpp"
#include "python/src/heap_type.hpp"
#include "python/src/py_values.hpp"

namespace norva::py {
namespace {

// Each instance is the Python header followed by the bank, which wrap_table_bank constructs in
// place.
struct TableBankObject {
  PyObject_HEAD
  explain::TableBank bank;
};

const explain::TableBank& bank_of(PyObject* self) { return reinterpret_cast<TableBankObject*>(self)->bank; }

void table_bank_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The destructor is called by hand because the memory is released with tp_free, not delete.
  reinterpret_cast<TableBankObject*>(self)->bank.~TableBank();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // Instances of a heap type hold a reference to that type, so it is dropped last.
  Py_DECREF(type);
}

PyObject* get_f0(PyObject* self, void*) { return PyFloat_FromDouble(bank_of(self).f0); }

PyObject* get_n_tables(PyObject* self, void*) {
  const explain::TableBank& bank = bank_of(self);
  // Plain and factored tables are counted together: 3 plain and 2 factored report 5.
  return PyLong_FromSize_t(bank.tables.size() + bank.factored.size());
}

inline constexpr char kScoreCellsDoc[] = "score_cells($self, cells)\n--\n\n";
inline constexpr auto kScoreCells = signature<1>(kScoreCellsDoc);

PyObject* score_cells(PyObject* self, const Args<1>& a) {
  std::vector<std::uint32_t> cells;
  // A failed conversion of `cells` already has its Python error set. Core scoring errors are
  // raised through raise_nr.
  if (!get(a[0], cells)) return nullptr;
  Result<double> value = explain::score_cells(bank_of(self), cells);
  if (!value.ok()) return raise_nr(std::move(value).error());
  return PyFloat_FromDouble(*value);
}

inline constexpr char kSobolDoc[] = "sobol($self)\n--\n\n";
inline constexpr auto kSobol = signature<0>(kSobolDoc);

PyObject* sobol(PyObject* self, const Args<0>&) { return sobol_list(bank_of(self)); }

PyMethodDef g_methods[] = {
    method_def<kScoreCells, score_cells>(),
    method_def<kSobol, sobol>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"f0", get_f0, nullptr, nullptr, nullptr},
    {"n_tables", get_n_tables, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("Low-level Python table-bank wrapper.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(table_bank_dealloc)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION stops Python code from calling _TableBank(), so instances come only from
// wrap_table_bank.
PyType_Spec g_spec = {
    "_TableBank",
    static_cast<int>(sizeof(TableBankObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_slots,
};

ObjectCell g_type;

}  // namespace

PyObject* table_bank_type() {
  // The type is created on the first call and the stored class object is returned afterwards.
  return g_type.get([] { return type_from_bare_spec(&g_spec); });
}

PyObject* wrap_table_bank(explain::TableBank bank) {
  PyObject* type = table_bank_type();
  if (type == nullptr) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  // The item count of 0 asks for no variable-size part.
  PyObject* self = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (self == nullptr) return nullptr;
  // Placement new runs the bank's move constructor in the memory tp_alloc returned, which held no
  // constructed bank.
  new (&reinterpret_cast<TableBankObject*>(self)->bank) explain::TableBank(std::move(bank));
  return self;
}

PyObject* sobol_list(const explain::TableBank& bank) {
  return py_support_variances(explain::sobol(bank));
}

}  // namespace norva::py
