#pragma once
// The column counts a model's serving rows must have when they come with
// categorical input. Column j of x is raw feature j and categorical column k
// is raw feature n_x + k, so a column too many or too few in x shifts every
// categorical column onto the wrong raw feature; these checks name the
// argument that is off instead of the categorical axis left without input.
//
//   x          one column per raw feature with a numeric axis
//   cat_x /    at most one column per raw feature with a categorical axis
//   cat_codes  (a column too few is left to the binning, which names the
//              categorical axis it misses); every column as long as x

#include <cstddef>
#include <span>
#include <string_view>

#include "core/data/binned.hpp"
#include "core/error/error.hpp"

namespace norva::data::bin {

/// How many raw features of a model are served from x (those with a numeric
/// axis) and from the categorical columns (those with a categorical axis).
struct ServeColumnCounts {
  std::size_t numeric = 0;
  std::size_t categorical = 0;
};

/// The counts of the raw features named by `provenance`.
ServeColumnCounts serve_column_counts(std::span<const AxisProvenance> provenance);

/// The serving input of one call: x's column and row counts and the row count
/// of every categorical column, given as `arg` ("cat_x" or "cat_codes").
struct ServeColumnsIn {
  std::size_t x_columns = 0;
  std::size_t n_rows = 0;
  std::span<const std::size_t> categorical_rows;
  std::string_view arg;
};

/// The shape mismatches, in this order: "x has {} columns, {model} has {}
/// numeric features", "{arg} has {} columns, {model} has {} categorical
/// features", "{arg} column {} len {} != n_rows {}" (the first such column).
/// `model` names the model in the messages ("model", "tables model").
Status check_serve_columns(const ServeColumnCounts& counts, const ServeColumnsIn& in, std::string_view model);

}  // namespace norva::data::bin
