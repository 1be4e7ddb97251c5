/*
 * Gathers out-of-bag evidence from an outer-bag soup. Each row is scored only by the bags that did
 * not train on it. For each bag, the full bank and its cuts to each feature-set group are scored
 * together at that bag's out-of-bag rows. The scores are added into per-row sums, with a count of
 * contributing bags and a separate sum of bag intercepts. The multiclass form runs this per class
 * in parallel and requires all classes to agree on the counts. oob_arms_with then turns the sums
 * into per-row means over the rows that some bag left out.
 */
#include "core/prune/bag_oob.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/explain/merged_grids.hpp"
#include "core/explain/table_bank.hpp"
#include "core/prune/bag_bank.hpp"
#include "core/prune/rebalance.hpp"
#include "core/prune/retain.hpp"
#include "core/scoring/score_banks_rows.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::prune {
namespace {

// The runtime products the pass needs, checked before any work: partition,
// membership, one membership per bag, each covering the design's rows.
Status check_bag_products(const engine::Model& soup, std::size_t n_rows) {
  if (!soup.bag_partition) {
    return NrError::invalid_input(
        "out-of-bag evidence needs the outer-bag soup's runtime bag partition (single fit or deserialized model?)");
  }
  if (!soup.bag_membership) {
    return NrError::invalid_input(
        "out-of-bag evidence needs the outer-bag soup's runtime bag membership (single fit or deserialized model?)");
  }
  // Membership flags are indexed by the rows of the fitting design, so each bag's vector must
  // match the scored design's row count. Any other design is refused.
  const std::size_t n_bags = soup.bag_partition->size();
  if (soup.bag_membership->size() != n_bags) {
    return NrError::internal(fmt::format("bag membership has {} bags but the partition has {}",
                                         soup.bag_membership->size(), n_bags));
  }
  for (std::size_t b = 0; b < n_bags; ++b) {
    const std::size_t covered = (*soup.bag_membership)[b].size();
    if (covered != n_rows) {
      return NrError::shape_mismatch(fmt::format(
          "out-of-bag evidence must be scored on the FIT design: bag {} membership covers {} rows but serve has {}", b,
          covered, n_rows));
    }
  }
  return {};
}

// The rows bag b never trained on, ascending.
Result<std::vector<std::uint32_t>> out_of_bag_rows(const std::vector<bool>& in_bag) {
  // r runs upward, so rows come out ascending. A bag that trained on every row yields an empty
  // list, which the caller skips.
  std::vector<std::uint32_t> rows;
  NR_TRY(util::try_grow("out-of-bag rows", [&] {
    for (std::size_t r = 0; r < in_bag.size(); ++r) {
      if (!in_bag[r]) rows.push_back(static_cast<std::uint32_t>(r));
    }
  }));
  return rows;
}

}  // namespace

