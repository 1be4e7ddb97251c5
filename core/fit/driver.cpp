/*
 * Drives one single-output fit from the caller's rows to a validated model. check_fit_inputs runs
 * first and yields the monotone map that fit_model_ambient_bagged needs; fit_inputs_ambient only
 * turns owned FitInputs into the views that function takes. Inside, the loss is built, every row
 * is checked while all rows are still present, a fixed holdout is chosen, and a FitSpec is filled.
 * The spec then goes either to plain numeric binning and boosting or to the categorical path,
 * where channels, monotone keys and names are widened per categorical entry, and the model is
 * validated before it is returned.
 */
#include "core/fit/driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/cat/channels.hpp"
#include "core/data/bin.hpp"
#include "core/data/bin_train.hpp"
#include "core/engine/boost/ensemble/booster.hpp"
#include "core/engine/boost/ensemble/fit.hpp"
#include "core/engine/boost/sample/holdout.hpp"
#include "core/fit/design_rows.hpp"

namespace norva::fit {
namespace {

// Row and feature counts are compared with this bound before they are narrowed to uint32_t.
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

NrError es_holdout_len_error(std::size_t holdout, std::size_t y) {
  return NrError::shape_mismatch(fmt::format("es_holdout len {} != y len {}", holdout, y));
}

NrError too_many_features() { return NrError::invalid_input("more than u32::MAX features is out of scope for v1"); }

// True when every numeric and categorical column has one entry per target;
// otherwise the shape checks of binning and boosting name the mismatch first.
bool columns_match_rows(std::span<const std::vector<float>> columns,
                        const std::vector<std::vector<std::string>>* cat_x, std::size_t n_rows) {
  const auto same = [n_rows](const auto& column) { return column.size() == n_rows; };
  return std::all_of(columns.begin(), columns.end(), same) &&
         (cat_x == nullptr || std::all_of(cat_x->begin(), cat_x->end(), same));
}

// The validation rows of the ordered one-honest-holdout path, fixed before
// binning so that neither grids nor encoders see them; stratified as the
// loss stratifies its own holdout.
Result<std::optional<engine::boost::HoldoutMask>> ordered_holdout(const BoosterSettings& s, const loss::Loss& loss,
                                                                   std::span<const float> y) {
  if (y.size() > kMaxU32) return NrError::invalid_input("more than u32::MAX rows is out of scope for v1");
  NR_ASSIGN_OR_RETURN(std::optional<std::vector<std::uint32_t>> strata,
                      engine::boost::es_strata_for_loss(loss.objective_tag().loss, y));
  std::optional<std::span<const std::uint32_t>> strata_view;
  if (strata) strata_view = *strata;
  return engine::boost::holdout_mask(static_cast<std::uint32_t>(y.size()), s.config.validation_fraction, s.seed,
                                     strata_view);
}

}  // namespace

bool log_mean_encoded(const BoosterSettings& settings, const std::vector<std::vector<std::string>>* cat_x) {
  // A single-output fit gives every categorical column its mean channel.
  return cat_x != nullptr && !cat_x->empty() && settings.cat_ts.target.tag == cat::CatTarget::Tag::LogMean;
}

// Starts from an all-false mask of the flags' length and sets each true position, so the mask
// matches the flags one for one.
Result<engine::boost::HoldoutMask> copy_mask(const std::vector<bool>& flags) {
  NR_ASSIGN_OR_RETURN(engine::boost::HoldoutMask mask, engine::boost::HoldoutMask::all_false(flags.size(), "es_holdout"));
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) mask.set(i);
  }
  return mask;
}

