// Table-model scoring: f64 bank scores rounded to f32 raw scores plus any
// offset; predictions through the inverse link; K classes through softmax.

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/scoring/score_bank.hpp"
#include "core/table_model/table_model.hpp"
#include "core/util/checked.hpp"

namespace norva::table_model {

namespace {

/// min(max(z, lo), hi) with a NaN kept NaN.
float clamp_keep_nan(float z, float lo, float hi) {
  // The explicit check returns a NaN before any comparison, so the result does not depend on how
  // std::max and std::min order a NaN operand.
  if (std::isnan(z)) return z;
  return std::min(std::max(z, lo), hi);
}

float inverse_link(loss::Link link, float z) {
  switch (link) {
    case loss::Link::Identity: return z;
    // Clamping to ±30 keeps exp finite in f32: e^30 is about 1.07e13, far below the float maximum.
    case loss::Link::Log: return std::exp(clamp_keep_nan(z, -30.0f, 30.0f));
    case loss::Link::Logit: {
      const float c = clamp_keep_nan(z, -30.0f, 30.0f);
      // The stable logistic form is chosen by sign, so the exponential taken is never above 1; a
      // NaN z fails this test and the second branch returns NaN. Example: z = -40 clamps to -30, e
      // ≈ 9.4e-14, and the result is about 9.4e-14 rather than 0.
      if (z >= 0.0f) return 1.0f / (1.0f + std::exp(-c));
      const float e = std::exp(c);
      return e / (1.0f + e);
    }
  }
  // A Link value outside the three cases is returned unchanged, as with Identity.
  return z;
}

// Maps are accepted only when all four inputs they were built from compare equal to the model's;
// these are the same four that cell_maps copies into the CellMaps.
bool maps_belong_to(const scoring::CellMaps& maps, const TableModel& model) {
  return data::grids_equal(maps.merged_grids, model.bank.merged_grids) && data::grids_equal(maps.grids, model.grids) &&
         data::provenance_equal(maps.provenance, model.provenance) &&
         maps.cat_encoders == model.schema.cat_encoders.encoders;
}

/// Softmax of one row in place, in f32; a row whose exponentials do not sum
/// to a positive finite number becomes uniform.
void softmax_row(std::span<float> z, float uniform) {
  // NaN entries are skipped when taking the maximum. An all-NaN or all -inf row, or a +inf
  // maximum, is not finite and falls back to a shift of 0.
  float m = -std::numeric_limits<float>::infinity();
  for (const float v : z) {
    if (!std::isnan(v) && v > m) m = v;
  }
  if (!std::isfinite(m)) m = 0.0f;
  float sum = 0.0f;
  for (float& v : z) {
    // Subtracting the maximum makes the largest exponent 0, so no exp exceeds 1 for finite rows.
    // Example: [1000, 1000] becomes [1, 1], sum 2, result [0.5, 0.5]. A NaN entry stays NaN and
    // makes the sum NaN.
    v = std::exp(clamp_keep_nan(v - m, -30.0f, 30.0f));
    sum += v;
  }
  // The negated comparison also catches a NaN sum, so such a row turns uniform.
  if (!(sum > 0.0f) || std::isinf(sum)) {
    for (float& v : z) v = uniform;
    return;
  }
  for (float& v : z) v = v / sum;
}

}  // namespace

// Exposes the inverse link outside this translation unit for scoring paths that bypass
// predict_binned_with.
float response_of(loss::Link link, float z) { return inverse_link(link, z); }

bool cell_maps_belong_to(const scoring::CellMaps& maps, const TableModel& model) { return maps_belong_to(maps, model); }

// The grids, provenance and encoders are copied next to the maps so that maps_belong_to can later
// reject them for a different model.
Result<scoring::CellMaps> TableModel::cell_maps() const {
  NR_ASSIGN_OR_RETURN(std::vector<scoring::RawCellMap> maps,
                      scoring::build_cell_maps_for(bank.merged_grids, schema.cat_encoders.encoders, grids, provenance));
  scoring::CellMaps out;
  out.maps = std::move(maps);
  out.merged_grids = bank.merged_grids;
  out.grids = grids;
  out.provenance = provenance;
  out.cat_encoders = schema.cat_encoders.encoders;
  return out;
}

Result<std::vector<float>> TableModel::score_raw_with(const data::BinnedMatrix& matrix,
                                                      std::optional<std::span<const float>> offset,
                                                      const scoring::CellMaps* maps) const {
  NR_TRY(validate_binned_matrix(matrix));
  const std::size_t n = matrix.n_rows;
  // A missing offset is allowed; a given one must have exactly one entry per row.
  if (offset && offset->size() != n) {
    return NrError::shape_mismatch(fmt::format("offset len {} != n_rows {}", offset->size(), n));
  }
  NR_ASSIGN_OR_RETURN(std::vector<double> scores, util::try_alloc<double>(n, "table scores"));
  // Given maps are verified first and skip rebuilding; without them the bank builds its own from
  // the encoders.
  if (maps != nullptr) {
    if (!maps_belong_to(*maps, *this)) {
      return NrError::invalid_input("cell maps were built for different grids, provenance, or categorical encoders");
    }
    NR_TRY(scoring::score_bank_binned_with_maps(scores, bank, maps->maps, matrix));
  } else {
    NR_TRY(scoring::score_bank_binned(scores, bank, schema.cat_encoders.encoders, matrix));
  }
  NR_ASSIGN_OR_RETURN(std::vector<float> raw, util::try_alloc<float>(n, "table raw scores"));
  // Adding 0.0f without an offset turns a score of -0.0 into +0.0.
  for (std::size_t r = 0; r < n; ++r) raw[r] = static_cast<float>(scores[r]) + (offset ? (*offset)[r] : 0.0f);
  return raw;
}

Result<std::vector<float>> TableModel::predict_binned_with(const data::BinnedMatrix& matrix,
                                                           std::optional<std::span<const float>> offset,
                                                           const scoring::CellMaps* maps) const {
  NR_ASSIGN_OR_RETURN(std::vector<float> z, score_raw_with(matrix, offset, maps));
  // Predictions are the raw scores, offset included, passed element by element through the model's
  // inverse link.
  for (float& v : z) v = inverse_link(link, v);
  return z;
}

Result<std::vector<scoring::CellMaps>> MultiClassTableModel::cell_maps() const {
  std::vector<scoring::CellMaps> out;
  out.reserve(classes.size());
  for (const TableModel& c : classes) {
    // The first class whose maps fail to build aborts the whole call with its error.
    NR_ASSIGN_OR_RETURN(scoring::CellMaps maps, c.cell_maps());
    out.push_back(std::move(maps));
  }
  return out;
}

Result<std::vector<float>> MultiClassTableModel::predict_raw_with(
    const data::BinnedMatrix& matrix, std::optional<std::span<const scoring::CellMaps>> maps) const {
  const std::size_t K = classes.size();
  // When maps are given, there must be exactly one set per class, taken in class order.
  if (maps && maps->size() != K) {
    return NrError::shape_mismatch(fmt::format("{} cell map set(s) for {} class(es)", maps->size(), K));
  }
  const std::size_t n = matrix.n_rows;
  // n * K is checked for overflow before anything is allocated.
  NR_ASSIGN_OR_RETURN(const std::size_t total, util::checked_mul(n, K, "multiclass tables raw size overflows usize"));
  NR_ASSIGN_OR_RETURN(std::vector<float> out, util::try_alloc<float>(total, "multiclass tables raw scores"));
  for (std::size_t k = 0; k < K; ++k) {
    NR_ASSIGN_OR_RETURN(const std::vector<float> z,
                        classes[k].score_raw_with(matrix, std::nullopt, maps ? &(*maps)[k] : nullptr));
    // Row-major layout: class k of row r sits at r * K + k; with K = 3, row 2 class 1 is index 7.
    for (std::size_t r = 0; r < n; ++r) out[r * K + k] = z[r];
  }
  return out;
}

Result<std::vector<float>> MultiClassTableModel::predict_proba_with(
    const data::BinnedMatrix& matrix, std::optional<std::span<const scoring::CellMaps>> maps) const {
  NR_ASSIGN_OR_RETURN(std::vector<float> z, predict_raw_with(matrix, maps));
  const std::size_t K = classes.size();
  const std::size_t n = matrix.n_rows;
  // Returning early avoids the 1/0 of K = 0; z is empty in both cases.
  if (n == 0 || K == 0) return z;
  // The uniform value is used only for rows whose exponential sum is not positive and finite.
  const float uniform = 1.0f / static_cast<float>(K);
  for (std::size_t r = 0; r < n; ++r) softmax_row(std::span<float>(z).subspan(r * K, K), uniform);
  return z;
}

}  // namespace norva::table_model
