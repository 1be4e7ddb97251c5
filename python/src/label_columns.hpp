#pragma once
// `cat_x` label columns as the serving methods read them: every row becomes
// a code into its column's distinct labels, so a label's text is read once
// per distinct label (and matched to its level once, later, without the
// interpreter lock) however many rows carry it.

#include <optional>
#include <vector>

#include "core/table_model/serve_rows.hpp"
#include "python/src/args.hpp"

namespace norva::py {

/// `cat_x`: None, or a sequence of sequences of str. The errors are those of
/// converting a list of lists of str, with the same texts. False with the
/// error set. Lock held.
bool get_label_columns(Arg a, std::optional<std::vector<table_model::LabelColumn>>& out);

}  // namespace norva::py
