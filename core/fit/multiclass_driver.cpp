/*
 * Drives a multiclass fit in two steps. plan_multiclass_fit builds the monotone map, checks
 * es_holdout and the leakage scheme, fixes a holdout from the caller's flags or from a
 * class-stratified draw, and gathers the training-row weights. fit_multiclass_ambient then reads
 * that plan to fill a FitSpec and runs either the numeric path or the categorical one, where the
 * channels of each cat_x entry are chosen on training rows only. Feature names are widened per
 * channel and copied into each class model before the whole fit is validated. The plan must come
 * from the same inputs, since its mask and weights are indexed by their rows.
 */
#include "core/fit/multiclass_driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "core/cat/channels.hpp"
#include "core/data/bin.hpp"
#include "core/data/bin_train.hpp"
#include "core/engine/boost/ensemble/booster.hpp"
#include "core/fit/driver.hpp"
#include "core/util/checked.hpp"

namespace norva::fit {
namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// Channel ids as categorical_channel_ids reports them: 0 is the mean, 1 is the count, and class k
// sits at id 2 + k.
constexpr std::uint8_t kMeanChannel = 0;
constexpr std::uint8_t kCountChannel = 1;
constexpr std::uint8_t kFirstClassChannel = 2;

NrError too_many_features() { return NrError::invalid_input("more than u32::MAX features is out of scope for v1"); }

// Class codes of y, only to stratify a holdout cut: each value finite, not
// below zero (-0 is class 0), integral and below n_classes.
Result<std::vector<std::uint32_t>> target_class_codes(std::span<const float> y, std::size_t n_classes) {
  NR_ASSIGN_OR_RETURN(std::vector<std::uint32_t> codes, util::try_alloc<std::uint32_t>(y.size(), "class codes"));
  for (std::size_t i = 0; i < y.size(); ++i) {
    const float v = y[i];
    if (!std::isfinite(v) || v < 0.0f || std::trunc(v) != v || static_cast<double>(v) >= static_cast<double>(n_classes)) {
      return NrError::invalid_input("invalid multiclass target index");
    }
    codes[i] = static_cast<std::uint32_t>(v);
  }
  return codes;
}

// One class-frequency channel setting per class: the booster's, aimed at
// that class. Empty without class-frequency settings.
Result<std::vector<cat::TsConfig>> class_channel_settings(const BoosterSettings& s, std::size_t n_classes) {
  std::vector<cat::TsConfig> out;
  if (!s.cat_class_freq_ts) return out;
  NR_TRY(util::try_reserve(out, n_classes, "class-frequency settings"));
  for (std::size_t k = 0; k < n_classes; ++k) {
    // class_freq takes a uint32_t class index, so k is checked before it is narrowed.
    if (k > kMaxU32) return NrError::internal("class index exceeded u32");
    cat::TsConfig c = *s.cat_class_freq_ts;
    c.target = cat::CatTarget::class_freq(static_cast<std::uint32_t>(k));
    NR_TRY(c.validate());
    out.push_back(std::move(c));
  }
  return out;
}

// The categorical columns of every cat_x entry, channels chosen on the
// training rows, and the channel lists.
struct McCategorical {
  std::vector<cat::ChannelList> channel_lists;
  std::vector<data::CategoricalColumn> columns;
};

// Emits one CategoricalColumn per admitted channel. Every column of an entry shares that entry's
// full label list and the raw id n_numeric + j, and channel_lists keeps one list per entry in
// cat_x order.
Result<McCategorical> multiclass_categorical_columns(const BoosterSettings& s, const MulticlassFitInputs& in,
                                                     const MulticlassPlan& plan,
                                                     std::span<const cat::TsConfig> per_class) {
  const std::vector<std::vector<std::string>>& cat_x = *in.cat_x;
  const std::size_t n_numeric = in.columns.size();
  // When the plan holds training-row weights, they line up with the label lists below, which also
  // drop held-out rows; otherwise the caller's weights are used, whose rows match the full lists.
  std::optional<std::span<const float>> train_weights;
  if (plan.train_weights) {
    train_weights = *plan.train_weights;
  } else if (in.weight) {
    train_weights = *in.weight;
  }
  McCategorical out;
  NR_TRY(util::try_reserve(out.channel_lists, cat_x.size(), "categorical channel lists"));
  for (std::size_t j = 0; j < cat_x.size(); ++j) {
    const std::size_t raw = n_numeric + j;
    if (raw > kMaxU32) return too_many_features();
    // Channels are chosen on the rows that train the encoders.
    std::vector<std::string> held_out_removed;
    std::span<const std::string> train_labels = cat_x[j];
    if (plan.holdout) {
      const std::span<const bool> mask = plan.holdout->flags();
      // Only rows below the shorter of the mask and the label list are read, and of those only the
      // rows not flagged held out are kept.
      const std::size_t n = std::min(mask.size(), cat_x[j].size());
      NR_TRY(util::try_grow("categorical training labels", [&] {
        for (std::size_t r = 0; r < n; ++r) {
          if (!mask[r]) held_out_removed.push_back(cat_x[j][r]);
        }
      }));
      // train_labels now views held_out_removed, which lives through the channel choice below.
      train_labels = held_out_removed;
    }
    NR_ASSIGN_OR_RETURN(cat::ChannelList channels,
                        cat::categorical_channel_ids(train_labels, train_weights, std::nullopt, s.cat_channels,
                                                     s.cat_ts, s.cat_count_min_levels, s.cat_class_freq_min_levels,
                                                     static_cast<std::uint64_t>(in.n_classes)));
    for (const TsEncodingId id : channels) {
      const cat::TsConfig* settings = nullptr;
      if (id.value == kMeanChannel) {
        settings = &s.cat_ts;
      } else if (id.value == kCountChannel) {
        if (!s.cat_count_ts) return NrError::internal("count channel admitted without a count config");
        settings = &*s.cat_count_ts;
      } else {
        // Example: id 4 gives k = 2, the third class's settings. A k past per_class, as when no
        // class-frequency settings exist, is an internal error.
        const std::size_t k = id.value - kFirstClassChannel;
        if (k >= per_class.size()) return NrError::internal(fmt::format("class-frequency channel {} has no config", id.value));
        settings = &per_class[k];
      }
      NR_TRY(util::try_grow("categorical columns", [&] {
        // The column gets the full label list, not the training subset; the holdout flags reach
        // binning separately in fit_multiclass_ambient.
        out.columns.push_back(
            data::CategoricalColumn{cat_x[j], settings, FeatureId{static_cast<std::uint32_t>(raw)}, id});
      }));
    }
    out.channel_lists.push_back(std::move(channels));
  }
  return out;
}

}  // namespace

