// Saving and loading `_Model`: the binary and JSON single-model documents.
// Encoding validates and stamps a copy, decoding reads, checks versions and
// validates; a loaded model never has runtime-only fit products. The lock is
// kept throughout (documents are read and written in one pass).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/serialize/binary_codec.hpp"
#include "core/serialize/json_model.hpp"
#include "python/src/args.hpp"
#include "python/src/errors.hpp"
#include "python/src/model.hpp"
#include "python/src/model_methods.hpp"
#include "python/src/py_values.hpp"

namespace norva::py {
namespace {

inline constexpr char kToJsonDoc[] = "to_json($self)\n--\n\n";
inline constexpr auto kToJson = signature<0>(kToJsonDoc);
inline constexpr char kToBytesDoc[] = "to_bytes($self)\n--\n\n";
inline constexpr auto kToBytes = signature<0>(kToBytesDoc);
inline constexpr char kFromJsonDoc[] = "from_json(s)\n--\n\n";
inline constexpr auto kFromJson = signature<1>(kFromJsonDoc);
inline constexpr char kFromBytesDoc[] = "from_bytes(bytes)\n--\n\n";
inline constexpr auto kFromBytes = signature<1>(kFromBytesDoc);

// Encodes the shared model; an encoding failure becomes a Python exception through raise_nr.
PyObject* to_json(PyObject* self, const Args<0>&) {
  Result<std::string> text = serialize::encode_model_json(*model_of(self));
  if (!text.ok()) return raise_nr(std::move(text).error());
  return py_str(*text);
}

PyObject* to_bytes(PyObject* self, const Args<0>&) {
  Result<std::vector<std::uint8_t>> bytes = serialize::encode_model(*model_of(self));
  if (!bytes.ok()) return raise_nr(std::move(bytes).error());
  return py_bytes(*bytes);
}

// Shared by both loaders: the decoded model moves into a new shared const model and the document's
// other fields are discarded.
PyObject* wrap_doc(Result<serialize::ModelDoc> doc) {
  if (!doc.ok()) return raise_nr(std::move(doc).error());
  return wrap_model(std::make_shared<const engine::Model>(std::move(doc->model)));
}

// self is unused: the method is static and is called on the class.
PyObject* from_json(PyObject*, const Args<1>& a) {
  std::string text;
  if (!get(a[0], text)) return nullptr;
  return wrap_doc(serialize::decode_doc_json(text));
}

PyObject* from_bytes(PyObject*, const Args<1>& a) {
  std::span<const std::uint8_t> input;
  // The span views the argument's buffer; decode_doc reads it within this call, while the argument
  // is still alive.
  if (!get_bytes(a[0], input)) return nullptr;
  return wrap_doc(serialize::decode_doc(input));
}

// Adds METH_STATIC to a regular entry so the loaders are called on the class, with no instance.
PyMethodDef static_def(PyMethodDef def) {
  def.ml_flags |= METH_STATIC;
  return def;
}

}  // namespace

PyMethodDef model_to_json_def() { return method_def<kToJson, to_json>(); }
PyMethodDef model_to_bytes_def() { return method_def<kToBytes, to_bytes>(); }
PyMethodDef model_from_json_def() { return static_def(method_def<kFromJson, from_json>()); }
PyMethodDef model_from_bytes_def() { return static_def(method_def<kFromBytes, from_bytes>()); }

}  // namespace norva::py
