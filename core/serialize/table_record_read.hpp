#pragma once
// Binary readers of the table-model records, in the layouts the writers of
// table_record_write.hpp produce. Each takes the document's decoder (cursor,
// running charge, limit), reads its fields in order and returns the value
// with the cursor just past it, or the first fault; on a fault everything
// built so far is released.
//
// The readers judge the wire form only (limit, end of input, varint markers,
// the TensorData, RefMeasure and Link indexes, option tags, bool bytes,
// UTF-8). Every count, extent, index and number is taken as stored, so a
// sparse tensor whose shape claims 2^60 cells costs only its stored entries;
// meaning is left to the table-model validation the document decoders run on
// the finished model. One reader serves every limit.

#include <vector>

#include "core/explain/axis_id.hpp"
#include "core/explain/factored.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/tensor.hpp"
#include "core/serialize/decoder.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::serialize {

/// A count, then that many u32 ids in stored order (no sorting, no bound).
Decoded<explain::FeatureSet> read_feature_set(Decoder& d);
/// A count, then per axis: raw u32, borders (f32 list), cells u32, optional
/// channel bytes (each byte its own id, 251..=255 included), optional bands.
Decoded<std::vector<explain::AxisId>> read_axis_ids(Decoder& d);
/// Shape (u32 list), then the TensorData index below 2: Dense (f64 list) or
/// Sparse (entries of u64 index and f64 value), as stored.
Decoded<explain::Tensor> read_tensor(Decoder& d);
/// A count, then per effect: feature set, axes, weight lists, boxes (corner
/// list and bool masks), variance.
Decoded<std::vector<explain::FactoredEffect>> read_factored_effects(Decoder& d);
/// Bank (f0, tables, merged grids, reference measure, factored effects; no
/// total variance), grids, provenance, link, mode, schema, schema_version.
Decoded<table_model::TableModel> read_table_model(Decoder& d);

}  // namespace norva::serialize
