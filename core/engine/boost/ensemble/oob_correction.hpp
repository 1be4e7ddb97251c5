#pragma once
// The out-of-bag cell correction of a single-output outer-bagged model.
//
//   oob[r]    = mean of the out-of-bag bags' raw scores at r (+ offset),
//               the soup's intercept where no bag left r out
//   guard     = rows left out at least once whose guard key falls in the
//               held-out ~14.8 % (rows of one bag group together)
//   fit       = one correction bank on the other out-of-bag rows' Newton
//               working response at oob
//   shrinkage = the λ of 0, 1/4, 1/2, 3/4, 1 with the lowest guard deviance
//               of oob + λ·delta (ties keep the smaller λ); the bank is
//               dropped at λ = 0 and scaled by λ below 1
//
// Everything runs on the calling thread or in fixed chunks, so the result
// does not depend on the number of threads.

#include <cstdint>
#include <span>
#include <vector>

#include "core/boosters/booster_config.hpp"
#include "core/data/binned.hpp"
#include "core/engine/mod/fit_inputs.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/loss/loss.hpp"

namespace norva::engine::boost {

/// One bag's out-of-bag evidence: its in-bag flags and its raw tree scores at
/// the rows it left out (0 elsewhere), one entry per fit row each.
struct BagOob {
  std::vector<bool> in_bag;
  std::vector<float> scores;
};

/// Wall-clock seconds of the bagged fit so far, for the profile lines.
struct OuterBagTimes {
  double bag_loop = 0.0;
  double oob_predict = 0.0;  ///< summed over bags; overlaps the bag loop
  double soup = 0.0;
};

/// The λ the guard rows choose for a fitted bank: the first of 0, 0.25, 0.5,
/// 0.75, 1 whose deviance of oob + λ·delta (f32) is strictly below every
/// earlier one. No guard rows, or guard rows without weight, measure
/// nothing: λ = 1.
Result<float> guard_lambda(const loss::Loss& loss, std::span<const float> y, std::span<const float> oob,
                           std::span<const float> delta, std::span<const float> weights);

/// Fits the correction on the bags' out-of-bag scores, sizes it on the guard
/// rows and attaches it to `soup`; the soup comes back unchanged when the
/// trees realize no correctable support.
Result<Model> attach_oob_cell_correction(Model soup, const data::BinnedMatrix& matrix, std::span<const float> y,
                                         const FitSpec& spec, std::span<const BagOob> oobs,
                                         const boosters::EnsembleSpec::CellRefit& cell_refit,
                                         const OuterBagTimes& times);

}  // namespace norva::engine::boost
