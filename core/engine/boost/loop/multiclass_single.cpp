#include "core/engine/boost/loop/multiclass_single.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "core/engine/boost/loop/early_stop.hpp"
#include "core/engine/boost/loop/fit_entry.hpp"
#include "core/engine/boost/sample/feature_sampling.hpp"
#include "core/engine/boost/loop/grow_settings.hpp"
#include "core/engine/boost/sample/holdout.hpp"
#include "core/engine/boost/prof.hpp"
#include "core/engine/boost/loop/raw_update.hpp"
#include "core/engine/boost/loop/round_settings.hpp"
#include "core/engine/boost/sample/row_sampling.hpp"
#include "core/engine/boost/sample/rows.hpp"
#include "core/engine/boost/loop/softmax.hpp"
#include "core/engine/hist/hist.hpp"
#include "core/engine/split/grow.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::engine::boost {
namespace {

// Runs f(k) for every class k as a parallel task. Each task is isolated, so a
// thread waiting inside one class's nested parallel work never picks up
// another class's task on top of its stack.
template <class F>
auto for_each_class(std::size_t n_classes, F&& f) {
  return util::parallel_map(n_classes,
                            [&](std::size_t k) { return util::isolate([&] { return f(k); }); });
}

// What one class carries through the rounds. Buffers are reused every round.
struct ClassState {
  std::vector<WeightedTree> trees;
  std::optional<double> hurdle_reference;  // decayed running maximum of first-split gains
  hist::HistPool hist_pool;
  std::vector<std::uint8_t> covered_leaves;  // the new tree's leaf of each training row, by position
  std::optional<split::GrowResult> grown;    // the round's tree, if the class could split
};

// Adds class k's new tree to its raw column, as the single-output loop does:
//
//   refit after sampling             walk every row
//   no validation, train = all rows  the grower's leaf of every row
//   no validation, train < all rows  walk every row (a weightless validation
//                                    set was dropped: its rows train nothing)
//   validation rows                  the grower's leaf of every training row,
//                                    the validation rows walked
Status add_tree_to_raw(std::span<float> raw, const data::BinnedMatrix& matrix, ClassState& cls,
                       std::span<const std::uint32_t> train, const std::optional<std::vector<std::uint32_t>>& validation,
                       bool reweighted) {
  const split::GrowResult& grown = *cls.grown;
  if (reweighted) return update_raw(raw, std::nullopt, matrix, grown.tree, std::nullopt);
  // The grower's map holds one leaf per matrix row, and rows it was not given
  // hold 0; it may stand for every row only when every row was trained on
  // (training rows are ascending without repeats, so their count says so).
  if (!validation) {
    std::optional<std::span<const std::uint8_t>> map;
    if (train.size() == raw.size()) map = std::span<const std::uint8_t>(grown.leaf_map);
    return update_raw(raw, std::nullopt, matrix, grown.tree, map);
  }
  NR_TRY(gather_into(std::span<const std::uint8_t>(grown.leaf_map), train, cls.covered_leaves, "multiclass leaf map",
                     "update_raw precomputed membership row escaped"));
  return update_raw_split(raw, std::nullopt, matrix, grown.tree, cls.covered_leaves, train, *validation);
}

// One class model of the fit.
Result<Model> class_model(const data::BinnedMatrix& matrix, float f0, std::vector<WeightedTree> trees,
                          const ModelSchema& schema, const BagFitReport& report) {
  Model m;
  m.f0 = f0;
  m.trees = std::move(trees);
  m.grids = matrix.grids;
  m.provenance = matrix.provenance;
  m.link = loss::Link::Identity;
  m.mode = ExactnessMode::exact();
  m.schema = schema;
  m.fit_reports = std::vector<BagFitReport>{report};
  m.schema_version = m.required_schema_version();
  NR_TRY(m.validate());
  return m;
}

ModelSchema class_schema(const data::BinnedMatrix& matrix, const cat::CatEncoderStore& encoders) {
  ModelSchema schema;
  schema.feature_names.reserve(matrix.provenance.size());
  schema.feature_kinds.reserve(matrix.provenance.size());
  for (std::size_t a = 0; a < matrix.provenance.size(); ++a) {
    schema.feature_names.push_back(fmt::format("f{}", a));
    schema.feature_kinds.push_back(matrix.provenance[a].kind);
  }
  schema.cat_encoders = encoders;
  schema.class_labels.reset();
  schema.objective = loss::ObjectiveTag{loss::Link::Identity, loss::LossId::Softmax, std::nullopt};
  return schema;
}

}  // namespace

