/*
 * Bins a fit's numeric and categorical columns into two matrices of u8 codes, a training view and
 * a serving view, and collects the fitted categorical encoders. The public driver first checks the
 * shapes and the holdout mask. It then builds every numeric grid over all rows in parallel, checks
 * the categorical channels one after another, and fits each channel in parallel through
 * bin_channel. bin_channel fits an encoder on the non-holdout rows and scatters their training
 * encodings back into row order. Numeric axes come first, then categorical ones, and both views
 * share the grids and provenance. training_categorical_bins later reads a training matrix and its
 * encoder store.
 */
#include "core/data/bin_train.hpp"

#include <fmt/format.h>

#include <bitset>
#include <limits>
#include <string_view>

#include "core/cat/fit.hpp"
#include "core/cat/queries.hpp"
#include "core/data/bin.hpp"
#include "core/data/bin_serve.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::data {

namespace {

// One numeric column's grid and its codes; both views use the same codes.
struct NumericAxis {
  BorderGrid grid;
  std::vector<std::uint8_t> bins;
};

// train_bins come from the training encodings, with holdout rows taking serving encodings, and
// serve_bins from every row's serving encoding; both are binned on the encoder's own grid.
struct CategoricalAxis {
  cat::CatEncoder encoder;
  BorderGrid grid;
  std::vector<std::uint8_t> train_bins;
  std::vector<std::uint8_t> serve_bins;
};

// Gathers the entries of `values` at the training rows, in row order.
template <class T>
Result<std::vector<T>> gather_training(std::span<const T> values, std::span<const bool> holdout, std::size_t n_train,
                                       const char* label) {
  std::vector<T> out;
  // n_train is the caller's count of false mask entries, so the push_back below never reallocates.
  NR_TRY(util::try_reserve(out, n_train, label));
  // The loop stops at the shorter span; the caller passes spans of n_rows entries.
  for (std::size_t i = 0; i < values.size() && i < holdout.size(); ++i) {
    if (!holdout[i]) out.push_back(values[i]);
  }
  return out;
}

Result<CategoricalAxis> bin_channel(const CategoricalColumn& col, std::span<const float> targets, std::size_t n_rows,
                                    std::optional<std::span<const float>> weights,
                                    std::optional<std::span<const float>> exposure, std::uint64_t seed,
                                    std::optional<std::span<const bool>> holdout, std::size_t n_train) {
  // Views of the labels: the fit reads them without copying any label.
  std::vector<std::string_view> views;
  // Only training rows get a view when a mask is given, hence the smaller reservation.
  NR_TRY(util::try_reserve(views, holdout ? n_train : n_rows, "categorical label views"));
  if (holdout) {
    // The fit sees only the training rows, so a target list of the wrong
    // length is reported as the fit over all rows would report it.
    if (targets.size() != n_rows) {
      return NrError::shape_mismatch(fmt::format("categorical fit: levels={}, y={}", n_rows, targets.size()));
    }
    // The driver has already checked that the mask holds n_rows entries.
    for (std::size_t i = 0; i < n_rows; ++i) {
      if (!(*holdout)[i]) views.emplace_back(col.labels[i]);
    }
  } else {
    for (const std::string& label : col.labels) views.emplace_back(label);
  }

  cat::CatFit fit;
  if (holdout) {
    NR_ASSIGN_OR_RETURN(const std::vector<float> y, gather_training(targets, *holdout, n_train, "holdout targets"));
    std::vector<float> w;
    std::vector<float> e;
    if (weights) {
      NR_ASSIGN_OR_RETURN(w, gather_training(*weights, *holdout, n_train, "holdout weights"));
    }
    if (exposure) {
      NR_ASSIGN_OR_RETURN(e, gather_training(*exposure, *holdout, n_train, "holdout exposures"));
    }
    // Each optional stays empty when the caller gave none; otherwise it points at the gathered
    // copy, which must outlive the fit call.
    const auto wv = weights ? std::optional<std::span<const float>>(w) : std::nullopt;
    const auto ev = exposure ? std::optional<std::span<const float>>(e) : std::nullopt;
    // The fit's training encodings follow the order of `views`, which is the training rows in row
    // order; the scatter below depends on that.
    NR_ASSIGN_OR_RETURN(fit, cat::fit_cat_encoder(views, y, *col.config, wv, ev, seed, col.raw, col.id));
  } else {
    NR_ASSIGN_OR_RETURN(fit,
                        cat::fit_cat_encoder(views, targets, *col.config, weights, exposure, seed, col.raw, col.id));
  }
  // The views point into col.labels and are no longer needed, so they are released before the
  // per-row serving encodings are allocated.
  views.clear();
  views.shrink_to_fit();

  CategoricalAxis out;
  NR_ASSIGN_OR_RETURN(out.grid, fit.encoder.border_grid());

  // Every row, holdout or not, gets the encoding serving would give its label.
  NR_ASSIGN_OR_RETURN(std::vector<float> serve_enc,
                      bin::serving_encodings(fit.encoder.encoding_map(), fit.encoder.base, col.labels));

  if (holdout) {
    // Training rows take their training encodings in order; holdout rows keep
    // their serving encodings.
    NR_ASSIGN_OR_RETURN(std::vector<float> train_enc, util::try_alloc<float>(n_rows, "training encodings"));
    // k counts the training encodings consumed. For the mask [F,T,F], train_enc becomes [train[0],
    // serve[1], train[1]].
    std::size_t k = 0;
    for (std::size_t i = 0; i < n_rows; ++i) {
      if ((*holdout)[i]) {
        train_enc[i] = serve_enc[i];
      } else {
        // This fires only if the fit returned fewer training encodings than there are false mask
        // entries.
        if (k >= fit.train.size()) return NrError::internal("holdout scatter exhausted train encodings");
        train_enc[i] = fit.train[k++];
      }
    }
    // After the scatter, fit.train has n_rows entries, like serve_enc.
    fit.train = std::move(train_enc);
  }
  NR_ASSIGN_OR_RETURN(out.train_bins, bin::bin_values(fit.train, out.grid));
  NR_ASSIGN_OR_RETURN(out.serve_bins, bin::bin_values(serve_enc, out.grid));
  // The encoder is moved only after its grid and encoding map have been read.
  out.encoder = std::move(fit.encoder);
  return out;
}

}  // namespace

