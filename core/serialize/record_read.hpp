#pragma once
// Binary readers of the boosted-model records and of the records both model
// forms share, in the layouts the writers of record_write.hpp produce. Each
// takes the document's decoder (cursor, running charge, limit), reads its
// fields in order and returns the value with the cursor just past it, or the
// first fault; on a fault everything built so far is released.
//
// The readers judge the wire form only (limit, end of input, varint markers,
// variant indexes, bool and option bytes, UTF-8, and a tree's split count and
// depth byte). Meaning is left to the validation the document decoders run
// on the finished model. One reader serves every limit.

#include <optional>
#include <vector>

#include "core/engine/mod/model.hpp"
#include "core/serialize/decoder.hpp"

namespace norva::serialize {

/// Charge: count 8, then per grid 11 + 4 per border.
Decoded<std::vector<data::BorderGrid>> read_border_grids(Decoder& d);
/// Charge: count 8, then per entry 8 (9 for a categorical axis).
Decoded<std::vector<AxisProvenance>> read_axis_provenance(Decoder& d);
/// Variant index below 3; CategoricalTS carries its encoding byte.
Decoded<AxisKind> read_axis_kind(Decoder& d);
/// Variant index below 3.
Decoded<loss::Link> read_link(Decoder& d);
/// Variant index below 2; Approximate carries its reason string.
Decoded<engine::ExactnessMode> read_exactness_mode(Decoder& d);
/// Link (below 3), loss (below 6), optional Tweedie power taken as stored.
Decoded<loss::ObjectiveTag> read_objective_tag(Decoder& d);
/// Names, kinds, encoders, optional class labels, objective.
Decoded<engine::ModelSchema> read_model_schema(Decoder& d);
/// The option tag, then the bank's tables with their four lists as stored.
Decoded<std::optional<engine::CorrectionBank>> read_correction_bank(Decoder& d);
/// One tree of a weighted-tree pair: a split count outside 1..=8 fails after
/// the announced splits and before any leaf; the depth byte must match.
Decoded<engine::ObliviousTree> read_oblivious_tree(Decoder& d);
/// The nine persisted fields of a Model; runtime-only fields stay absent.
Decoded<engine::Model> read_model(Decoder& d);

}  // namespace norva::serialize
