// Readers of the Model record: base score, weighted trees, then the shared
// fields, the schema, the version and the optional correction bank.

#include <fmt/format.h>

#include "core/serialize/record_read.hpp"

namespace norva::serialize {
namespace {

// The fields are read in wire order (axis u32, bin_le u8, missing_left bool); reading them in
// another order would misread every later byte.
Decoded<engine::Split> read_split(Decoder& d) {
  engine::Split s;
  NR_ASSIGN_OR_RETURN(s.axis, d.read_u32());
  NR_ASSIGN_OR_RETURN(s.bin_le, d.read_u8());
  NR_ASSIGN_OR_RETURN(s.missing_left, d.read_bool());
  return s;
}

Decoded<engine::WeightedTree> read_weighted_tree(Decoder& d) {
  engine::WeightedTree wt;
  // The weight comes before its tree on the wire.
  NR_ASSIGN_OR_RETURN(wt.weight, d.read_f32());
  NR_ASSIGN_OR_RETURN(wt.tree, read_oblivious_tree(d));
  return wt;
}

// These adapters give read_list a function to call per element.
Decoded<std::uint32_t> read_one_u32(Decoder& d) { return d.read_u32(); }

Decoded<std::vector<std::uint32_t>> read_u32s(Decoder& d) { return d.read_list<std::uint32_t>(read_one_u32); }

Decoded<double> read_one_f64(Decoder& d) { return d.read_f64(); }

// The four lists are read in order and their lengths are not compared with one another here; that
// is left to the later model validation.
Decoded<engine::CorrectionTable> read_correction_table(Decoder& d) {
  engine::CorrectionTable t;
  NR_ASSIGN_OR_RETURN(t.axes, read_u32s(d));
  NR_ASSIGN_OR_RETURN(t.shape, read_u32s(d));
  NR_ASSIGN_OR_RETURN(t.bin_to_cell, d.read_list<std::vector<std::uint32_t>>(read_u32s));
  NR_ASSIGN_OR_RETURN(t.values, d.read_list<double>(read_one_f64));
  return t;
}

}  // namespace

Decoded<engine::ObliviousTree> read_oblivious_tree(Decoder& d) {
  NR_ASSIGN_OR_RETURN(const std::uint64_t n, d.read_count());
  auto depth_range_fault = [&] {
    return DecodeFault::message(fmt::format("oblivious tree depth {} outside 1..={}", n, engine::kMaxDepth));
  };
  // A zero count fails before any split is read.
  if (n == 0) return depth_range_fault();
  // Every announced split is read (and charged) before the count is judged,
  // so a forged count meets the end of the input or the limit first.
  std::vector<engine::Split> splits;
  // Reserve and push go through the decoder, so the list's growth counts against its running
  // charge and limit.
  NR_TRY(d.reserve_for_count(splits, n));
  for (std::uint64_t i = 0; i < n; ++i) {
    NR_ASSIGN_OR_RETURN(engine::Split s, read_split(d));
    NR_TRY(Decoder::push(splits, std::move(s)));
  }
  // With the 1..=8 range, a count of 9 still reads nine splits and only then fails here.
  if (n > engine::kMaxDepth) return depth_range_fault();
  // The one list sized exactly ahead of its elements: at most 256 slots.
  std::vector<float> leaves(engine::ObliviousTree::leaf_slots(static_cast<unsigned>(n)));
  for (float& v : leaves) {
    NR_ASSIGN_OR_RETURN(v, d.read_f32());
  }
  // The depth byte comes after the leaves; finish_oblivious_tree judges it, and its error text is
  // carried over into a DecodeFault.
  NR_ASSIGN_OR_RETURN(const std::uint8_t depth, d.read_u8());
  Result<engine::ObliviousTree> tree = engine::finish_oblivious_tree(std::move(splits), std::move(leaves), depth);
  if (!tree.ok()) return DecodeFault::message(tree.error().message());
  return std::move(tree).value();
}

Decoded<std::optional<engine::CorrectionBank>> read_correction_bank(Decoder& d) {
  // When the option tag says absent, nothing more is read and the result is an empty optional.
  NR_ASSIGN_OR_RETURN(const bool present, d.read_option_tag());
  if (!present) return std::optional<engine::CorrectionBank>{};
  engine::CorrectionBank bank;
  NR_ASSIGN_OR_RETURN(bank.tables, d.read_list<engine::CorrectionTable>(read_correction_table));
  return std::optional<engine::CorrectionBank>{std::move(bank)};
}

Decoded<engine::Model> read_model(Decoder& d) {
  engine::Model m;
  // The read order mirrors the writer's field order, and the fields of m not read here keep their
  // default values.
  NR_ASSIGN_OR_RETURN(m.f0, d.read_f32());
  NR_ASSIGN_OR_RETURN(m.trees, d.read_list<engine::WeightedTree>(read_weighted_tree));
  NR_ASSIGN_OR_RETURN(m.grids, read_border_grids(d));
  NR_ASSIGN_OR_RETURN(m.provenance, read_axis_provenance(d));
  NR_ASSIGN_OR_RETURN(m.link, read_link(d));
  NR_ASSIGN_OR_RETURN(m.mode, read_exactness_mode(d));
  NR_ASSIGN_OR_RETURN(m.schema, read_model_schema(d));
  NR_ASSIGN_OR_RETURN(m.schema_version, d.read_u32());
  NR_ASSIGN_OR_RETURN(m.correction, read_correction_bank(d));
  return m;
}

}  // namespace norva::serialize
