// Factored boxes as threshold boxes for the rating export.
//
// A plain axis's mask over cells 0 (missing), 1 .. K-1 (intervals) becomes a
// short list of pieces, each a threshold t, a missing flag and a 2×2 matrix
// M[new side][old side] (side 1 = low) applied to the corner values along
// the axis's bit. A piece puts a present value v on its low side when
// v <= t, a missing value when its flag is set. Summed over the pieces, the
// corner read for a row equals the box's corner at the row's cell:
//
//   threshold mask  m = [m0, 1, .., 1, 0, .., 0]      one identity piece
//   any other mask  constant piece (the last interval cell's side)
//                   + one step per change between neighbouring interval cells
//                   + the missing cell's difference, carried by the first
//                     step of the same sign or by a +/- pair at t0

#include <fmt/format.h>

#include <array>

#include "core/explain/factored.hpp"

namespace norva::explain {

namespace {

struct Piece {
  float threshold = 0.0f;
  bool missing_low = false;
  std::array<std::array<int, 2>, 2> m{};  // m[new side][old side]
  bool identity = false;
};

std::vector<Piece> plain_axis_pieces(const std::vector<bool>& mask, const std::vector<float>& borders) {
  const std::size_t K = mask.size();
  std::vector<Piece> pieces;
  if (mask[1]) {
    std::size_t first_high = 0;
    for (std::size_t c = 2; c < K; ++c) {
      if (!mask[c]) {
        first_high = c;
        break;
      }
    }
    if (first_high != 0) {
      bool rest_high = true;
      for (std::size_t c = first_high + 1; c < K; ++c) rest_high = rest_high && !mask[c];
      if (rest_high) {
        Piece p;
        p.identity = true;
        p.threshold = borders[first_high - 2];
        p.missing_low = mask[0];
        pieces.push_back(p);
        return pieces;
      }
    }
  }
  const int a = mask[K - 1] ? 1 : 0;
  int s = (mask[0] ? 1 : 0) - a;
  const float t0 = borders.empty() ? 0.0f : borders[0];
  Piece constant;
  constant.threshold = t0;
  constant.m = {{{1 - a, a}, {1 - a, a}}};
  pieces.push_back(constant);
  if (K >= 3) {
    for (std::size_t i = 0; i + 3 <= K; ++i) {
      const int delta = (mask[i + 1] ? 1 : 0) - (mask[i + 2] ? 1 : 0);
      if (delta == 0) continue;
      Piece step;
      step.threshold = borders[i];
      step.m = {{{0, 0}, {-delta, delta}}};
      if (delta == s) {
        step.missing_low = true;
        s = 0;
      }
      pieces.push_back(step);
    }
  }
  if (s != 0) {
    Piece up;
    up.threshold = t0;
    up.missing_low = true;
    up.m = {{{0, 0}, {-s, s}}};
    Piece down;
    down.threshold = t0;
    down.m = {{{0, 0}, {s, -s}}};
    pieces.push_back(up);
    pieces.push_back(down);
  }
  return pieces;
}

/// Applies a piece's matrix to the octants along bit j.
void transform_octants(std::vector<double>& octants, std::size_t j, const Piece& piece) {
  if (piece.identity) return;
  const double m00 = piece.m[0][0], m01 = piece.m[0][1], m10 = piece.m[1][0], m11 = piece.m[1][1];
  const std::size_t bit = std::size_t{1} << j;
  for (std::size_t q = 0; q < octants.size(); ++q) {
    if (q & bit) continue;
    const double high = octants[q];
    const double low = octants[q | bit];
    octants[q] = m00 * high + m01 * low;
    octants[q | bit] = m10 * high + m11 * low;
  }
}

}  // namespace

Result<std::vector<FactoredBoxExport>> FactoredEffect::export_boxes() const {
  NR_TRY(validate_shape());
  const std::size_t d = u.order();
  std::vector<FactoredBoxExport> out;
  for (const FactoredBox& box : boxes) {
    FactoredBoxExport start;
    start.thresholds.assign(d, 0.0f);
    start.missing_left.assign(d, false);
    start.categorical_low_cells.assign(d, std::nullopt);
    start.octants = box.p;
    std::vector<FactoredBoxExport> working{std::move(start)};
    const std::size_t n_axes = std::min(d, box.low.size());
    for (std::size_t j = 0; j < n_axes; ++j) {
      const std::vector<bool>& mask = box.low[j];
      const AxisId& axis = axes[j];
      if (axis.joint_channels) {
        std::vector<std::uint32_t> low_cells;
        for (std::size_t n = 0; n < mask.size(); ++n) {
          if (!mask[n]) continue;
          if (n > UINT32_MAX) return NrError::internal("factored box joint cell id exceeded u32");
          low_cells.push_back(static_cast<std::uint32_t>(n));
        }
        for (FactoredBoxExport& e : working) {
          e.missing_left[j] = !mask.empty() && mask[0];
          e.categorical_low_cells[j] = low_cells;
        }
        continue;
      }
      if (mask.size() != axis.borders.size() + 2) {
        return NrError::shape_mismatch("numeric factored mask disagrees with its border grid");
      }
      const std::vector<Piece> pieces = plain_axis_pieces(mask, axis.borders);
      std::vector<FactoredBoxExport> next;
      next.reserve(working.size() * pieces.size());
      for (const FactoredBoxExport& e : working) {
        for (const Piece& piece : pieces) {
          FactoredBoxExport copy = e;
          copy.thresholds[j] = piece.threshold;
          copy.missing_left[j] = piece.missing_low;
          transform_octants(copy.octants, j, piece);
          next.push_back(std::move(copy));
        }
      }
      working = std::move(next);
    }
    for (FactoredBoxExport& e : working) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace norva::explain
