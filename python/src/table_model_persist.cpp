// Saving and loading `_TableModel` as the tables JSON document. Encoding
// validates and writes the model as it stands; decoding reads, applies the
// version rules and migrations of older documents, and validates. The lock
// is kept throughout (documents are read and written in one pass), and a
// loaded model starts with an empty serve cache.

#include <memory>
#include <string>
#include <utility>

#include "core/serialize/json_tables.hpp"
#include "python/src/args.hpp"
#include "python/src/errors.hpp"
#include "python/src/py_values.hpp"
#include "python/src/table_model.hpp"

namespace norva::py {
namespace {

inline constexpr char kFromJsonDoc[] = "from_json(s)\n--\n\n";
inline constexpr auto kFromJson = signature<1>(kFromJsonDoc);
inline constexpr char kToJsonDoc[] = "to_json($self)\n--\n\n";
inline constexpr auto kToJson = signature<0>(kToJsonDoc);

PyObject* from_json(PyObject*, const Args<1>& a) {
  std::string text;
  if (!get(a[0], text)) return nullptr;
  Result<table_model::TableModel> decoded = serialize::decode_tables_json(text);
  if (!decoded.ok()) return raise_nr(std::move(decoded).error());
  return wrap_table_model(std::make_shared<const table_model::TableModel>(std::move(*decoded)));
}

PyObject* to_json(PyObject* self, const Args<0>&) {
  Result<std::string> text = serialize::encode_tables_json(*table_model_of(self).model);
  if (!text.ok()) return raise_nr(std::move(text).error());
  return py_str(*text);
}

}  // namespace

PyMethodDef table_model_from_json_def() {
  PyMethodDef def = method_def<kFromJson, from_json>();
  def.ml_flags |= METH_STATIC;
  return def;
}

PyMethodDef table_model_to_json_def() { return method_def<kToJson, to_json>(); }

}  // namespace norva::py