Result<BagOobGroupSums> bag_oob_group_sums_with(const engine::Model& soup, const data::BinnedMatrix& design,
                                                const explain::RefMeasure& measure,
                                                std::optional<std::span<const float>> mass,
                                                std::span<const std::vector<explain::FeatureSet>> groups,
                                                bool with_full) {
  const std::size_t n_rows = design.n_rows;
  NR_TRY(check_bag_products(soup, n_rows));

  BagOobGroupSums out;
  // Accumulators span every design row. A row inside every bag keeps count 0 and receives no
  // additions.
  NR_ASSIGN_OR_RETURN(out.full_sum, util::try_alloc<double>(n_rows, "out-of-bag sums"));
  NR_ASSIGN_OR_RETURN(out.f0_sum, util::try_alloc<double>(n_rows, "out-of-bag sums"));
  NR_TRY(util::try_reserve(out.group_sums, groups.size(), "out-of-bag group sums"));
  for (std::size_t g = 0; g < groups.size(); ++g) {
    NR_ASSIGN_OR_RETURN(std::vector<double> sums, util::try_alloc<double>(n_rows, "out-of-bag group sums"));
    out.group_sums.push_back(std::move(sums));
  }
  NR_ASSIGN_OR_RETURN(out.counts, util::try_alloc<std::uint32_t>(n_rows, "out-of-bag counts"));

  NR_ASSIGN_OR_RETURN(const explain::MergedGrids merged, explain::MergedGrids::from_model(soup));
  // The bags' banks are explained on the design as given but scored on the
  // fit rows' own bins: a categorical axis must read the leakage-free
  // training encoding every bag actually trained on.
  NR_ASSIGN_OR_RETURN(const std::optional<data::BinnedMatrix> fit_rows, fit_rows_matrix(soup, design));
  const data::BinnedMatrix& scored = fit_rows ? *fit_rows : design;

  // Scores come back row-major with n_banks slots per row: the full bank first when asked, then
  // the groups in order. Example: with_full and 2 groups gives n_banks = 3, so row l = 4 reads
  // slots 12 (full), 13 and 14 (groups 0 and 1).
  const std::size_t n_banks = groups.size() + (with_full ? 1 : 0);
  const std::size_t first_group = with_full ? 1 : 0;
  for (std::size_t b = 0; b < soup.bag_partition->size(); ++b) {
    NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> rows, out_of_bag_rows((*soup.bag_membership)[b]));
    if (rows.empty()) continue;
    // Unlike the other callers of bag_bank, this one keeps the soup's correction in the full bank.
    NR_ASSIGN_OR_RETURN(const explain::TableBank bank, bag_bank(soup, design, measure, mass, merged, b, true));

    std::vector<explain::TableBank> group_banks;
    NR_TRY(util::try_reserve(group_banks, groups.size(), "out-of-bag group banks"));
    for (const std::vector<explain::FeatureSet>& group : groups) {
      explain::TableBank cut = retain_tables(bank, group);
      cut.f0 = 0.0;  // a group's score is its tables alone
      group_banks.push_back(std::move(cut));
    }
    // The order of this list fixes each row's slot order in the flat buffer, matching first_group.
    std::vector<const explain::TableBank*> list;
    NR_TRY(util::try_grow("out-of-bag bank list", [&] {
      list.reserve(n_banks);
      if (with_full) list.push_back(&bank);
      for (const explain::TableBank& g : group_banks) list.push_back(&g);
    }));

    std::size_t cells = 0;
    // rows.size() × n_banks is checked before sizing the buffer, so a wrapped product cannot
    // shrink it.
    if (__builtin_mul_overflow(rows.size(), n_banks, &cells)) {
      return NrError::internal("out-of-bag score chunk escaped the flat buffer");
    }
    NR_ASSIGN_OR_RETURN(std::vector<double> scores, util::try_alloc<double>(cells, "out-of-bag scores"));
    NR_TRY(scoring::score_banks_rows(list, soup.schema.cat_encoders.encoders, scored, rows, scores));

    for (std::size_t l = 0; l < rows.size(); ++l) {
      // Each row's slice is bounds-checked before it is read.
      if ((l + 1) * n_banks > scores.size()) {
        return NrError::internal("out-of-bag score chunk escaped the flat buffer");
      }
      const double* row_scores = scores.data() + l * n_banks;
      const std::uint32_t r = rows[l];
      out.counts[r] += 1;
      // The intercept is summed on its own, once per contributing bag, because the group cuts drop
      // it.
      out.f0_sum[r] += bank.f0;
      if (with_full) out.full_sum[r] += row_scores[0];
      for (std::size_t g = 0; g < groups.size(); ++g) out.group_sums[g][r] += row_scores[first_group + g];
    }
  }
  return out;
}

