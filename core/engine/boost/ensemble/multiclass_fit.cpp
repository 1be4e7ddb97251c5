/*
 * Fits a K-class softmax model, either once over all rows or as an outer bag of independently
 * fitted models merged per class. fit_multiclass validates the inputs and then picks the single
 * loop or fit_multiclass_bagged. The bagged path builds one read-only McBagContext and runs
 * fit_mc_bag for each bag index in a parallel map. Each bag draws its rows stratified by class id,
 * fits on that row subset, and records which fit rows it used. The bags' class models are averaged
 * with equal weight into one soup per class, and every soup carries each bag's membership; with
 * cell refit set, the bags' out-of-bag class scores feed a per-cell correction.
 */
#include "core/engine/boost/ensemble/multiclass_fit.hpp"

#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine/boost/ensemble/outer_bag.hpp"
#include "core/engine/boost/ensemble/row_subset.hpp"
#include "core/engine/boost/ensemble/soup.hpp"
#include "core/engine/boost/loop/multiclass_single.hpp"
#include "core/engine/boost/loop/softmax.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::engine::boost {
namespace {

// What one bag hands back; the out-of-bag columns exist only with cell_refit.
struct McBag {
  MultiClassModel model;
  // Holds one flag per row of the full matrix, set for each row the bag's draw named. A row drawn
  // several times sets the same flag.
  std::vector<bool> in_bag;
  std::optional<std::vector<std::vector<float>>> oob;  // K columns of n_rows scores, 0 on in-bag rows
};

// Everything the bags share, read-only.
struct McBagContext {
  const Config& base;
  const data::BinnedMatrix& matrix;
  std::span<const float> y;
  std::size_t n_classes;
  std::span<const std::string> class_labels;
  const FitSpec& spec;
  const cat::CatEncoderStore& encoders;
  std::span<const std::uint32_t> labels;  // class ids: the strata of every draw
  // The number of rows each bag draws, from bag_row_count over the subsample fraction and n_rows.
  std::uint64_t bag_rows;
  // Set when bag_subsample is below 1.0; it tells draw_bag_rows to subsample rather than
  // bootstrap.
  bool subagging;
  bool cell_refit;
};

Result<McBag> fit_mc_bag(const McBagContext& ctx, std::size_t b) {
  // Bag indices feed the u32 draw and seed functions, so an index past u32 range is refused rather
  // than truncated.
  if (b > std::numeric_limits<std::uint32_t>::max()) return NrError::internal("multiclass bag index exceeded u32");
  const auto bag = static_cast<std::uint32_t>(b);
  const std::uint32_t n_rows = ctx.matrix.n_rows;
  NR_ASSIGN_OR_RETURN(BagRows drawn, draw_bag_rows(ctx.base, ctx.spec, bag, n_rows, ctx.bag_rows, ctx.subagging,
                                                   std::span<const std::uint32_t>(ctx.labels)));
  // row_subset gathers the drawn rows of the matrix, the targets and the caller's weights into a
  // matrix of their own.
  NR_ASSIGN_OR_RETURN(RowSubset subset, row_subset(ctx.matrix, ctx.y, ctx.spec.weights, std::nullopt, drawn.rows));

  // The caller's per-row settings index the full matrix. Each one is cleared and, where the bag
  // has its own, replaced: weights come from the subset and the fixed holdout from the draw's
  // mask. Exposure and bag groups are dropped for the bag fit.
  FitSpec spec = ctx.spec;
  spec.weights.reset();
  if (subset.weights) spec.weights = std::span<const float>(*subset.weights);
  spec.exposure.reset();
  spec.fixed_holdout.reset();
  if (drawn.holdout) spec.fixed_holdout = drawn.holdout->flags();
  spec.bag_groups.reset();
  // Each bag gets a seed derived from the caller's seed and its index, so bags differ from one
  // another but repeat across runs.
  spec.seed = bag_seed(ctx.spec.seed, bag);

  McBag out;
  NR_ASSIGN_OR_RETURN(out.model, fit_multiclass_single(ctx.base, subset.matrix, subset.y, ctx.n_classes,
                                                       ctx.class_labels, spec, ctx.encoders));
  // Membership covers the full matrix's rows, not the subset's, and the bound check skips any
  // drawn index at or past n_rows.
  NR_ASSIGN_OR_RETURN(out.in_bag, util::try_alloc<bool>(n_rows, "multiclass bag membership", false));
  for (const std::uint32_t r : drawn.rows) {
    if (r < n_rows) out.in_bag[r] = true;
  }
  if (!ctx.cell_refit) return out;

  // Out-of-bag rows are those the draw never named, listed in ascending order. Each class model
  // scores those rows into a column of its own.
  std::vector<std::uint32_t> out_rows;
  NR_TRY(util::try_reserve(out_rows, n_rows, "multiclass out-of-bag rows"));
  for (std::uint32_t r = 0; r < n_rows; ++r) {
    if (!out.in_bag[r]) out_rows.push_back(r);
  }
  std::vector<std::vector<float>> columns;
  NR_TRY(util::try_reserve(columns, ctx.n_classes, "multiclass out-of-bag columns"));
  for (std::size_t k = 0; k < ctx.n_classes; ++k) {
    // A bag model with fewer class models than n_classes is an internal error, not a shorter list
    // of columns.
    if (k >= out.model.classes.size()) {
      return NrError::internal("multiclass bag member missing a class model for OOB scoring");
    }
    NR_ASSIGN_OR_RETURN(std::vector<float> column, util::try_alloc<float>(n_rows, "multiclass out-of-bag scores"));
    NR_TRY(out.model.classes[k].score_trees_rows(ctx.matrix, out_rows, column));
    columns.push_back(std::move(column));
  }
  out.oob = std::move(columns);
  return out;
}

Result<MulticlassFit> fit_multiclass_bagged(const Config& base, const data::BinnedMatrix& matrix,
                                            std::span<const float> y, std::size_t n_classes,
                                            std::span<const std::string> class_labels, const FitSpec& spec,
                                            const cat::CatEncoderStore& encoders,
                                            const boosters::EnsembleSpec::OuterBag& bagging) {
  const std::uint32_t n_rows = matrix.n_rows;
  // Class ids read from y become the strata of every bag's draw and the labels given to the cell
  // correction. An error from multiclass_labels ends the fit before any bag runs.
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> labels, multiclass_labels(y, n_classes));
  const McBagContext ctx{.base = base,
                         .matrix = matrix,
                         .y = y,
                         .n_classes = n_classes,
                         .class_labels = class_labels,
                         .spec = spec,
                         .encoders = encoders,
                         .labels = labels,
                         .bag_rows = bag_row_count(bagging.bag_subsample, n_rows),
                         .subagging = bagging.bag_subsample < 1.0f,
                         .cell_refit = bagging.cell_refit.has_value()};
  // Each bag is isolated: a worker waiting inside one bag's parallel work
  // never takes up another whole bag on top of its stack.
  NR_ASSIGN_OR_RETURN(std::vector<McBag> bags, util::parallel_map(bagging.n_bags, [&](std::size_t b) {
                        return util::isolate([&] { return fit_mc_bag(ctx, b); });
                      }));

