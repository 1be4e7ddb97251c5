/*
 * Runs a single-output boosting fit through three calls on one SingleLoop, in this order: setup,
 * boost, finish. setup checks the inputs, chooses weights, offsets, monotone signs and the row
 * split, and starts every row's score at the intercept plus its offset. boost grows one tree per
 * round and updates the scores: in exact mode through an f64 accumulator whose f32 rounding is the
 * score, and in dropout mode by rebuilding the scores from all trees. finish cuts the trees back
 * to the best validation count, may refit and reanchor them, and builds the model.
 */
#include "core/engine/boost/loop/fit_single.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include "core/data/bin.hpp"
#include "core/engine/boost/loop/dart.hpp"
#include "core/engine/boost/loop/early_stop.hpp"
#include "core/engine/boost/sample/feature_sampling.hpp"
#include "core/engine/boost/loop/grow_settings.hpp"
#include "core/engine/boost/sample/holdout.hpp"
#include "core/engine/boost/leaf/leaf_refine.hpp"
#include "core/engine/boost/prof.hpp"
#include "core/engine/boost/loop/raw_update.hpp"
#include "core/engine/boost/leaf/reanchor.hpp"
#include "core/engine/boost/leaf/refit.hpp"
#include "core/engine/boost/loop/round_settings.hpp"
#include "core/engine/boost/sample/row_sampling.hpp"
#include "core/engine/boost/sample/rows.hpp"
#include "core/engine/boost/loop/step_gate.hpp"
#include "core/engine/boost/loop/tree_walk.hpp"
#include "core/engine/hist/hist.hpp"
#include "core/engine/split/budget.hpp"
#include "core/engine/split/grow.hpp"
#include "core/engine/split/params.hpp"
#include "core/util/checked.hpp"
#include "core/util/float.hpp"
#include "core/util/parallel.hpp"

namespace norva::engine::boost {
namespace {

// Weight totals that divide deviances are raised to the smallest positive normal f64.
constexpr double kMinTotal = std::numeric_limits<double>::min();
// The incremental mean is recomputed from the scores after this many multiplicative updates.
constexpr std::uint32_t kMuUpdatesBeforeRefresh = 63;
// The mean's exponent is clamped at this magnitude; beyond it products go wrong.
constexpr float kMuClamp = 30.0f;

// Sums weights in f64 and floors the total at the smallest normal, so an empty or zero-weight row
// list still gives a positive divisor.
double floored_total(std::span<const float> w, std::span<const std::uint32_t> rows) {
  double total = 0.0;
  for (const std::uint32_t r : rows) total += static_cast<double>(w[r]);
  return total > kMinTotal ? total : kMinTotal;
}

// One fit's state; see the header for the shape of a fit.
class SingleLoop {
 public:
  // Keeps references to config, matrix, target and spec, so all of them must outlive the loop.
  SingleLoop(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec)
      : config_(config), matrix_(matrix), y_(y), spec_(spec), loss_(spec.loss) {}

  // The loop cannot be copied because params_ holds a pointer to this object's extent_, which a
  // copy would leave pointing at the original.
  SingleLoop(const SingleLoop&) = delete;
  SingleLoop& operator=(const SingleLoop&) = delete;

  Status setup();
  /// Runs the rounds and returns why boosting ended.
  Result<StopReason> boost();
  Result<SingleFit> finish(StopReason stop, const cat::CatEncoderStore& encoders);

 private:
  std::optional<std::span<const float>> offsets() const {
    if (!offsets_) return std::nullopt;
    return std::span<const float>(*offsets_);
  }
  // An unconstrained fit passes no signs at all, rather than a vector of unconstrained signs.
  std::optional<std::span<const std::uint8_t>> signs() const {
    if (!constrained_) return std::nullopt;
    return std::span<const std::uint8_t>(signs_);
  }
  std::span<const std::uint32_t> train() const { return split_.train; }

  Status split_rows();
  Status start_scores();
  void init_grow_params();

  Result<std::optional<StopReason>> round(std::uint32_t t);
  Status gradients(std::uint32_t t, std::span<const float> working);
  Status add_tree_exact(split::GrowResult& grown, bool grown_on_train);
  Status accumulate(const ObliviousTree& tree, std::optional<std::span<const std::uint8_t>> leaf_map);
  Status add_tree_dart(split::GrowResult& grown, const std::vector<bool>& drop_mask);
  Result<double> deviance_on(std::span<const std::uint32_t> rows);
  Status affine_reanchor(double& intercept);