// With native categoricals and a validation fraction, only kfold leakage is allowed. With
// es_holdout given, the caller's flags are used and nothing is drawn.
Result<MulticlassPlan> plan_multiclass_fit(const BoosterSettings& settings, const MulticlassFitInputs& inputs) {
  MulticlassPlan plan;
  std::optional<std::span<const std::int8_t>> signs;
  if (inputs.monotone) signs = *inputs.monotone;
  NR_ASSIGN_OR_RETURN(plan.monotone, constraints::build_monotone_map(signs, inputs.n_raw()));
  if (inputs.es_holdout && inputs.es_holdout->size() != inputs.y.size()) {
    return NrError::shape_mismatch(
        fmt::format("es_holdout len {} != y len {}", inputs.es_holdout->size(), inputs.y.size()));
  }
  const bool validation_share = settings.config.validation_fraction.has_value();
  if (inputs.cat_x && validation_share && settings.cat_ts.leakage.tag != cat::LeakageScheme::Tag::KFold) {
    return NrError::invalid_config(
        "multiclass validation_fraction with native categoricals requires cat_leakage='kfold' (the default); the "
        "ordered one-honest-holdout path is single-output-only in v1 \u2014 use 'kfold' or an external validation "
        "split");
  }
  if (inputs.es_holdout) {
    NR_ASSIGN_OR_RETURN(plan.holdout, copy_mask(*inputs.es_holdout));
  } else if (inputs.cat_x && validation_share) {
    // Fixed before binning so that neither grids nor encoders see the
    // validation rows; the loop reads the same mask from the fit spec.
    NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> codes, target_class_codes(inputs.y, inputs.n_classes));
    // holdout_mask takes a uint32_t row count, so larger inputs are refused before the cast.
    if (inputs.y.size() > kMaxU32) return NrError::invalid_input("more than u32::MAX rows is out of scope for v1");
    // The class codes act as strata of the draw, and the booster's seed drives it.
    NR_ASSIGN_OR_RETURN(plan.holdout,
                        engine::boost::holdout_mask(static_cast<std::uint32_t>(inputs.y.size()),
                                                    settings.config.validation_fraction, settings.seed,
                                                    std::span<const std::uint32_t>(codes)));
  }
  // Keeps the weights of rows not flagged held out, in row order, so they line up with the
  // training labels built per entry later.
  if (plan.holdout && inputs.weight) {
    const std::span<const bool> mask = plan.holdout->flags();
    if (mask.size() != inputs.weight->size()) return NrError::shape_mismatch("weight and holdout lengths differ");
    std::vector<float> train;
    NR_TRY(util::try_grow("training-row weights", [&] {
      for (std::size_t r = 0; r < mask.size(); ++r) {
        if (!mask[r]) train.push_back((*inputs.weight)[r]);
      }
    }));
    plan.train_weights = std::move(train);
  }
  return plan;
}