  // Each bag's flag vector is copied into one list in bag order. The same list is attached to
  // every class soup and passed to the correction.
  std::vector<std::vector<bool>> membership;
  NR_TRY(util::try_grow("multiclass bag membership", [&] {
    membership.reserve(bags.size());
    for (const McBag& bag : bags) membership.push_back(bag.in_bag);
  }));

  // The bags get equal weights: for example, 4 bags give each member 0.25. n_bags is at least 2
  // here because fit_multiclass handles 0 and 1 itself.
  const double alpha = 1.0 / static_cast<double>(bagging.n_bags);
  std::vector<Model> classes;
  NR_TRY(util::try_reserve(classes, n_classes, "multiclass class soups"));
  for (std::size_t k = 0; k < n_classes; ++k) {
    std::vector<WeightedModel> members;
    NR_TRY(util::try_reserve(members, bags.size(), "multiclass soup members"));
    for (const McBag& bag : bags) {
      if (k >= bag.model.classes.size()) return NrError::internal("multiclass bag member missing a class model");
      NR_TRY(util::try_grow("multiclass soup members",
                            [&] { members.push_back(WeightedModel{bag.model.classes[k], alpha}); }));
    }
    // soup_models merges the class-k models of all bags, taken in bag order.
    NR_ASSIGN_OR_RETURN(Model soup, soup_models(members));
    NR_TRY(util::try_grow("multiclass bag membership", [&] { soup.bag_membership = membership; }));
    classes.push_back(std::move(soup));
  }