  const Config& config_;
  const data::BinnedMatrix& matrix_;
  std::span<const float> y_;
  const FitSpec& spec_;
  const loss::Loss& loss_;
  std::size_t n_ = 0;

  std::vector<float> unit_weights_;  // the weights when the caller gives none
  std::span<const float> w_;
  std::optional<std::vector<float>> offsets_;
  std::vector<std::uint8_t> signs_;
  bool constrained_ = false;
  std::vector<std::uint32_t> axes_;
  RowSplit split_;

  double init_score_ = 0.0;
  float f0_ = 0.0f;
  std::vector<float> raw_;
  std::vector<double> exact_;  // the f64 accumulator; kept without dropout
  bool dart_ = false;
  std::optional<double> step_cap_;
  DeltaStepGateState gate_;
  split::RealizedExtent extent_{0};
  std::optional<double> hurdle_reference_;

  bool mu_active_ = false;
  std::vector<double> mu_;
  std::uint32_t mu_updates_ = 0;

  bool member_cache_ = false;
  std::vector<float> member_y_;
  std::vector<float> member_w_;

  EarlyStopTracker stopping_;  // best validation deviance (a weighted sum) and its tree count
  double train_total_ = kMinTotal;
  double validation_total_ = kMinTotal;

  std::vector<WeightedTree> trees_;
  std::uint32_t rounds_trained_ = 0;
  std::vector<double> train_history_;
  std::vector<double> eval_history_;