Result<MulticlassOobEvidence> multiclass_bag_oob_group_sums_with(
    const engine::MultiClassModel& model, const data::BinnedMatrix& design, const explain::RefMeasure& measure,
    std::optional<std::span<const float>> mass, std::span<const std::vector<explain::FeatureSet>> groups,
    bool with_full) {
  // Classes are independent soups scored on the same design and groups. Each class returns its own
  // sums.
  const std::size_t n_classes = model.classes.size();
  if (n_classes == 0) return NrError::invalid_input("multiclass out-of-bag evidence needs at least one class");
  // Each class runs its own bag loop inside its task, isolated so that a
  // worker waiting in one class's parallel work takes up no other class.
  NR_ASSIGN_OR_RETURN(std::vector<BagOobGroupSums> per_class, util::parallel_map(n_classes, [&](std::size_t k) {
                        return util::isolate([&] {
                          return bag_oob_group_sums_with(model.classes[k], design, measure, mass, groups, with_full);
                        });
                      }));
  if (per_class.empty()) return NrError::internal("multiclass out-of-bag evidence lost its first class");

  MulticlassOobEvidence out;
  // Class 0's counts become the jury. Any class whose counts differ exactly is refused, because a
  // bag's classes share one row draw.
  NR_TRY(util::try_grow("multiclass out-of-bag jury", [&] { out.jury = per_class.front().counts; }));
  for (std::size_t k = 1; k < per_class.size(); ++k) {
    if (per_class[k].counts != out.jury) {
      return NrError::internal(fmt::format(
          "multiclass out-of-bag jury for class {} disagrees with class 0: the K classes of a bag share one row draw, "
          "so their membership must match",
          k));
    }
  }
  out.per_class = std::move(per_class);
  return out;
}

// Every class's sums are first checked against the jury's row count and class 0's group count, so
// the reads below stay in range.
Result<OobArms> oob_arms_with(const MulticlassOobEvidence& evidence) {
  OobArms arms;
  const std::size_t n_classes = evidence.per_class.size();
  const std::size_t n_groups = n_classes == 0 ? 0 : evidence.per_class.front().group_sums.size();
  const std::size_t n_rows = evidence.jury.size();
  for (const BagOobGroupSums& sums : evidence.per_class) {
    bool fits = sums.full_sum.size() == n_rows && sums.f0_sum.size() == n_rows && sums.group_sums.size() == n_groups;
    for (const std::vector<double>& g : sums.group_sums) fits = fits && g.size() == n_rows;
    if (!fits) return NrError::internal("out-of-bag evidence of a class does not cover the jury's rows and groups");
  }
  // Arms keep only rows with a nonzero jury count, in ascending row order, with the count as a
  // double divisor. Full and intercept arms are indexed [class][arm]; group arms are indexed
  // [group][class][arm].
  NR_TRY(util::try_grow("out-of-bag arms", [&] {
    for (std::size_t r = 0; r < evidence.jury.size(); ++r) {
      if (evidence.jury[r] == 0) continue;
      arms.rows.push_back(r);
      arms.counts.push_back(static_cast<double>(evidence.jury[r]));
    }
    const std::size_t n = arms.rows.size();
    arms.full.assign(n_classes, std::vector<double>(n));
    arms.f0.assign(n_classes, std::vector<double>(n));
    arms.groups.assign(n_groups, std::vector<std::vector<double>>(n_classes, std::vector<double>(n)));
  }));
  for (std::size_t k = 0; k < n_classes; ++k) {
    const BagOobGroupSums& sums = evidence.per_class[k];
    for (std::size_t j = 0; j < arms.rows.size(); ++j) {
      const std::size_t r = arms.rows[j];
      const double count = arms.counts[j];
      // Each arm value is a mean over the row's out-of-bag bags. Example: full sums 1.0 + 3.0 from
      // 2 bags give 4.0 / 2 = 2.0.
      arms.full[k][j] = sums.full_sum[r] / count;
      arms.f0[k][j] = sums.f0_sum[r] / count;
      for (std::size_t g = 0; g < n_groups; ++g) arms.groups[g][k][j] = sums.group_sums[g][r] / count;
    }
  }
  return arms;
}

}  // namespace norva::prune