namespace bin {

Result<FittedBinnedData> bin_train_columns_with_holdout(std::span<const NumericColumn> numeric,
                                                        std::span<const CategoricalColumn> categorical,
                                                        std::span<const float> targets, std::size_t n_rows,
                                                        std::optional<std::span<const float>> weights,
                                                        std::optional<std::span<const float>> exposure,
                                                        const BinConfig& config, std::uint64_t seed,
                                                        std::optional<std::span<const bool>> holdout) {
  // All shape and mask checks run before any grid or encoder work starts.
  NR_TRY(config.validate());
  std::size_t n_train = n_rows;
  if (holdout) {
    if (holdout->size() != n_rows) {
      return NrError::shape_mismatch(fmt::format("holdout mask len {} != n_rows {}", holdout->size(), n_rows));
    }
    n_train = 0;
    // For example, the mask [T,F,F] gives n_train = 2.
    for (const bool h : *holdout) n_train += h ? 0 : 1;
    if (n_train == 0) return NrError::invalid_input("holdout mask leaves no train-proper rows");
  }
  if (weights && weights->size() != n_rows) {
    return NrError::shape_mismatch(fmt::format("weight len {} != n_rows {}", weights->size(), n_rows));
  }
  if (exposure && exposure->size() != n_rows) {
    return NrError::shape_mismatch(fmt::format("exposure len {} != n_rows {}", exposure->size(), n_rows));
  }
  // The row count is later stored in BinnedMatrix::n_rows as a u32.
  if (n_rows > std::numeric_limits<std::uint32_t>::max()) {
    return NrError::invalid_input("more than u32::MAX rows is out of scope for v1");
  }

  // Numeric grids see every row, holdout rows included.
  auto numeric_result = util::parallel_map(numeric.size(), [&](std::size_t j) -> Result<NumericAxis> {
    const NumericColumn& col = numeric[j];
    if (col.values.size() != n_rows) {
      return NrError::shape_mismatch(
          fmt::format("numeric raw {} len {} != n_rows {}", col.raw, col.values.size(), n_rows));
    }
    NumericAxis axis;
    // Each grid uses the caller's weights over all rows. The seed and raw id pick the grid's
    // subsample for this feature.
    NR_ASSIGN_OR_RETURN(axis.grid, grid::build_grid(col.values, weights, config, seed, col.raw.value));
    NR_ASSIGN_OR_RETURN(axis.bins, bin_values(col.values, axis.grid));
    return axis;
  });
  // If any column fails, the whole call fails.
  NR_ASSIGN_OR_RETURN(std::vector<NumericAxis> numeric_axes, std::move(numeric_result));

  // These checks run serially before the parallel fit. The check for a duplicate (raw, id) pair
  // compares against every earlier channel. bin_channel dereferences col.config, so a null config
  // must be refused here.
  for (std::size_t c = 0; c < categorical.size(); ++c) {
    const CategoricalColumn& col = categorical[c];
    if (col.labels.size() != n_rows) {
      return NrError::shape_mismatch(
          fmt::format("categorical raw {} len {} != n_rows {}", col.raw, col.labels.size(), n_rows));
    }
    for (std::size_t e = 0; e < c; ++e) {
      if (categorical[e].raw == col.raw && categorical[e].id == col.id) {
        return NrError::invalid_config(fmt::format("duplicate categorical encoder {} for raw {}", col.id, col.raw));
      }
    }
    if (col.config == nullptr) {
      return NrError::internal(fmt::format("categorical raw {} channel {} has no config", col.raw, col.id));
    }
  }

  auto categorical_result = util::parallel_map(categorical.size(), [&](std::size_t c) -> Result<CategoricalAxis> {
    // Channels are fitted independently; each receives the same seed.
    return bin_channel(categorical[c], targets, n_rows, weights, exposure, seed, holdout, n_train);
  });
  NR_ASSIGN_OR_RETURN(std::vector<CategoricalAxis> categorical_axes, std::move(categorical_result));

  FittedBinnedData out;
  const std::size_t n_axes = numeric_axes.size() + categorical_axes.size();
  // Both views get room for every axis and the same row count.
  for (BinnedMatrix* m : {&out.train, &out.serve}) {
    NR_TRY(util::try_reserve(m->columns, n_axes, "binned columns"));
    m->n_rows = static_cast<std::uint32_t>(n_rows);
  }
  for (std::size_t j = 0; j < numeric_axes.size(); ++j) {
    const AxisProvenance prov{numeric[j].raw, AxisKind::numeric()};
    // The training view takes a copy before the serving view takes the moved original, so the copy
    // must come first.
    out.train.columns.push_back(numeric_axes[j].bins);
    out.serve.columns.push_back(std::move(numeric_axes[j].bins));
    out.serve.grids.push_back(std::move(numeric_axes[j].grid));
    out.serve.provenance.push_back(prov);
  }
  for (std::size_t c = 0; c < categorical_axes.size(); ++c) {
    CategoricalAxis& axis = categorical_axes[c];
    out.train.columns.push_back(std::move(axis.train_bins));
    out.serve.columns.push_back(std::move(axis.serve_bins));
    out.serve.grids.push_back(std::move(axis.grid));
    out.serve.provenance.push_back({categorical[c].raw, AxisKind::categorical(categorical[c].id)});
    // Encoders are stored in categorical channel order.
    out.encoders.encoders.push_back(std::move(axis.encoder));
  }
  // Grids and provenance are copied only once both lists are complete, so the two views agree axis
  // by axis.
  out.train.grids = out.serve.grids;
  out.train.provenance = out.serve.provenance;
  return out;
}

}  // namespace bin