// The monotone map is built over n_raw(), the numeric columns then the cat_x entries, so a sign
// list must cover both. The leave-one-out refusal needs both cat_x and a validation fraction; an
// es_holdout list alone does not trigger it.
Result<constraints::MonotoneMap> check_fit_inputs(const BoosterSettings& settings, const FitInputs& inputs) {
  std::optional<std::span<const std::int8_t>> signs;
  if (inputs.monotone) signs = *inputs.monotone;
  NR_ASSIGN_OR_RETURN(constraints::MonotoneMap map, constraints::build_monotone_map(signs, inputs.n_raw()));
  if (inputs.es_holdout && inputs.es_holdout->size() != inputs.y.size()) {
    return es_holdout_len_error(inputs.es_holdout->size(), inputs.y.size());
  }
  if (inputs.cat_x && settings.config.validation_fraction &&
      settings.cat_ts.leakage.tag == cat::LeakageScheme::Tag::LeaveOneOut) {
    return NrError::invalid_config(
        "validation_fraction with native categoricals is not supported under cat_leakage='loo' (own-target "
        "mean-shift pathology); use 'kfold' (default) or 'ordered' (one-honest-holdout), or set "
        "validation_fraction=None");
  }
  return map;
}

// Numeric columns get feature ids 0..columns.size()-1 and the cat_x entries follow them. Each step
// returns at its first error, so no partial model is ever returned.
Result<engine::Model> fit_model_ambient_bagged(const BoosterSettings& settings,
                                               std::span<const std::vector<float>> columns, std::span<const float> y,
                                               std::optional<std::span<const float>> weight,
                                               std::optional<std::span<const float>> exposure,
                                               std::optional<std::vector<std::string>> feature_names,
                                               std::optional<std::vector<std::string>> class_labels,
                                               const constraints::MonotoneMap& monotone,
                                               const std::vector<std::vector<std::string>>* cat_x,
                                               const std::vector<bool>* es_holdout,
                                               std::optional<std::span<const std::uint32_t>> bag_groups) {
  NR_ASSIGN_OR_RETURN(const loss::Loss loss, settings.objective.loss());
  // Every row the caller passed, before a holdout, bag or encoder sees a
  // share of them.
  if (columns_match_rows(columns, cat_x, y.size())) {
    // Runs only when every column length matches y, so a length mismatch surfaces as a shape error
    // from binning or boosting rather than as a row error.
    NR_TRY(check_design_rows(loss, y, weight, exposure, log_mean_encoded(settings, cat_x)));
  }

  // The caller's flags take precedence over a drawn holdout, and the ordered scheme draws one only
  // when a validation fraction is set; in every other case the spec gets no fixed holdout.
  std::optional<engine::boost::HoldoutMask> fixed;
  if (es_holdout != nullptr) {
    // Checked again here because this public function can be reached without check_fit_inputs.
    if (es_holdout->size() != y.size()) return es_holdout_len_error(es_holdout->size(), y.size());
    NR_ASSIGN_OR_RETURN(fixed, copy_mask(*es_holdout));
  } else if (cat_x != nullptr && settings.cat_ts.leakage.tag == cat::LeakageScheme::Tag::Ordered &&
             settings.config.validation_fraction) {
    NR_ASSIGN_OR_RETURN(fixed, ordered_holdout(settings, loss, y));
  }

  engine::FitSpec spec(loss);
  spec.weights = weight;
  spec.exposure = exposure;
  spec.monotone = monotone;
  spec.interaction = settings.interaction;
  spec.credibility = settings.credibility;
  // The spec keeps the mask's flags as a view, so `fixed` must stay alive until the boosting calls
  // below return; as a local of this function, it does.
  if (fixed) spec.fixed_holdout = fixed->flags();
  spec.bag_groups = bag_groups;
  spec.seed = settings.seed;

  engine::Model model;
  std::vector<cat::ChannelList> channel_lists;
  // Without categoricals, binning sees every row and the booster gets an empty encoder store.
  if (cat_x == nullptr) {
    NR_ASSIGN_OR_RETURN(data::BinnedMatrix matrix,
                        data::bin::bin_columns(columns, weight, settings.bin_config, settings.seed));
    NR_ASSIGN_OR_RETURN(model, engine::boost::fit(settings.config.clone(), matrix, y, spec, cat::CatEncoderStore{}));
    model.training_cat_bins.emplace();
  } else {
    std::vector<data::NumericColumn> numeric;
    numeric.reserve(columns.size());
    for (std::size_t j = 0; j < columns.size(); ++j) {
      // FeatureId holds a uint32_t; an index equal to the maximum still fits, so only larger
      // indices are refused.
      if (j > kMaxU32) return too_many_features();
      numeric.push_back({columns[j], FeatureId{static_cast<std::uint32_t>(j)}});
    }
    // A null pointer tells collection that count channels have no settings of their own.
    const cat::TsConfig* count_settings = settings.cat_count_ts ? &*settings.cat_count_ts : nullptr;
    NR_ASSIGN_OR_RETURN(cat::CategoricalInput input,
                        cat::collect_categorical_columns(*cat_x, columns.size(), weight, exposure,
                                                         settings.cat_channels, settings.cat_ts, count_settings,
                                                         settings.cat_count_min_levels,
                                                         settings.cat_class_freq_min_levels));
    // A categorical entry can become several channel features, so the raw-feature monotone map is
    // re-keyed through the channel lists before boosting reads it.
    NR_ASSIGN_OR_RETURN(spec.monotone,
                        cat::expand_monotone_map_for_cat_channels(spec.monotone, columns.size(), input.channel_lists));
    std::optional<std::span<const bool>> holdout;
    if (fixed) holdout = fixed->flags();
    // Binning receives the fixed holdout flags, when there are any, together with y, weights and
    // exposure, so that grid and encoder fitting can set the flagged rows aside.
    NR_ASSIGN_OR_RETURN(data::FittedBinnedData binned,
                        data::bin::bin_train_columns_with_holdout(numeric, input.columns, y, y.size(), weight,
                                                                  exposure, settings.bin_config, settings.seed,
                                                                  holdout));
    const engine::boost::Booster booster(settings.config.clone());
    // The fitted encoders are moved into the model; `binned` is not read after this.
    NR_ASSIGN_OR_RETURN(model, booster.fit_train(binned.train, y, spec, std::move(binned.encoders)));
    // Kept for the name expansion below; the numeric path leaves this list empty and never reads
    // it.
    channel_lists = std::move(input.channel_lists);
  }

  if (feature_names) {
    std::vector<std::string> names = std::move(*feature_names);
    // Names arrive one per raw feature, and the channel lists turn the categorical ones into names
    // per channel feature before the length check.
    if (cat_x != nullptr) {
      NR_ASSIGN_OR_RETURN(names, cat::expand_feature_names_for_cat_channels(std::move(names), columns.size(),
                                                                             channel_lists));
    }
    // A length that still differs from the model's feature count is a shape error, and the fitted
    // model is dropped.
    if (names.size() != model.schema.feature_names.size()) {
      return NrError::shape_mismatch(
          fmt::format("feature_names len {} != n_features {}", names.size(), model.schema.feature_names.size()));
    }
    model.schema.feature_names = std::move(names);
  }
  // Assigned even when absent, so the model's labels are exactly what the caller passed.
  model.schema.class_labels = std::move(class_labels);
  NR_TRY(model.validate());
  return model;
}

// Lends the owned vectors as spans and pointers and moves feature_names and class_labels out, so
// after the call those two members of `inputs` hold moved-from values while the rest stay intact.
Result<engine::Model> fit_inputs_ambient(const BoosterSettings& settings, FitInputs& inputs,
                                         const constraints::MonotoneMap& monotone) {
  std::optional<std::span<const float>> weight, exposure;
  if (inputs.weight) weight = *inputs.weight;
  if (inputs.exposure) exposure = *inputs.exposure;
  std::optional<std::span<const std::uint32_t>> groups;
  if (inputs.bag_groups) groups = *inputs.bag_groups;
  return fit_model_ambient_bagged(settings, inputs.columns, inputs.y, weight, exposure, std::move(inputs.feature_names),
                                  std::move(inputs.class_labels), monotone, inputs.cat_x ? &*inputs.cat_x : nullptr,
                                  inputs.es_holdout ? &*inputs.es_holdout : nullptr, groups);
}

}  // namespace norva::fit
