/*
 * Reads boosted models from JSON. read_model walks the nine-key Model record and hands each field
 * to a reader here or in the axes and schema readers; read_multiclass_model calls read_model once
 * per class. Most records use the common read_record path. Oblivious trees, however, are parsed by
 * hand in an array form and an object form, chosen by read_oblivious_tree from the next token, and
 * both end in finish_tree. Weighted trees are two-element arrays read token by token.
 */
#include "core/serialize/json_read_model.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "core/serialize/json_read_axes.hpp"
#include "core/serialize/json_read_schema.hpp"
#include "core/serialize/json_record.hpp"

namespace norva::serialize::json {
namespace {

// correction is the only Defaulted key; as index 8 it reaches the default branch in read_model.
constexpr Record<9> kModel{"struct Model",
                           {{{"f0"},
                             {"trees"},
                             {"grids"},
                             {"provenance"},
                             {"link"},
                             {"mode"},
                             {"schema"},
                             {"schema_version"},
                             {"correction", Presence::Defaulted}}}};
// bin_le is read as 8 bits and axis as 32 bits in read_split.
constexpr Record<3> kSplit{"struct Split", {{{"axis"}, {"bin_le"}, {"missing_left"}}}};
constexpr Record<1> kCorrectionBank{"struct CorrectionBank", {{{"tables"}}}};
constexpr Record<4> kCorrectionTable{"struct CorrectionTable",
                                     {{{"axes"}, {"shape"}, {"bin_to_cell"}, {"values"}}}};
constexpr Record<3> kMultiClassModel{"struct MultiClassModel",
                                     {{{"classes"}, {"class_labels"}, {"schema_version"}}}};
constexpr Record<1> kApproximate{"struct variant ExactnessMode::Approximate", {{{"reason"}}}};
constexpr std::array<Variant, 2> kModeVariants{{{"Exact"}, {"Approximate", VariantShape::Struct}}};

// Type names used in the error texts of the hand-parsed tree and pair.
constexpr std::string_view kTreeText = "struct ObliviousTree";
constexpr std::string_view kPairText = "a tuple of size 2";
// The order of these keys fixes the seen[] slots and the switch cases in read_tree_object.
constexpr std::array<std::string_view, 3> kTreeKeys{"splits", "leaves", "depth"};

// n is the number of elements found before the array ended, e.g. "invalid length 1, expected
// struct ObliviousTree" when only the splits are present.
std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

Result<std::vector<engine::Split>> read_splits(JsonReader& r) { return read_vector<engine::Split>(r, read_split); }

// Checks the three values as read and raises a failure of the tree check at
// the place reached.
Result<engine::ObliviousTree> finish_tree(JsonReader& r, std::vector<engine::Split> splits, std::vector<float> leaves,
                                          std::uint8_t depth) {
  // finish_oblivious_tree checks splits, leaves and depth together. Its message is raised again
  // through r.fail so that the error carries the reader's position after the last value read.
  auto tree = engine::finish_oblivious_tree(std::move(splits), std::move(leaves), depth);
  if (!tree.ok()) return r.fail(tree.error().message());
  return std::move(tree).value();
}

// [splits, leaves, depth] with exactly max(8, 2^n) leaves for n splits.
Result<engine::ObliviousTree> read_tree_array(JsonReader& r) {
  NR_ASSIGN_OR_RETURN(bool more, r.enter_array());
  // An empty array fails with length 0 before any field is read.
  if (!more) return r.fail(invalid_length(0, kTreeText));
  NR_ASSIGN_OR_RETURN(std::vector<engine::Split> splits, read_splits(r));
  const std::size_t n = splits.size();
  // The depth bound is checked as soon as the splits are read, before the leaves, so the leaf
  // count computed next is bounded; a count of 0 or above kMaxDepth is refused here.
  if (n == 0 || n > engine::kMaxDepth) {
    return r.fail(fmt::format("oblivious tree depth {} outside 1..={}", n, engine::kMaxDepth));
  }
  NR_ASSIGN_OR_RETURN(more, r.array_next());
  if (!more) return r.fail(invalid_length(1, kTreeText));

  // The split count has passed its bound, so this buffer holds at most 256.
  const std::size_t slots = engine::ObliviousTree::leaf_slots(static_cast<unsigned>(n));
  // e.g. 3 splits give 8 slots and 5 splits give 32, per the max(8, 2^n) rule; the message names
  // that count.
  const std::string leaves_text = fmt::format("{} oblivious-tree leaf values", slots);
  // Peeking first gives a type error that names the expected leaf count when the leaves are not an
  // array.
  if (r.peek() != JsonReader::Next::Array) return r.invalid_type(leaves_text);
  // The vector is sized up front and filled by index, so the array can never hold more than slots
  // values.
  std::vector<float> leaves(slots);
  NR_ASSIGN_OR_RETURN(bool leaf_more, r.enter_array());
  for (std::size_t k = 0; k < slots; ++k) {
    // Too few leaves: k is the number already read, so 5 of 8 reports "invalid length 5, expected
    // 8 oblivious-tree leaf values".
    if (!leaf_more) return r.fail(invalid_length(k, leaves_text));
    NR_ASSIGN_OR_RETURN(leaves[k], r.read_f32());
    NR_ASSIGN_OR_RETURN(leaf_more, r.array_next());
  }
  // A value beyond slots is refused rather than read.
  if (leaf_more) return r.fail_next("trailing characters");

  NR_ASSIGN_OR_RETURN(more, r.array_next());
  if (!more) return r.fail(invalid_length(2, kTreeText));
  // depth is taken as an 8-bit unsigned; finish_tree compares it with the splits and leaves.
  NR_ASSIGN_OR_RETURN(std::uint8_t depth, read_unsigned<std::uint8_t>(r));
  NR_ASSIGN_OR_RETURN(engine::ObliviousTree tree, finish_tree(r, std::move(splits), std::move(leaves), depth));
  NR_ASSIGN_OR_RETURN(more, r.array_next());
  // A fourth element in the tree array is refused.
  if (more) return r.fail_next("trailing characters");
  return tree;
}

Result<engine::ObliviousTree> read_tree_object(JsonReader& r) {
  std::vector<engine::Split> splits;
  std::vector<float> leaves;
  std::uint8_t depth = 0;
  // Marks, by kTreeKeys index, which keys appeared at least once.
  bool seen[3] = {false, false, false};
  NR_ASSIGN_OR_RETURN(bool more, r.enter_object());
  while (more) {
    NR_ASSIGN_OR_RETURN(std::string_view key, r.object_key());
    std::size_t i = 0;
    while (i < kTreeKeys.size() && kTreeKeys[i] != key) ++i;
    if (i == kTreeKeys.size()) {
      // The error lists every accepted key through name_list.
      return r.fail(fmt::format("unknown field `{}`, expected {}", key, name_list(kTreeKeys.data(), kTreeKeys.size())));
    }
    seen[i] = true;  // a repeated key replaces the earlier value
    switch (i) {
      case 0: NR_TRY(store(splits, read_splits(r))); break;
      case 1: NR_TRY(store(leaves, read_vector<float>(r, read_f32))); break;
      default: NR_TRY(store(depth, read_unsigned<std::uint8_t>(r))); break;
    }
    NR_ASSIGN_OR_RETURN(more, r.object_next());
  }
  // Missing keys are reported in kTreeKeys order, so a tree lacking both splits and depth names
  // splits first.
  for (std::size_t i = 0; i < kTreeKeys.size(); ++i) {
    if (!seen[i]) return r.fail(fmt::format("missing field `{}`", kTreeKeys[i]));
  }
  // Unlike the array form, no split-count or leaf-count check runs before finish_tree here.
  return finish_tree(r, std::move(splits), std::move(leaves), depth);
}

}  // namespace

Result<engine::Split> read_split(JsonReader& r) {
  engine::Split s;
  NR_TRY(read_record(r, kSplit, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return store(s.axis, read_unsigned<std::uint32_t>(r));
      case 1: return store(s.bin_le, read_unsigned<std::uint8_t>(r));
      default: return store(s.missing_left, r.read_bool());
    }
  }));
  return s;
}