// The result pairs an axis index with a copy of its training codes. Only categorical axes that are
// their raw feature's only axis and whose encoder puts at least two levels in one bin are
// returned, in axis order.
Result<std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>> training_categorical_bins(
    const BinnedMatrix& train, const cat::CatEncoderStore& encoders) {
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> out;
  const std::span<const AxisProvenance> provenance(train.provenance);
  for (std::size_t a = 0; a < provenance.size(); ++a) {
    const AxisProvenance& p = provenance[a];
    // Only target-statistic categorical axes are considered.
    if (p.kind.tag != AxisKind::Tag::CategoricalTS) continue;
    if (axes_for_raw(provenance, p.raw).size() != 1) continue;
    // A missing encoder fails the whole call.
    NR_ASSIGN_OR_RETURN(const cat::CatEncoder* enc, cat::find_encoder(encoders.encoders, p.raw, p.kind.encoding));
    // Bins are marked as levels are read, and the first repeat means levels share a bin. For level
    // bins 3, 5, 3, the third level stops the scan.
    std::bitset<256> seen;
    bool shared = false;
    for (const cat::CatLevel& level : enc->levels) {
      if (seen.test(level.bin)) {
        shared = true;
        break;
      }
      seen.set(level.bin);
    }
    if (!shared) continue;
    // The check comes after the encoder lookup, so a missing encoder is reported first.
    if (a >= train.columns.size()) {
      return NrError::internal(fmt::format("categorical axis {} is missing from the fit design", a));
    }
    if (a > std::numeric_limits<std::uint32_t>::max()) return NrError::internal("axis index exceeded u32");
    out.emplace_back(static_cast<std::uint32_t>(a), train.columns[a]);
  }
  return out;
}

}  // namespace norva::data