Result<MultiClassModel> fit_multiclass_single(const Config& config, const data::BinnedMatrix& matrix,
                                              std::span<const float> y, std::size_t n_classes,
                                              std::span<const std::string> class_labels, const FitSpec& spec,
                                              const cat::CatEncoderStore& encoders) {
  NR_TRY(check_fit_entry(config, matrix, y.size(), spec));
  prof::reset();

  const std::size_t n = matrix.n_rows;
  const std::size_t k_classes = n_classes;
  if (k_classes < 2) {
    return NrError::invalid_input(fmt::format("multiclass requires >= 2 classes, got {}", k_classes));
  }
  if (class_labels.size() != k_classes) {
    return NrError::shape_mismatch(
        fmt::format("class_labels len {} != n_classes {}", class_labels.size(), k_classes));
  }
  NR_TRY(distinct_class_labels(class_labels));
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> labels, multiclass_labels(y, k_classes));

  // Rows are carved per class; the loop takes no exposure.
  NR_ASSIGN_OR_RETURN(FitEntry entry,
                      open_fit_entry(config, matrix, spec, false, std::span<const std::uint32_t>(labels)));
  const std::span<const float> weights = entry.weights();
  const std::vector<std::uint32_t>& axes = entry.axes;
  // The grower gets the signs only when some axis is constrained.
  std::optional<std::vector<std::uint8_t>> monotone;
  if (entry.constrained) monotone = std::move(entry.signs);
  const std::span<const std::uint32_t> train = entry.split.train;
  const std::optional<std::vector<std::uint32_t>>& validation = entry.split.validation;

  std::vector<double> f0;
  if (train.size() == n) {
    NR_ASSIGN_OR_RETURN(f0, multiclass_init(labels, weights, k_classes));
  } else {
    NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> train_labels,
                        gather(std::span<const std::uint32_t>(labels), train, "multiclass training labels",
                               "train row escaped multiclass labels"));
    NR_ASSIGN_OR_RETURN(const std::vector<float> train_weights,
                        gather(weights, train, "multiclass training weights", "train row escaped multiclass weights"));
    NR_ASSIGN_OR_RETURN(f0, multiclass_init(train_labels, train_weights, k_classes));
  }

  // Raw scores of every row, training and validation alike, class-major.
  std::vector<std::vector<float>> raw;
  std::vector<ClassState> classes;
  // Class k's softmax gradient and hessian of every row, and the same with
  // the round's sampled rows scaled by their MVS weights.
  std::vector<loss::GradHess> grads;
  std::vector<loss::GradHess> reweighted_grads;
  std::vector<std::uint64_t> best_counts;  // each class's tree count at the best round
  NR_TRY(util::try_grow("multiclass class state", [&] {
    raw.resize(k_classes);
    classes.resize(k_classes);
    grads.resize(k_classes);
    reweighted_grads.resize(k_classes);
    best_counts.assign(k_classes, 0);
  }));
  for (std::size_t k = 0; k < k_classes; ++k) {
    NR_ASSIGN_OR_RETURN(const double f0_k, util::at(f0, k, "multiclass f0 class escaped"));
    NR_ASSIGN_OR_RETURN(raw[k], util::try_alloc<float>(n, "multiclass raw scores", static_cast<float>(f0_k)));
  }
  std::vector<float> probs;
  std::vector<double> eval_scratch;

  // The best value is the weighted mean negative log-likelihood (not doubled);
  // it starts at the initial scores', at round 0.
  EarlyStopTracker tracker;
  if (validation) {
    NR_ASSIGN_OR_RETURN(tracker.best,
                        multiclass_deviance_for_rows_with_scratch(raw, labels, weights, *validation, eval_scratch));
  }
  std::vector<double> eval_history;
  std::uint32_t kept = 0;
  std::uint32_t rounds_trained = config.n_trees;
  StopReason stop_reason = StopReason::MaxTrees;

  split::GrowParams params = fit_grow_params(config, spec, std::move(monotone), false);
  NR_ASSIGN_OR_RETURN(params.usable_axes, split::usable_axis_mask(matrix));
  const std::optional<MvsSettings> mvs = mvs_settings(config);
  MvsScratch mvs_scratch;
  RowSample sample;

  for (std::uint32_t j = 0; j < config.n_trees; ++j) {
    params.learning_rate = round_learning_rate(config, j);
    params.round = j;
    const std::vector<std::uint32_t> round_axes = sample_axes(axes, spec.seed, j, config.colsample_bytree);

    NR_TRY(prof::timed("mc_softmax", [&] { return multiclass_softmax(raw, k_classes, n, probs); }));
    NR_TRY(prof::timed("mc_grad", [&] {
      return for_each_class(k_classes, [&](std::size_t k) -> Status {
        return fill_grad_hess_from_probs(probs, labels, weights, k, k_classes, grads[k]);
      });
    }));

    // One row sample for all classes, scored on every class's gradients.
    NR_TRY(mc_sample_rows_into(mvs, grads, spec.seed, j, train, mvs_scratch, sample));
    const bool reweighted = sample.sampled;
    if (reweighted) {
      for (std::size_t k = 0; k < k_classes; ++k) {
        NR_TRY(reweighted_gh_into(grads[k], sample.rows, sample.weights, reweighted_grads[k]));
      }
    }
    const std::span<const std::uint32_t> grow_rows = sample.rows_or(train);

    NR_TRY(prof::timed("mc_grow", [&] {
      return for_each_class(k_classes, [&](std::size_t k) -> Status {
        ClassState& cls = classes[k];
        const loss::GradHess& gh = reweighted ? reweighted_grads[k] : grads[k];
        const split::HurdleReference hurdle{cls.hurdle_reference,
                                            config.interaction_gain_hurdle_mode == HurdleMode::Adaptive};
        NR_ASSIGN_OR_RETURN(cls.grown, split::grow_oblivious_tree_with_leaf_map(matrix, gh, grow_rows, round_axes,
                                                                                params, hurdle, weights,
                                                                                &cls.hist_pool));
        // A tree grown on a weighted sample takes its leaves from every
        // training row's own (unweighted) gradients.
        if (cls.grown && reweighted) {
          NR_TRY(split::refit_tree_leaves(matrix, grads[k], train, cls.grown->tree, params));
        }
        return Status();
      });
    }));

    NR_ASSIGN_OR_RETURN(const std::vector<bool> split_found, prof::timed("mc_update_raw", [&] {
      return for_each_class(k_classes, [&](std::size_t k) -> Result<bool> {
        ClassState& cls = classes[k];
        if (!cls.grown) return false;
        NR_TRY(add_tree_to_raw(raw[k], matrix, cls, train, validation, reweighted));
        const double gain = cls.grown->first_split_gain;
        cls.trees.push_back(WeightedTree{1.0f, std::move(cls.grown->tree)});
        cls.grown.reset();
        if (std::isfinite(gain) && gain > 0.0) {
          cls.hurdle_reference =
              cls.hurdle_reference ? std::fmax(0.999 * *cls.hurdle_reference, gain) : gain;
        }
        return true;
      });
    }));
    bool any_split = false;
    for (const bool s : split_found) any_split = any_split || s;
    if (!any_split) {
      stop_reason = StopReason::NoSplit;
      rounds_trained = j;
      break;
    }

    if (!validation) {
      kept = j + 1;
      continue;
    }
    NR_ASSIGN_OR_RETURN(const double d, prof::timed("mc_earlystop_eval", [&] {
      return multiclass_deviance_for_rows_with_scratch(raw, labels, weights, *validation, eval_scratch);
    }));
    eval_history.push_back(2.0 * d);
    if (tracker.record(d, j, config.early_stopping_min_delta)) {
      kept = j + 1;
      for (std::size_t k = 0; k < k_classes; ++k) best_counts[k] = classes[k].trees.size();
    } else if (tracker.due(j, config)) {
      stop_reason = StopReason::EarlyStopping;
      rounds_trained = j + 1;
      break;
    }
  }

  if (prof::enabled()) {
    fmt::print(stderr, "[mc-es] trained_rounds={} best_round={} kept_rounds={}\n", classes[0].trees.size(),
               tracker.best_at + 1, best_counts[0]);
  }
  // Trees grown after the best round are dropped; with no improving round
  // every class keeps its intercept alone.
  if (validation) {
    for (std::size_t k = 0; k < k_classes; ++k) {
      if (best_counts[k] < classes[k].trees.size()) classes[k].trees.resize(best_counts[k]);
    }
  }

  BagFitReport report;
  report.trees_kept = kept;
  report.rounds_trained = rounds_trained;
  report.stop_reason = stop_reason;
  report.eval_deviance_history = std::move(eval_history);

  const ModelSchema schema = class_schema(matrix, encoders);
  MultiClassModel out;
  out.classes.reserve(k_classes);
  for (std::size_t k = 0; k < k_classes; ++k) {
    NR_ASSIGN_OR_RETURN(const double f0_k, util::at(f0, k, "multiclass f0 class escaped"));
    NR_ASSIGN_OR_RETURN(Model m,
                        class_model(matrix, static_cast<float>(f0_k), std::move(classes[k].trees), schema, report));
    out.classes.push_back(std::move(m));
  }
  out.class_labels.assign(class_labels.begin(), class_labels.end());
  out.schema_version = out.required_schema_version();
  NR_TRY(out.validate());
  prof::report();
  return out;
}

}  // namespace norva::engine::boost
