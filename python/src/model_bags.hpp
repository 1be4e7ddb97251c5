#pragma once
// `_Model`'s per-bag methods: the replicates behind an outer-bag soup
// (bag_bank_jsons, bag_raw_scores, bag_score_variance) and their out-of-bag
// evidence (bag_oob_group_raw).

#include "python/src/py_ref.hpp"

namespace norva::py {

/// The method-table entries, each named and documented by its text signature.
PyMethodDef model_bag_bank_jsons_def();
PyMethodDef model_bag_score_variance_def();
PyMethodDef model_bag_raw_scores_def();
PyMethodDef model_bag_oob_group_raw_def();

}  // namespace norva::py
