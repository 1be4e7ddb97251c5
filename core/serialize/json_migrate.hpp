#pragma once
// Version rules of the JSON document readers, applied after a document has
// been read and before its envelope checks. They refuse labels this build
// cannot hold, relabel older labels where the contents allow it, and refuse
// contents newer than their label. A migration rewrites version labels only,
// never content.
//
// Single boosted model (e: envelope label, m: model label, n: what the trees
// need):
//
//   e > 7                      -> "unsupported schema_version ..."
//   e >= n                     -> envelope checks
//   m != e                     -> "envelope schema_version e disagrees ..."
//   e == 1 (the one migration) -> relabel both 2; n == 2: envelope checks,
//                                 else "no migration path ... from 2 to n"
//   otherwise                  -> "no migration path ... from e to n"
//
// The multiclass boosted document has no rule of its own: its envelope
// checks alone judge its labels.

#include "core/error/error.hpp"
#include "core/serialize/envelope.hpp"

namespace norva::serialize {

/// The single-model rules above, relabelling `doc` in place when it migrates.
Status apply_model_doc_json_rules(ModelDoc& doc);

}  // namespace norva::serialize
