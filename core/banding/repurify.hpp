#pragma once
// Purity for banded tables. Every table is centred along each of its axes in
// turn under that axis's band masses; the slice means (a piece over the other
// axes) move into the table one feature smaller, created as a zero table
// when missing, and the means of order-1 tables into the intercept:
//
//   order n:  T_u  --piece along u[0]-->  T_{u \ u[0]}   (then u[1], ..)
//   order 1:  T_r  --mean-->  f0
//
// Orders run from the highest down, so every non-empty proper subset of a
// table's feature set is a table afterwards. A piece banded differently from
// the table it lands in first regrids that table onto the common refinement
// of the two labellings; band maps only ever get finer. Intercept plus the
// sum of all tables is unchanged up to rounding.

#include <map>
#include <span>
#include <vector>

#include "core/banding/banded.hpp"
#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"

namespace norva::banding {

using BandedMap = std::map<explain::FeatureSet, Banded>;

/// Centres `tables` in place under `weights` (per raw feature, one weight per
/// merged cell, each list summing to 1) and moves the means into sub-tables
/// and `f0`. On an error both are left partly updated.
Status repurify(BandedMap& tables, double& f0, std::span<const std::vector<double>> weights);

/// Adds the piece `s` (row-major over `piece_counts`, band maps
/// `piece_maps`) into `target`, regridding the target first unless each of
/// its maps already refines the piece's.
Status add_piece(Banded& target, std::span<const double> s, std::span<const std::vector<std::uint32_t>> piece_maps,
                 std::span<const std::uint64_t> piece_counts);

}  // namespace norva::banding