Result<engine::boost::MulticlassFit> fit_multiclass_ambient(const BoosterSettings& settings,
                                                            MulticlassFitInputs& inputs, const MulticlassPlan& plan) {
  std::optional<std::span<const float>> weight;
  if (inputs.weight) weight = *inputs.weight;
  // The spec carries a squared-error loss, while the class count and labels go to the multiclass
  // fit calls separately; neither path passes exposure.
  engine::FitSpec spec(loss::Loss::squared_error());
  spec.weights = weight;
  spec.monotone = plan.monotone;
  spec.interaction = settings.interaction;
  spec.credibility = settings.credibility;
  // The spec views the plan's flags; the caller keeps `plan` alive through this call.
  if (plan.holdout) spec.fixed_holdout = plan.holdout->flags();
  if (inputs.bag_groups) spec.bag_groups = std::span<const std::uint32_t>(*inputs.bag_groups);
  spec.seed = settings.seed;

  engine::boost::MulticlassFit fit;
  std::vector<cat::ChannelList> channel_lists;
  if (!inputs.cat_x) {
    NR_ASSIGN_OR_RETURN(data::BinnedMatrix matrix,
                        data::bin::bin_columns(inputs.columns, weight, settings.bin_config, settings.seed));
    NR_ASSIGN_OR_RETURN(fit, engine::boost::fit_multiclass(settings.config.clone(), matrix, inputs.y,
                                                           inputs.n_classes, inputs.class_labels, spec,
                                                           cat::CatEncoderStore{}));
    // Each class model gets an empty training_cat_bins value, as the single-output numeric path
    // gives its one model.
    for (engine::Model& m : fit.model.classes) m.training_cat_bins.emplace();
  } else {
    std::vector<data::NumericColumn> numeric;
    NR_TRY(util::try_reserve(numeric, inputs.columns.size(), "numeric columns"));
    for (std::size_t j = 0; j < inputs.columns.size(); ++j) {
      if (j > kMaxU32) return too_many_features();
      numeric.push_back({inputs.columns[j], FeatureId{static_cast<std::uint32_t>(j)}});
    }
    // The per-class settings are built before the columns, because each column keeps a pointer
    // into this vector.
    NR_ASSIGN_OR_RETURN(const std::vector<cat::TsConfig> per_class, class_channel_settings(settings, inputs.n_classes));
    NR_ASSIGN_OR_RETURN(McCategorical categorical, multiclass_categorical_columns(settings, inputs, plan, per_class));
    // Monotone keys are widened to channel features, as in the single-output path.
    NR_ASSIGN_OR_RETURN(spec.monotone, cat::expand_monotone_map_for_cat_channels(spec.monotone, inputs.columns.size(),
                                                                                 categorical.channel_lists));
    std::optional<std::span<const bool>> holdout;
    if (plan.holdout) holdout = plan.holdout->flags();
    NR_ASSIGN_OR_RETURN(data::FittedBinnedData binned,
                        data::bin::bin_train_columns_with_holdout(numeric, categorical.columns, inputs.y,
                                                                  inputs.y.size(), weight, std::nullopt,
                                                                  settings.bin_config, settings.seed, holdout));
    const engine::boost::Booster booster(settings.config.clone());
    NR_ASSIGN_OR_RETURN(fit, booster.fit_multiclass_train(binned.train, inputs.y, inputs.n_classes,
                                                          inputs.class_labels, spec, std::move(binned.encoders)));
    channel_lists = std::move(categorical.channel_lists);
  }

  if (inputs.feature_names) {
    std::vector<std::string> names = std::move(*inputs.feature_names);
    // Reset after the move, so inputs.feature_names reads as absent instead of holding a
    // moved-from vector.
    inputs.feature_names.reset();
    if (inputs.cat_x) {
      NR_ASSIGN_OR_RETURN(names, cat::expand_feature_names_for_cat_channels(std::move(names), inputs.columns.size(),
                                                                             channel_lists));
    }
    // Every class model must have the same feature count as the names; one mismatch fails the
    // whole fit.
    for (engine::Model& m : fit.model.classes) {
      if (names.size() != m.schema.feature_names.size()) {
        return NrError::shape_mismatch(
            fmt::format("feature_names len {} != n_features {}", names.size(), m.schema.feature_names.size()));
      }
      // Copied into each class model rather than moved, because every class needs its own list.
      NR_TRY(util::try_grow("feature names", [&] { m.schema.feature_names = names; }));
    }
  }
  // Validates all class models together before the fit is returned.
  NR_TRY(fit.model.validate());
  return fit;
}

}  // namespace norva::fit
