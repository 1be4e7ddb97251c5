/*
 * Builds one hand-made table bank, with its schema, provenance and default mode, in a RatingCase
 * for the rating export tests. rating_case assembles it from rating_axis and region_encoder, so
 * bank axes, merged grids and schema all use the same borders. Tests take a fresh copy, edit
 * single fields, and index tables by the fixed order age, pair, region.
 */
#pragma once
// One hand-built bank with the schema around it, for the rating export tests:
//
//   raw 0 "age"     numeric, borders 1.5, 3 (cells: missing, <=1.5, <=3, >3)
//   raw 1 "region"  categorical, one channel: north 0.1, south 0.5, and the
//                   rare pool 0.9 holding east and west; base 0.5; merged
//                   borders 0.3, 0.7
//
//   f0 = -2, tables {0} dense, {1} sparse, {0, 1} dense with a band.

#include <string>
#include <vector>

#include "core/engine/mod/model.hpp"
#include "core/explain/table_bank.hpp"

namespace norva::serialize::fixture {

// The mode is left at its default, which the golden texts show as "Exact".
struct RatingCase {
  explain::TableBank bank;
  engine::ModelSchema schema;
  std::vector<AxisProvenance> provenance;
  engine::ExactnessMode mode;
};

// Raw 0 gets the age borders and any other raw gets the region borders, each with 4 cells and no
// band map, so cells are grid cells.
inline explain::AxisId rating_axis(std::uint32_t raw) {
  explain::AxisId a;
  a.raw = raw;
  a.borders = raw == 0 ? std::vector<float>{1.5f, 3.0f} : std::vector<float>{0.3f, 0.7f};
  a.cells = 4;
  return a;
}

// Each level's encoding picks its cell under the region borders 0.3 and 0.7: north 0.1 falls in
// cell 1, south 0.5 in cell 2, and the pool 0.9 in cell 3. The base 0.5 matches south, so the
// default cell is 2.
inline cat::CatEncoder region_encoder() {
  cat::CatEncoder e;
  e.raw = FeatureId{1};
  e.id = TsEncodingId{0};
  e.levels = {cat::CatLevel{"north", {}, 0.1f, 1, 3.0f}, cat::CatLevel{"south", {}, 0.5f, 2, 4.0f},
              cat::CatLevel{"__norva_rare__", {"east", "west"}, 0.9f, 3, 1.0f}};
  e.base = 0.5f;
  return e;
}

inline RatingCase rating_case() {
  RatingCase c;
  // Provenance is listed in raw order; dropping the last entry leaves raw 1 without an axis.
  c.provenance = {AxisProvenance{FeatureId{0}, AxisKind::numeric()},
                  AxisProvenance{FeatureId{1}, AxisKind::categorical(TsEncodingId{0})}};
  c.schema.feature_names = {"age", "region"};
  c.schema.feature_kinds = {AxisKind::numeric(), AxisKind::categorical(TsEncodingId{0})};
  c.schema.cat_encoders.encoders = {region_encoder()};
  // No tweedie rho, so the golden objective shows null.
  c.schema.objective = loss::ObjectiveTag{loss::Link::Log, loss::LossId::Poisson, std::nullopt};

  explain::TableBank& b = c.bank;
  b.f0 = -2.0;
  b.merged_grids = {data::BorderGrid{{1.5f, 3.0f}, 4, 0}, data::BorderGrid{{0.3f, 0.7f}, 4, 0}};
  b.w = explain::RefMeasure::product_marginals(1.0f);
  const std::vector<std::size_t> s4{4}, s44{4, 4};

  explain::EffectTable age;
  age.u = explain::FeatureSet{FeatureId{0}};
  age.axes = {rating_axis(0)};
  // Cell 2 holds 0.25, the base used by the golden Log text.
  age.values = *explain::Tensor::from_vec(s4, {0.0, -0.5, 0.25, 0.5});
  age.support = *explain::Tensor::from_vec(s4, {1.0, 10.0, 20.0, 9.0});
  age.variance = 0.5;

  explain::EffectTable region;
  region.u = explain::FeatureSet{FeatureId{1}};
  region.axes = {rating_axis(1)};
  // Cells 0 and 2 are absent and read as 0, so the export shows {0, 0.125, 0, -1}.
  region.values = explain::Tensor::from_parts({4}, explain::Tensor::Sparse{{1, 0.125}, {3, -1.0}});
  region.support = *explain::Tensor::from_vec(s4, {0.0, 12.0, 14.0, 4.0});
  region.variance = 0.25;

  explain::EffectTable pair;
  pair.u = explain::FeatureSet{FeatureId{0}, FeatureId{1}};
  pair.axes = {rating_axis(0), rating_axis(1)};
  std::vector<double> v(16), s(16), se(16);
  for (std::size_t i = 0; i < 16; ++i) {
    // Gives values from -0.5 at i = 0 through 0 at i = 8 to 0.4375 at i = 15, support cycling 0 to
    // 4, and bands 0.01 * i.
    v[i] = 0.0625 * static_cast<double>(i) - 0.5;
    s[i] = static_cast<double>(i % 5);
    se[i] = 0.01 * static_cast<double>(i);
  }
  pair.values = *explain::Tensor::from_vec(s44, v);
  pair.support = *explain::Tensor::from_vec(s44, s);
  pair.se_band = explain::SeBand{*explain::Tensor::from_vec(s44, se)};
  // The variances sum to 0.5 + 0.25 + 0.25 = 1.0, so each table's share equals its variance.
  pair.variance = 0.25;

  b.tables = {age, pair, region};
  return c;
}

}  // namespace norva::serialize::fixture