  std::optional<cell_refit::CellRefitReport> report;
  if (bagging.cell_refit) {
    std::vector<std::vector<std::vector<float>>> oob;
    NR_TRY(util::try_reserve(oob, bags.size(), "multiclass out-of-bag columns"));
    // The out-of-bag columns are moved out of the bags, which are not read again. A missing column
    // means a bag was fitted without cell_refit, which the shared context rules out.
    for (McBag& bag : bags) {
      if (!bag.oob) {
        return NrError::internal("multiclass cell refit asked for out-of-bag columns that were not collected");
      }
      oob.push_back(std::move(*bag.oob));
    }
    // The correction takes the class soups by value and hands them back corrected, together with
    // its report.
    NR_ASSIGN_OR_RETURN(cell_refit::MulticlassCorrection corrected,
                        cell_refit::attach_multiclass_cell_correction(
                            std::move(classes), matrix, labels, spec.weights, bagging.cell_refit->base,
                            bagging.cell_refit->gamma, spec.bag_groups, n_classes, membership, oob));
    classes = std::move(corrected.classes);
    report = corrected.report;
  }

  MulticlassFit out;
  out.model.classes = std::move(classes);
  out.model.class_labels.assign(class_labels.begin(), class_labels.end());
  // The schema version is set to what the assembled model requires before the final check runs.
  out.model.schema_version = out.model.required_schema_version();
  NR_TRY(out.model.validate());
  out.cell_refit = report;
  return out;
}

}  // namespace

Result<MulticlassFit> fit_multiclass(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                                     std::size_t n_classes, std::span<const std::string> class_labels,
                                     const FitSpec& spec, const cat::CatEncoderStore& encoders) {
  using boosters::EnsembleSpec;
  NR_TRY(validate_ensemble_fit_inputs(config, matrix, y.size(), spec));
  const auto& kind = config.booster.ensemble.kind;
  if (std::holds_alternative<EnsembleSpec::Off>(kind)) {
    NR_ASSIGN_OR_RETURN(MultiClassModel model,
                        fit_multiclass_single(config, matrix, y, n_classes, class_labels, spec, encoders));
    return MulticlassFit{std::move(model), std::nullopt};
  }
  const auto* bagging = std::get_if<EnsembleSpec::OuterBag>(&kind);
  if (bagging == nullptr) return NrError::invalid_config("GreedySelect ensemble has no multiclass fit");

  // Bags fit with a clone whose ensemble kind is Off, so fit_multiclass_single runs one plain loop
  // per bag.
  Config base = config.clone();
  base.booster.ensemble.kind = EnsembleSpec::Off{};
  // Cell refit is checked before n_bags 0 or 1, so n_bags 1 with cell_refit fails rather than
  // falling through to the single fit.
  if (bagging->cell_refit && bagging->n_bags < 2) {
    return NrError::invalid_config("OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)");
  }
  if (bagging->n_bags == 0) return NrError::invalid_config("multiclass outer bag requires n_bags >= 1");
  // With one bag, the fit runs on all rows with the caller's spec, with no draw, membership or
  // soup.
  if (bagging->n_bags == 1) {
    NR_ASSIGN_OR_RETURN(MultiClassModel model,
                        fit_multiclass_single(base, matrix, y, n_classes, class_labels, spec, encoders));
    return MulticlassFit{std::move(model), std::nullopt};
  }
  return fit_multiclass_bagged(base, matrix, y, n_classes, class_labels, spec, encoders, *bagging);
}

}  // namespace norva::engine::boost