Result<engine::ObliviousTree> read_oblivious_tree(JsonReader& r) {
  // The token type picks the form; anything other than an array or an object fails as the wrong
  // type.
  switch (r.peek()) {
    case JsonReader::Next::Array: return read_tree_array(r);
    case JsonReader::Next::Object: return read_tree_object(r);
    default: return r.invalid_type(kTreeText);
  }
}

// [alpha, tree]
Result<engine::WeightedTree> read_weighted_tree(JsonReader& r) {
  // The pair must be an array; an object is refused here even though trees accept one.
  if (r.peek() != JsonReader::Next::Array) return r.invalid_type(kPairText);
  engine::WeightedTree wt;
  NR_ASSIGN_OR_RETURN(bool more, r.enter_array());
  if (!more) return r.fail(invalid_length(0, kPairText));
  // The first element is the f32 weight, the second the tree.
  NR_ASSIGN_OR_RETURN(wt.weight, r.read_f32());
  NR_ASSIGN_OR_RETURN(more, r.array_next());
  if (!more) return r.fail(invalid_length(1, kPairText));
  NR_ASSIGN_OR_RETURN(wt.tree, read_oblivious_tree(r));
  NR_ASSIGN_OR_RETURN(more, r.array_next());
  // A third element is refused.
  if (more) return r.fail_next("trailing characters");
  return wt;
}

