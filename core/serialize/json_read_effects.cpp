/*
 * Reads the records of a table bank from JSON: sparse entries, tensor data, tensors, the reference
 * measure, factored boxes and factored effects. Records go through read_record and variants
 * through read_enum, each with a callback indexed by the key or variant order of the constant
 * tables, and the values are put into locals through store. read_tensor builds its result through
 * Tensor::from_parts only after both fields are read. read_ref_measure collects a single float
 * parameter and picks a factory by the variant index. The feature-set and axis fields of an effect
 * are handed to the axes readers.
 */
#include "core/serialize/json_read_effects.hpp"

#include <array>
#include <utility>

#include "core/serialize/json_read_axes.hpp"
#include "core/serialize/json_record.hpp"

namespace norva::serialize::json {
namespace {

constexpr Record<2> kTensor{"struct Tensor", {{{"shape"}, {"data"}}}};
constexpr Record<2> kSparseEntry{"struct SparseEntry", {{{"index"}, {"value"}}}};
constexpr Record<5> kFactoredEffect{"struct FactoredEffect",
                                    {{{"u"}, {"axes"}, {"per_axis_w"}, {"boxes"}, {"variance"}}}};
constexpr Record<2> kFactoredBox{"struct FactoredBox", {{{"p"}, {"low"}}}};
// Both one-key variant records fill the same float in read_ref_measure: laplace for
// ProductMarginals and floor for ExposureMarginals.
constexpr Record<1> kProductMarginals{"struct variant RefMeasure::ProductMarginals", {{{"laplace"}}}};
constexpr Record<1> kExposureMarginals{"struct variant RefMeasure::ExposureMarginals", {{{"floor"}}}};

// Variant order is the persisted tag order of RefMeasure::Tag.
constexpr std::array<Variant, 4> kRefMeasureVariants{{{"ProductMarginals", VariantShape::Struct},
                                                      {"Uniform"},
                                                      {"Joint"},
                                                      {"ExposureMarginals", VariantShape::Struct}}};
// Both variants are Newtype, holding their list directly. read_tensor_data maps index 0 to a list
// of doubles and 1 to a list of sparse entries.
constexpr std::array<Variant, 2> kTensorDataVariants{{{"Dense", VariantShape::Newtype},
                                                      {"Sparse", VariantShape::Newtype}}};

Result<std::vector<double>> read_f64_list(JsonReader& r) { return read_vector<double>(r, read_f64); }

// Wraps the member call as a free function so that read_flag_list can hand it to read_vector as an
// element reader.
Result<bool> read_flag(JsonReader& r) { return r.read_bool(); }

Result<std::vector<bool>> read_flag_list(JsonReader& r) { return read_vector<bool>(r, read_flag); }

}  // namespace

Result<explain::SparseEntry> read_sparse_entry(JsonReader& r) {
  explain::SparseEntry e;
  NR_TRY(read_record(r, kSparseEntry, [&](std::size_t i) -> Status {
    // Index 0 is read as a 64-bit unsigned; the other index is read as an f64.
    if (i == 0) return store(e.index, read_unsigned<std::uint64_t>(r));
    return store(e.value, r.read_f64());
  }));
  return e;
}

Result<explain::Tensor::Data> read_tensor_data(JsonReader& r) {
  explain::Tensor::Data data;
  NR_TRY(read_enum(r, kTensorDataVariants, [&](std::size_t v) -> Status {
    // data takes the alternative of whichever list was read: the double vector for Dense, the
    // SparseEntry vector for Sparse.
    if (v == 0) return store(data, read_f64_list(r));
    return store(data, read_vector<explain::SparseEntry>(r, read_sparse_entry));
  }));
  return data;
}

Result<explain::Tensor> read_tensor(JsonReader& r) {
  // Shape and data are kept in locals, not in a Tensor, because from_parts is called only once
  // both are known; its result is returned directly.
  std::vector<std::uint32_t> shape;
  explain::Tensor::Data data;
  NR_TRY(read_record(r, kTensor, [&](std::size_t i) -> Status {
    if (i == 0) return store(shape, read_vector<std::uint32_t>(r, read_unsigned<std::uint32_t>));
    return store(data, read_tensor_data(r));
  }));
  return explain::Tensor::from_parts(std::move(shape), std::move(data));
}

Result<explain::RefMeasure> read_ref_measure(JsonReader& r) {
  // Stays 0 for Uniform and Joint, whose factories take no parameter.
  float parameter = 0.0f;
  NR_ASSIGN_OR_RETURN(const std::size_t v, read_enum(r, kRefMeasureVariants, [&](std::size_t v) -> Status {
                        // Only variants 0 and 3 are Struct-shaped, and any index other than 0
                        // selects kExposureMarginals.
                        return read_record(r, v == 0 ? kProductMarginals : kExposureMarginals,
                                           [&](std::size_t) { return store(parameter, r.read_f32()); });
                      }));
  // The cast relies on kRefMeasureVariants following the order of RefMeasure::Tag.
  // ExposureMarginals breaks out to the trailing return, which also covers any value outside the
  // four cases.
  switch (static_cast<explain::RefMeasure::Tag>(v)) {
    case explain::RefMeasure::Tag::ProductMarginals: return explain::RefMeasure::product_marginals(parameter);
    case explain::RefMeasure::Tag::Uniform: return explain::RefMeasure::uniform();
    case explain::RefMeasure::Tag::Joint: return explain::RefMeasure::joint();
    case explain::RefMeasure::Tag::ExposureMarginals: break;
  }
  return explain::RefMeasure::exposure_marginals(parameter);
}

Result<explain::FactoredBox> read_factored_box(JsonReader& r) {
  explain::FactoredBox b;
  NR_TRY(read_record(r, kFactoredBox, [&](std::size_t i) -> Status {
    if (i == 0) return store(b.p, read_f64_list(r));
    // low is a list of lists of bools, each inner list read by read_flag_list.
    return store(b.low, read_vector<std::vector<bool>>(r, read_flag_list));
  }));
  return b;
}

Result<explain::FactoredEffect> read_factored_effect(JsonReader& r) {
  explain::FactoredEffect f;
  // Key order: u 0, axes 1, per_axis_w 2, boxes 3, variance 4. The lengths of axes, per_axis_w and
  // boxes are not compared here.
  NR_TRY(read_record(r, kFactoredEffect, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return store(f.u, read_feature_set(r));
      case 1: return store(f.axes, read_axis_list(r));
      case 2: return store(f.per_axis_w, read_vector<std::vector<double>>(r, read_f64_list));
      case 3: return store(f.boxes, read_vector<explain::FactoredBox>(r, read_factored_box));
      default: return store(f.variance, r.read_f64());
    }
  }));
  return f;
}

Result<std::vector<explain::FactoredEffect>> read_factored_effects(JsonReader& r) {
  return read_vector<explain::FactoredEffect>(r, read_factored_effect);
}

}  // namespace norva::serialize::json