  // Buffers reused from round to round.
  loss::GradHess gh_;
  loss::GradHess gh_sampled_;
  MvsScratch mvs_scratch_;
  RowSample sample_;
  std::vector<float> working_;              // dropout rounds only
  std::vector<std::uint8_t> covered_leaf_;  // leaf of each training row, in list order
  std::vector<float> dev_y_, dev_raw_, dev_w_;
  hist::HistPool hist_pool_;
  split::GrowParams params_;
};

// The order matters. Weights come before the row split (which checks validation mass), the split
// comes before the starting scores (whose intercept uses training rows only), and the scores come
// before the validation deviance and the mean buffer, which both read raw_.
Status SingleLoop::setup() {
  NR_TRY(config_.validate());
  NR_TRY(validate_fit_spec(config_, spec_));
  NR_TRY(validate_binned_matrix(matrix_));
  n_ = matrix_.n_rows;
  if (y_.size() != n_) return NrError::shape_mismatch(fmt::format("y len {} != n_rows {}", y_.size(), n_));
  if (spec_.weights) {
    if (spec_.weights->size() != n_) {
      return NrError::shape_mismatch(fmt::format("weight len {} != n_rows {}", spec_.weights->size(), n_));
    }
    // Views the caller's weights without copying them.
    w_ = *spec_.weights;
  } else {
    NR_ASSIGN_OR_RETURN(unit_weights_, util::try_alloc<float>(n_, "unit weight", 1.0f));
    w_ = unit_weights_;
  }
  if (spec_.exposure) {
    NR_ASSIGN_OR_RETURN(std::vector<float> off, data::exposure::compute_offset(*spec_.exposure, n_));
    offsets_ = std::move(off);
  }
  const std::size_t n_axes = matrix_.columns.size();
  NR_ASSIGN_OR_RETURN(signs_, resolve_monotone(spec_, n_axes));
  constrained_ = std::any_of(signs_.begin(), signs_.end(), [](std::uint8_t s) { return s != kUnconstrained; });
  if (n_axes > std::numeric_limits<std::uint32_t>::max()) return NrError::internal("more than u32::MAX features");
  NR_TRY(util::try_resize(axes_, n_axes, "axis list"));
  // Every axis starts as a candidate; per-round column sampling picks from this list.
  for (std::size_t a = 0; a < n_axes; ++a) axes_[a] = static_cast<std::uint32_t>(a);

  NR_TRY(split_rows());
  NR_TRY(start_scores());

  if (split_.validation) {
    NR_ASSIGN_OR_RETURN(stopping_.best, deviance_on(*split_.validation));
  }
  // The mean buffer follows raw_ only through update_raw in exact mode. Dropout rounds rebuild
  // raw_ from the trees, so there the mean is never maintained.
  mu_active_ = config_.incremental_mu && loss_.supports_incremental_mu() && !dart_ && !config_.booster.refit;
  if (mu_active_) {
    NR_ASSIGN_OR_RETURN(mu_, util::try_alloc<double>(n_, "incremental mu buffer"));
    // The mean buffer starts from the starting scores, so it matches raw_ before the first round.
    NR_TRY(loss_.refresh_mu(raw_, mu_));
  }
  // Without row subsampling, the training rows' targets and weights are gathered once and handed
  // to every round's leaf refinement.
  member_cache_ = !config_.subsample && config_.leaf_refine_steps > 0;
  if (member_cache_) {
    NR_ASSIGN_OR_RETURN(member_y_, gather_rows(y_, train()));
    NR_ASSIGN_OR_RETURN(member_w_, gather_rows(w_, train()));
  }
  // The training weight total is needed only to report mean training deviance to the observer.
  if (config_.observer) train_total_ = floored_total(w_, train());
  if (split_.validation) validation_total_ = floored_total(w_, *split_.validation);
  prof::reset();

  NR_ASSIGN_OR_RETURN(gh_.g, util::try_alloc<float>(n_, "gradient"));
  NR_ASSIGN_OR_RETURN(gh_.h, util::try_alloc<float>(n_, "hessian"));
  init_grow_params();
  return {};
}

// Training and validation rows: the caller's mask, else a carved share
// stratified by the objective; positive weight must stay on the training side.
Status SingleLoop::split_rows() {
  // Row ids fit a u32 because the matrix stores its row count as one.
  const auto n = static_cast<std::uint32_t>(n_);
  if (spec_.fixed_holdout) {
    NR_ASSIGN_OR_RETURN(split_, split_rows_by_mask(n, *spec_.fixed_holdout));
  } else {
    // The strata depend on the objective and the target; when there are none, the carve is
    // unstratified.
    NR_ASSIGN_OR_RETURN(const std::optional<std::vector<std::uint32_t>> strata,
                        es_strata_for_loss(loss_.objective_tag().loss, y_));
    std::optional<std::span<const std::uint32_t>> view;
    if (strata) view = std::span<const std::uint32_t>(*strata);
    NR_ASSIGN_OR_RETURN(split_, carve_validation_rows_stratified(n, config_.validation_fraction, spec_.seed, view));
  }
  return ensure_validation_mass(split_, w_, spec_.fixed_holdout.has_value());
}

// The intercept from the training rows, every row's starting score, the step
// cap with its gate, the realized extent and the score mode.
Status SingleLoop::start_scores() {
  // When every row trains, the intercept is computed on the full arrays with no copying.
  if (train().size() == n_) {
    NR_ASSIGN_OR_RETURN(init_score_, loss_.init_score(y_, w_, offsets()));
  } else {
    const std::size_t m = train().size();
    NR_ASSIGN_OR_RETURN(std::vector<float> ty, util::try_alloc<float>(m, "training target"));
    NR_ASSIGN_OR_RETURN(std::vector<float> tw, util::try_alloc<float>(m, "training weight"));
    std::vector<float> toff;
    if (offsets_) {
      NR_ASSIGN_OR_RETURN(toff, util::try_alloc<float>(m, "training offset"));
    }
    for (std::size_t p = 0; p < m; ++p) {
      const std::uint32_t r = train()[p];
      // A training row id past any input array is an internal error, caught before it is read.
      if (r >= y_.size() || r >= w_.size() || (offsets_ && r >= offsets_->size())) {
        return NrError::internal("train row escaped fit input arrays");
      }
      ty[p] = y_[r];
      tw[p] = w_[r];
      if (offsets_) toff[p] = (*offsets_)[r];
    }
    std::optional<std::span<const float>> toff_view;
    if (offsets_) toff_view = std::span<const float>(toff);
    NR_ASSIGN_OR_RETURN(init_score_, loss_.init_score(ty, tw, toff_view));
  }
  // The f32 intercept, not the f64 one, seeds every score and the final model.
  f0_ = static_cast<float>(init_score_);

  NR_ASSIGN_OR_RETURN(raw_, util::try_alloc<float>(n_, "raw score", f0_));
  if (offsets_) {
    // Every row starts at f0 + offset; rows with no offset start at f0.
    for (std::size_t r = 0; r < n_; ++r) raw_[r] = f0_ + (*offsets_)[r];
  }

  // A configured max_delta_step overrides the loss's own cap, and with neither the cap stays
  // unset.
  if (config_.max_delta_step) {
    step_cap_ = static_cast<double>(*config_.max_delta_step);
  } else if (const std::optional<float> cap = loss_.max_delta_step()) {
    step_cap_ = static_cast<double>(*cap);
  }
  gate_ = resolve_delta_step_gate(config_, loss_, step_cap_);
  extent_ = split::RealizedExtent(matrix_.columns.size());

  const auto& dart = config_.booster.dart;
  // A drop rate of 0 runs the fit as plain boosting in exact mode.
  dart_ = dart && dart->drop_rate > 0.0f;
  if (!dart_) {
    if (offsets_ && offsets_->size() < n_) return NrError::internal("refit offset row escaped");
    NR_ASSIGN_OR_RETURN(exact_, util::try_alloc<double>(n_, "exact score accumulator"));
    for (std::size_t r = 0; r < n_; ++r) {
      // The accumulator starts in f64 from the same f0 and offset as raw_.
      exact_[r] = static_cast<double>(f0_);
      if (offsets_) exact_[r] += static_cast<double>((*offsets_)[r]);
    }
  }
  return {};
}

// The settings of every round's tree; the step cap, lambda, learning rate and
// round are set per round.
void SingleLoop::init_grow_params() {
  const loss::LossId id = loss_.objective_tag().loss;
  std::optional<std::vector<std::uint8_t>> monotone;
  // Monotone signs go to the grower only when some axis is constrained.
  if (constrained_) monotone = signs_;
  params_ = fit_grow_params(config_, spec_, std::move(monotone),
                            id == loss::LossId::Poisson || id == loss::LossId::Tweedie);
  // The grower records realized splits into extent_ through this pointer.
  params_.realized_extent = &extent_;
}

Result<double> SingleLoop::deviance_on(std::span<const std::uint32_t> rows) {
  // The three scratch vectors are reused between calls instead of being reallocated.
  return deviance_for_rows_scratch(loss_, y_, raw_, w_, rows, dev_y_, dev_raw_, dev_w_);
}

Result<StopReason> SingleLoop::boost() {
  for (std::uint32_t t = 0; t < config_.n_trees; ++t) {
    NR_ASSIGN_OR_RETURN(const std::optional<StopReason> stop, round(t));
    if (stop) return *stop;
  }
  // Config::validate refuses n_trees = 0, so the last round reported max_trees.
  return StopReason::MaxTrees;
}

// The gradient record at the working scores. Without a raw-dependent hessian
// only the gradients change after the first round.
Status SingleLoop::gradients(std::uint32_t t, std::span<const float> working) {
  // In incremental mode, gradients come from the maintained mean rather than from the working
  // scores.
  if (mu_active_) return loss_.grad_hess_from_mu(y_, mu_, w_, gh_);
  // The first round, or a loss whose hessian depends on the score, recomputes both gradient and
  // hessian. Later rounds refill only the gradients and keep the hessians.
  if (t == 0 || loss_.hessian_depends_on_raw()) return loss_.grad_hess(y_, working, w_, gh_);
  return loss_.fill_grad_reusing_hessian(y_, working, w_, gh_);
}

Result<std::optional<StopReason>> SingleLoop::round(std::uint32_t t) {
  // Once engaged, the gate's cap holds for this round and every later one.
  if (gate_.observe(t, raw_, offsets(), init_score_, train())) step_cap_ = gate_.capped_step;

  // Working scores: the raw scores, or in a dropout round those of the kept trees.
  std::span<const float> working = raw_;
  std::vector<bool> drop_mask;
  if (dart_) {
    // The mask depends only on seed, round and tree count, so a rerun drops the same trees.
    NR_ASSIGN_OR_RETURN(drop_mask, dart_drop_mask(config_.booster.dart, spec_.seed, t, trees_.size()));
    NR_TRY(util::try_resize(working_, n_, "working score"));
    // With at least one tree dropped, the working scores are rebuilt from the kept trees.
    // Otherwise they equal raw_ and are copied.
    if (std::find(drop_mask.begin(), drop_mask.end(), true) != drop_mask.end()) {
      NR_TRY(raw_from_tree_alphas_kept_into(offsets(), matrix_, trees_, f0_, drop_mask, working_));
    } else {
      std::copy(raw_.begin(), raw_.end(), working_.begin());
    }
    working = working_;
  }

  // The counter exceeds 63 after 64 tree updates, so about every 64th round the mean is rebuilt
  // from the scores and drift does not build up.
  if (mu_active_ && mu_updates_ > kMuUpdatesBeforeRefresh) {
    NR_TRY(loss_.refresh_mu(working, mu_));
    mu_updates_ = 0;
  }
  NR_TRY(prof::timed("grad_hess", [&] { return gradients(t, working); }));

  NR_TRY(sample_rows_into(mvs_settings(config_), gh_, spec_.seed, t, train(), mvs_scratch_, sample_));
  const loss::GradHess* grow_gh = &gh_;
  if (sample_.sampled) {
    // With a sample, the grower sees reweighted gradients for the sampled rows; the full record
    // gh_ stays as it is.
    NR_TRY(reweighted_gh_into(gh_, sample_.rows, sample_.weights, gh_sampled_));
    grow_gh = &gh_sampled_;
  }
  const std::span<const std::uint32_t> rows = sample_.rows_or(train());
  const std::vector<std::uint32_t> axes = sample_axes(axes_, spec_.seed, t, config_.colsample_bytree);

  const double learning_rate = round_learning_rate(config_, t);
  // The lambda is derived from the full training hessians, not the sampled ones.
  NR_ASSIGN_OR_RETURN(const double lambda, round_lambda(config_.lambda_scale_invariant, gh_.h, train(),
                                                        static_cast<double>(config_.lambda)));
  params_.max_delta_step = step_cap_;
  params_.lambda = lambda;
  params_.learning_rate = learning_rate;
  params_.round = t;
  const split::HurdleReference hurdle{hurdle_reference_,
                                      config_.interaction_gain_hurdle_mode == HurdleMode::Adaptive};

  NR_ASSIGN_OR_RETURN(std::optional<split::GrowResult> grown, prof::timed("grow_tree", [&] {
                        return split::grow_oblivious_tree_with_leaf_map(matrix_, *grow_gh, rows, axes, params_,
                                                                        hurdle, w_, &hist_pool_);
                      }));
  // When the grower finds no split, boosting ends and no tree is added for this round.
  if (!grown) return std::optional<StopReason>(StopReason::NoSplit);

  // A tree grown on a sample takes its leaves from all training rows.
  const bool grown_on_train = rows.size() == train().size();
  if (rows.size() < train().size()) {
    // A tree grown on a sample has its leaf values refitted over all training rows from the
    // unsampled gradients.
    NR_TRY(split::refit_tree_leaves(matrix_, gh_, train(), grown->tree, params_));
  }
  std::optional<MemberCache> cache;
  if (member_cache_) cache = MemberCache{member_y_, member_w_};
  std::optional<std::span<const std::uint8_t>> train_map;
  // The grower's leaf map is passed on only when the tree was grown on all training rows;
  // otherwise refinement finds leaves another way.
  if (grown_on_train) train_map = std::span<const std::uint8_t>(grown->leaf_map);
  NR_TRY(prof::timed("leaf_refine", [&] {
    return refine_tree_leaves_after_grow(config_, loss_, y_, w_, working, matrix_, train(), signs(), grown->tree,
                                         params_, train_map, cache);
  }));

  const double first_gain = grown->first_split_gain;
  if (dart_) {
    NR_TRY(add_tree_dart(*grown, drop_mask));
  } else {
    NR_TRY(prof::timed("update_raw", [&] { return add_tree_exact(*grown, grown_on_train); }));
  }
  // The reference decays slowly so that one large early gain does not hold the hurdle up forever.
  if (std::isfinite(first_gain) && first_gain > 0.0) {
    // With a reference of 10 and a new first gain of 2, the reference becomes max(9.99, 2) = 9.99.
    // A gain of 12 would replace it.
    hurdle_reference_ = hurdle_reference_ ? std::max(0.999 * *hurdle_reference_, first_gain) : first_gain;
  }
  // In dropout mode every score is rebuilt from all trees at their current weights, which makes
  // raw_ consistent again.
  if (dart_) NR_TRY(raw_from_tree_alphas_kept_into(offsets(), matrix_, trees_, f0_, {}, raw_));
  if (rounds_trained_ < std::numeric_limits<std::uint32_t>::max()) ++rounds_trained_;

  bool stopping_due = false;
  std::optional<double> eval_mean;
  if (split_.validation) {
    NR_ASSIGN_OR_RETURN(const double d, prof::timed("earlystop_eval", [&] { return deviance_on(*split_.validation); }));
    // Positions are tree counts: the best round is the number of trees to keep.
    const std::uint64_t n_trees = trees_.size();
    // Positions are tree counts. Patience is checked only on rounds that do not improve, since an
    // improving round resets the best.
    if (!stopping_.record(d, n_trees, config_.early_stopping_min_delta)) stopping_due = stopping_.due(n_trees, config_);
    // The history holds mean deviance per unit of validation weight, while the tracker keeps the
    // raw weighted sum.
    eval_mean = d / validation_total_;
    eval_history_.push_back(*eval_mean);
  }

  if (config_.observer) {
    NR_ASSIGN_OR_RETURN(const double td, deviance_on(train()));
    const double train_mean = td / train_total_;
    train_history_.push_back(train_mean);
    RoundEvent event;
    event.eval_deviance = eval_mean;
    event.train_deviance = train_mean;
    event.bag = config_.bag_index;
    event.rounds_trained = rounds_trained_;
    event.n_trees = config_.n_trees;
    // The observer sees every round before early stopping is applied, and returning true ends the
    // fit with Callback.
    if ((*config_.observer)(event)) return std::optional<StopReason>(StopReason::Callback);
  }
  if (stopping_due) return std::optional<StopReason>(StopReason::EarlyStopping);
  // The last allowed round reports MaxTrees here, so boost's loop ends by returning.
  if (t + 1 >= config_.n_trees) return std::optional<StopReason>(StopReason::MaxTrees);
  return std::optional<StopReason>();
}

// Exact mode. The raw score of a row is always the f32 rounding of its f64
// accumulator, so the f32 raw update inside update_raw is overwritten; it is
// run only for the mean buffer it maintains alongside.
Status SingleLoop::add_tree_exact(split::GrowResult& grown, bool grown_on_train) {
  const ObliviousTree& tree = grown.tree;
  // The grower's map covers every row only when the tree was grown on all training rows and those
  // are all rows.
  const bool covers_all = grown_on_train && train().size() == n_;
  std::optional<std::span<const std::uint8_t>> all_rows_map;
  if (covers_all) all_rows_map = std::span<const std::uint8_t>(grown.leaf_map);
  if (mu_active_) {
    const std::span<double> mu(mu_);
    // With a validation set, the split update takes one leaf per training row, copied from the
    // grower's map, plus the validation row list.
    if (split_.validation && grown_on_train) {
      // The grower's map is indexed by row id; the split update takes one leaf per listed row.
      NR_TRY(util::try_resize(covered_leaf_, train().size(), "covered leaf"));
      for (std::size_t p = 0; p < train().size(); ++p) {
        const std::uint32_t r = train()[p];
        if (r >= grown.leaf_map.size()) {
          return NrError::internal("update_raw_split covered row escaped membership map");
        }
        covered_leaf_[p] = grown.leaf_map[r];
      }
      NR_TRY(update_raw_split(raw_, mu, matrix_, tree, covered_leaf_, train(), *split_.validation));
    } else {
      NR_TRY(update_raw(raw_, mu, matrix_, tree, all_rows_map));
    }
    // Each exact update counts toward the periodic refresh of the mean.
    ++mu_updates_;
  }
  NR_TRY(extent_.record_tree(tree.splits, matrix_.provenance));
  // accumulate overwrites raw_ with the f32 rounding of the accumulator, replacing the f32 values
  // update_raw wrote.
  NR_TRY(accumulate(tree, all_rows_map));
  if (mu_active_) {
    // As soon as any score reaches magnitude 30 (say 31.2), the whole mean buffer is rebuilt from
    // the scores.
    const bool beyond = std::any_of(raw_.begin(), raw_.end(), [](float v) { return std::fabs(v) >= kMuClamp; });
    if (beyond) NR_TRY(loss_.refresh_mu(raw_, mu_));
  }
  NR_TRY(util::try_reserve(trees_, trees_.size() + 1, "tree list"));
  // Trees added in exact mode always carry weight 1.0.
  trees_.push_back({1.0f, std::move(grown.tree)});
  return {};
}

// exact[r] += the tree's leaf value of row r; raw[r] = f32(exact[r]). The leaf
// comes from the grower's map when it covers every row, else from a walk.
Status SingleLoop::accumulate(const ObliviousTree& tree, std::optional<std::span<const std::uint8_t>> leaf_map) {
  double* exact = exact_.data();
  float* raw = raw_.data();
  if (leaf_map) {
    const std::span<const std::uint8_t> map = *leaf_map;
    // A map shorter than the row count is rejected before any row is read.
    if (map.size() < n_) return NrError::internal("update_raw precomputed membership row escaped");
    const std::size_t n_leaves = tree.leaves.size();
    const float* leaves = tree.leaves.data();
    return util::map_row_chunks(n_, util::kParallelRows, [&](std::size_t begin, std::size_t end) -> Status {
      for (std::size_t r = begin; r < end; ++r) {
        const std::uint8_t l = map[r];
        // A leaf index outside the tree's leaves aborts that chunk with an error.
        if (l >= n_leaves) return NrError::internal("update_raw precomputed leaf escaped");
        exact[r] += static_cast<double>(leaves[l]);
        // The score is always the f32 rounding of the f64 sum, so rounding errors never add up
        // across rounds.
        raw[r] = static_cast<float>(exact[r]);
      }
      return {};
    });
  }
  NR_ASSIGN_OR_RETURN(const TreeWalk walk, prepare_walk_all(tree, matrix_, n_));
  return util::map_row_chunks(n_, util::kParallelRows, [&](std::size_t begin, std::size_t end) -> Status {
    for (std::size_t r = begin; r < end; ++r) {
      exact[r] += static_cast<double>(walk.value(r));
      raw[r] = static_cast<float>(exact[r]);
    }
    return {};
  });
}

// Dropout mode: rescale the dropped trees, add them back with the new tree.
// The round's end recomputes every score from all trees.
Status SingleLoop::add_tree_dart(split::GrowResult& grown, const std::vector<bool>& drop_mask) {
  // Rescales the dropped trees in trees_ before their contributions are added back with their new
  // weights.
  NR_ASSIGN_OR_RETURN(const float weight,
                      apply_dart_normalization(trees_, drop_mask, config_.booster.dart->normalize));
  // working_ is moved in and comes back as the new scores; the dropped trees are not yet part of
  // those working scores.
  NR_ASSIGN_OR_RETURN(std::vector<float> added,
                      raw_plus_dart_round(std::move(working_), matrix_, trees_, drop_mask, grown.tree, weight));
  // The old scores' buffer becomes the next round's working buffer. The round's end then rebuilds
  // raw_ from all trees.
  working_ = std::move(raw_);
  raw_ = std::move(added);
  NR_TRY(extent_.record_tree(grown.tree.splits, matrix_.provenance));
  NR_TRY(util::try_reserve(trees_, trees_.size() + 1, "tree list"));
  trees_.push_back({weight, std::move(grown.tree)});
  return {};
}

// raw' = a·(raw − offset) + offset + b on the trees, the scores and the intercept.
Status SingleLoop::affine_reanchor(double& intercept) {
  // Callers reach this only when a validation set exists.
  const std::span<const std::uint32_t> holdout = *split_.validation;
  NR_ASSIGN_OR_RETURN(const std::optional<AffineMap> map,
                      fit_affine_reanchor(loss_, y_, raw_, w_, offsets(), holdout));
  // When no map is fitted, the trees, the scores and the intercept are left unchanged.
  if (!map) return {};
  const double a = map->a;
  const double b = map->b;
  for (WeightedTree& t : trees_) {
    // Each tree's weight is scaled by a; no weight is written once one fails the range check.
    const double weight = static_cast<double>(t.weight) * a;
    if (!util::within_f32(weight)) {
      return NrError::invalid_input("affine-reanchored tree weight is not representable as f32");
    }
    t.weight = static_cast<float>(weight);
  }
  // With a = 2, b = 0.5, offset 1 and score 3, the new score is (3 − 1)·2 + 1 + 0.5 = 5.5.
  for (std::size_t r = 0; r < n_; ++r) {
    const double s = static_cast<double>(raw_[r]);
    if (offsets_) {
      const double off = static_cast<double>((*offsets_)[r]);
      raw_[r] = static_cast<float>((s - off) * a + off + b);
    } else {
      raw_[r] = static_cast<float>(s * a + b);
    }
  }
  // The intercept takes the same map, so the model's f0 and the scores stay in step.
  intercept = intercept * a + b;
  if (prof::enabled()) {
    fmt::print(stderr, "[affine] a={:.4f} b={:+.5f} ({} holdout rows)\n", a, b, holdout.size());
  }
  return {};
}

Result<SingleFit> SingleLoop::finish(StopReason stop, const cat::CatEncoderStore& encoders) {
  // Keep the trees up to the best validation round, with their current weights.
  if (split_.validation && trees_.size() > stopping_.best_at) {
    trees_.resize(static_cast<std::size_t>(stopping_.best_at));
    // The scores are rebuilt from the kept trees so that refit and reanchoring see the truncated
    // model.
    NR_TRY(raw_from_tree_alphas_kept_into(offsets(), matrix_, trees_, f0_, {}, raw_));
  }
  if (config_.booster.refit && !trees_.empty()) {
    // The refit's equations and deviance use training rows only, but it rewrites the scores of
    // every row.
    const RefitData data{loss_, matrix_, y_, w_, train(), offsets(), signs(), f0_};
    NR_TRY(fully_corrective_refit(config_.booster.refit, data, trees_, raw_));
  }
  double intercept = static_cast<double>(f0_);
  if (config_.booster.reanchor_slope && split_.validation) NR_TRY(affine_reanchor(intercept));
  if (config_.booster.reanchor) {
    // The scores already hold the offsets; the shift is taken over all rows.
    NR_ASSIGN_OR_RETURN(const double delta, reanchor_delta(loss_.link(), y_, w_, raw_, std::nullopt));
    intercept += delta;
  }
  // The intercept must fit an f32 because the model stores it as one.
  if (!util::within_f32(intercept)) {
    return NrError::invalid_input("reanchored intercept is not representable as f32");
  }
  prof::report();

  SingleFit out;
  Model& m = out.model;
  m.f0 = static_cast<float>(intercept);
  m.trees = std::move(trees_);
  m.grids = matrix_.grids;
  m.provenance = matrix_.provenance;
  m.link = loss_.link();
  m.mode = ExactnessMode::exact();
  const std::size_t n_axes = matrix_.columns.size();
  m.schema.feature_names.reserve(n_axes);
  m.schema.feature_kinds.reserve(n_axes);
  for (std::size_t a = 0; a < n_axes; ++a) {
    // Features are named f0, f1, … by axis index.
    m.schema.feature_names.push_back(fmt::format("f{}", a));
    m.schema.feature_kinds.push_back(matrix_.provenance[a].kind);
  }
  m.schema.cat_encoders = encoders;
  m.schema.objective = loss_.objective_tag();
  m.schema_version = m.required_schema_version();

  BagFitReport report;
  // The kept count is clamped to the u32 maximum.
  report.trees_kept = static_cast<std::uint32_t>(
      std::min<std::size_t>(m.trees.size(), std::numeric_limits<std::uint32_t>::max()));
  report.rounds_trained = rounds_trained_;
  report.stop_reason = stop;
  report.train_deviance_history = std::move(train_history_);
  report.eval_deviance_history = std::move(eval_history_);
  m.fit_reports = std::vector<BagFitReport>{std::move(report)};
  m.delta_step_gate = gate_.report();
  // The returned scores match the model's trees but not its intercept shifts: the reanchor delta
  // changes only the intercept.
  out.raw = std::move(raw_);
  return out;
}

}  // namespace

Result<SingleFit> fit_single_scored(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                                    const FitSpec& spec, const cat::CatEncoderStore& encoders) {
  // setup, boost and finish must run in this order on one loop, since each reads state the
  // previous one left.
  SingleLoop loop(config, matrix, y, spec);
  NR_TRY(loop.setup());
  NR_ASSIGN_OR_RETURN(const StopReason stop, loop.boost());
  return loop.finish(stop, encoders);
}

Result<Model> fit_single(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                         const FitSpec& spec, const cat::CatEncoderStore& encoders) {
  NR_ASSIGN_OR_RETURN(SingleFit fit, fit_single_scored(config, matrix, y, spec, encoders));
  return std::move(fit.model);
}

}  // namespace norva::engine::boost