Result<engine::CorrectionTable> read_correction_table(JsonReader& r) {
  engine::CorrectionTable t;
  NR_TRY(read_record(r, kCorrectionTable, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return store(t.axes, read_vector<std::uint32_t>(r, read_unsigned<std::uint32_t>));
      case 1: return store(t.shape, read_vector<std::uint32_t>(r, read_unsigned<std::uint32_t>));
      case 2:
        // bin_to_cell is a list of uint32 lists, one inner list per element; its lengths are not
        // compared with axes or shape.
        return store(t.bin_to_cell, read_vector<std::vector<std::uint32_t>>(r, [](JsonReader& r) {
                       return read_vector<std::uint32_t>(r, read_unsigned<std::uint32_t>);
                     }));
      default: return store(t.values, read_vector<double>(r, read_f64));
    }
  }));
  return t;
}

Result<std::optional<engine::CorrectionBank>> read_correction(JsonReader& r) {
  std::optional<engine::CorrectionBank> out;
  // Only a non-null value reaches this lambda, which reads the one-key CorrectionBank record and
  // returns the bank.
  NR_TRY(read_optional(r, out, [&]() -> Result<engine::CorrectionBank> {
    engine::CorrectionBank bank;
    NR_TRY(read_record(r, kCorrectionBank, [&](std::size_t) {
      return store(bank.tables, read_vector<engine::CorrectionTable>(r, read_correction_table));
    }));
    return bank;
  }));
  return out;
}

Result<engine::ExactnessMode> read_exactness_mode(JsonReader& r) {
  std::string reason;
  // Approximate is the only Struct-shaped variant; for Exact, reason stays empty and is not used.
  NR_ASSIGN_OR_RETURN(std::size_t v, read_enum(r, kModeVariants, [&](std::size_t) -> Status {
    return read_record(r, kApproximate, [&](std::size_t) { return store(reason, r.read_string()); });
  }));
  if (v == 0) return engine::ExactnessMode::exact();
  return engine::ExactnessMode::approximate(std::move(reason));
}

Result<engine::Model> read_model(JsonReader& r) {
  engine::Model m;
  NR_TRY(read_record(r, kModel, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return store(m.f0, r.read_f32());
      case 1: return store(m.trees, read_vector<engine::WeightedTree>(r, read_weighted_tree));
      case 2: return store(m.grids, read_grid_list(r));
      case 3: return store(m.provenance, read_provenance_list(r));
      // link is read by the same read_link that the schema's objective uses.
      case 4: return store(m.link, read_link(r));
      case 5: return store(m.mode, read_exactness_mode(r));
      case 6: return store(m.schema, read_model_schema(r));
      case 7: return store(m.schema_version, read_unsigned<std::uint32_t>(r));
      default: return store(m.correction, read_correction(r));
    }
  }));
  return m;
}

Result<engine::MultiClassModel> read_multiclass_model(JsonReader& r) {
  engine::MultiClassModel mc;
  NR_TRY(read_record(r, kMultiClassModel, [&](std::size_t i) -> Status {
    switch (i) {
      // Each class is a full Model record, carrying its own schema and schema_version next to the
      // container's.
      case 0: return store(mc.classes, read_vector<engine::Model>(r, read_model));
      case 1: return store(mc.class_labels, read_vector<std::string>(r, read_string));
      default: return store(mc.schema_version, read_unsigned<std::uint32_t>(r));
    }
  }));
  return mc;
}

}  // namespace norva::serialize::json
