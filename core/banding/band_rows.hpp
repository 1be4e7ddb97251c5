#pragma once
// The row material of one banding run, made from the caller's rows:
//
//   reference weights  per raw feature, the bank's normalized measure per merged cell
//   templates          per raw feature, the axis every emitted table uses for it
//   positions          per raw feature, the place of every merged cell along its axis
//                      (identity, except categorical levels ordered by mean target)
//   selection          up to max_select_rows rows, in a seeded shuffled order,
//                      halves: first floor(m / 2) rows half 0, the rest half 1
//   pseudo rows        cells drawn independently per feature from the measure
//   row values         every interaction's value at every selection and pseudo row
//
// One PCG-XSL-RR-128/64 stream, seeded from `seed`, serves first the
// Fisher-Yates shuffle of all rows (i from n-1 down to 1, j uniform in
// [0, i]) and then, continuing, the pseudo cells feature by feature. Nothing
// else is random, so the material is a function of the seed, rows and bank.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/banding/banded.hpp"
#include "core/error/error.hpp"
#include "core/explain/axis_id.hpp"
#include "core/explain/table_bank.hpp"

namespace norva::banding {

/// The per-row inputs of banding, borrowed from the caller.
struct BandRows {
  std::span<const std::vector<std::uint32_t>> cells;  // per raw feature, the merged cell of every row
  std::span<const double> h;       // loss curvature at the model's score
  std::span<const double> mass;    // effective row mass (weight × exposure)
  std::span<const double> target;  // the model's raw score
  double sigma = 0.0;              // noise scale
  double mse_cap = 0.0;            // deviance cap on the mean squared move
};

/// The per-row values in order h, mass, target: h and mass finite and >= 0,
/// target finite. The first bad value is the invalid input naming its
/// argument and row, as "mass[12] must be finite and >= 0, got -1".
Status check_band_rows(const BandRows& rows);

/// Per raw feature its axis template: interactions first (in order), then
/// main effects; the first table naming a feature wins.
Result<std::vector<std::optional<explain::AxisId>>> axis_templates(const explain::TableBank& bank,
                                                                   std::span<const Inter> inters);

/// Per raw feature the position of every merged cell, and the ascending ids
/// of the features whose positions are not the identity. Categorical
/// (joint-channel) axes of 4 or more cells order their levels by the
/// mass-weighted mean target, levels without mass next, NaN means last, ties
/// in cell order.
struct AxisPositions {
  std::vector<std::vector<std::uint32_t>> positions;
  std::vector<std::uint32_t> reordered;
};
Result<AxisPositions> axis_positions(std::span<const std::optional<explain::AxisId>> templates,
                                     std::span<const std::uint64_t> cell_counts, const BandRows& rows);

/// The sampled rows: selection, halves, the selection and pseudo row sets
/// and the curvature totals of the three cut passes.
struct RowSample {
  std::vector<std::uint64_t> selection;  // training row of every selection row
  std::vector<std::uint8_t> halves;      // 0 or 1 per selection row
  RowSet sel;                            // weights: h
  RowSet pseudo;                         // weights: the pseudo weight
  double h_all = 0.0;                    // H: all selection rows
  std::array<double, 2> h_half{};        // H0, H1
  std::array<double, 2> pseudo_weight{};  // per half: share × H_k / max(pseudo_rows, 1)
};
Result<RowSample> sample_rows(const BandRows& rows, std::span<const std::vector<double>> weights,
                              std::uint64_t seed, std::uint64_t max_select_rows, std::uint64_t pseudo_rows,
                              double pseudo_share);

/// The value of `inter` at every row of `set`, narrowed to f32.
Result<std::vector<float>> eval_rows(const Inter& inter, const RowSet& set);

}  // namespace norva::banding
