/*
 * Rebuilds each bag of an outer-bag soup as its own model and explains it into a bank on the
 * soup's merged grids. Those banks are then kept whole, cut to a keep set, or scored at chosen
 * rows. bag_model copies one bag's trees out of the soup. bag_bank explains that copy.
 * for_each_bag_score walks the bags in order, explaining, optionally cutting, scoring, and passing
 * each bag's scores to a callback. The raw-score and variance entries are two such callbacks: the
 * first collects the vectors, the second folds them into running sums.
 */
#include "core/prune/bag_bank.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/explain/driver.hpp"
#include "core/prune/prune_budget.hpp"
#include "core/prune/retain.hpp"
#include "core/scoring/score_banks_rows.hpp"
#include "core/util/checked.hpp"

namespace norva::prune {
namespace {

// Refusal texts for a soup without a bag partition. bag_model and for_each_bag_score read the
// partition unchecked, so each public entry tests for it first.
constexpr char kBanksNeedPartition[] =
    "per-bag banks need the outer-bag soup's runtime bag partition (single fit or deserialized model?)";
constexpr char kScoresNeedPartition[] =
    "per-bag raw scores need the outer-bag soup's runtime bag partition (single fit or deserialized model?)";

// Bag `bag` of the soup as its own model: its span of trees with the soup
// weight 1/B multiplied back out, its own intercept, the soup's grids and
// schema, no runtime products.
Result<engine::Model> bag_model(const engine::Model& soup, std::size_t bag, bool keep_correction) {
  // This is read unchecked. bag_model is reached only through bag_bank, which refuses a soup with
  // no partition.
  const std::vector<engine::BagRange>& spans = *soup.bag_partition;
  const std::size_t n_bags = spans.size();
  if (bag >= n_bags) return NrError::internal(fmt::format("bag {} escapes {} bag spans", bag, n_bags));
  const engine::BagRange span = spans[bag];
  // Spans are half-open [start, end). A reversed span, or one reaching past the soup's trees, is
  // refused as an internal fault before any tree is copied.
  if (span.end < span.start || span.end > soup.trees.size()) {
    return NrError::internal(fmt::format("bag span {}..{} escapes {} trees", span.start, span.end, soup.trees.size()));
  }
  // Undoes the soup's 1/B factor. With B = 4, a soup tree weighted 0.125 comes back at 0.5, its
  // weight within its own bag.
  const double scale = static_cast<double>(n_bags);
  engine::Model m;
  NR_TRY(util::try_grow("bag model", [&] {
    m.trees.reserve(span.end - span.start);
    for (std::uint32_t t = span.start; t < span.end; ++t) {
      const engine::WeightedTree& wt = soup.trees[t];
      m.trees.push_back(engine::WeightedTree{static_cast<float>(static_cast<double>(wt.weight) * scale), wt.tree});
    }
    m.grids = soup.grids;
    m.provenance = soup.provenance;
    m.schema = soup.schema;
    // The bag model gets no partition or membership, so it cannot itself be split again. The
    // correction is copied only on request.
    if (keep_correction && soup.correction) m.correction = *soup.correction;
  }));
  // With no bag_f0, or none for this bag index, the bag falls back to the soup's intercept.
  m.f0 = soup.bag_f0 && bag < soup.bag_f0->size() ? (*soup.bag_f0)[bag] : soup.f0;
  m.link = soup.link;
  m.mode = soup.mode;
  m.schema_version = soup.schema_version;
  return m;
}

// One bank's full score at each listed row, in row order.
Result<std::vector<double>> score_rows(const explain::TableBank& bank, const engine::Model& soup,
                                       const data::BinnedMatrix& design, std::span<const std::uint32_t> rows) {
  // With a single bank, score_banks_rows fills one value per listed row, so the score of rows[l]
  // lands at out[l].
  NR_ASSIGN_OR_RETURN(std::vector<double> out, util::try_alloc<double>(rows.size(), "bag scores"));
  const explain::TableBank* const banks[] = {&bank};
  NR_TRY(scoring::score_banks_rows(banks, soup.schema.cat_encoders.encoders, design, rows, out));
  return out;
}

// Every bag's bank score at the listed rows, handed to `take(scores)` bag by
// bag in bag order; the correction never enters.
template <class Take>
Status for_each_bag_score(const engine::Model& soup, const data::BinnedMatrix& design,
                          const explain::RefMeasure& measure, std::optional<std::span<const float>> mass,
                          std::optional<std::span<const explain::FeatureSet>> keep,
                          std::span<const std::uint32_t> rows, Take take) {
  // The merged grids are built once and shared by every bag, so all banks use one set of axes. A
  // failing take ends the loop and returns its error; later bags are then never explained.
  NR_ASSIGN_OR_RETURN(const explain::MergedGrids merged, explain::MergedGrids::from_model(soup));
  for (std::size_t b = 0; b < soup.bag_partition->size(); ++b) {
    NR_ASSIGN_OR_RETURN(explain::TableBank bank, bag_bank(soup, design, measure, mass, merged, b, false));
    if (keep) bank = retain_tables(bank, *keep);
    NR_ASSIGN_OR_RETURN(std::vector<double> scores, score_rows(bank, soup, design, rows));
    NR_TRY(take(std::move(scores)));
  }
  return {};
}

}  // namespace

Result<explain::TableBank> bag_bank(const engine::Model& soup, const data::BinnedMatrix& design,
                                    const explain::RefMeasure& measure, std::optional<std::span<const float>> mass,
                                    const explain::MergedGrids& merged, std::size_t bag, bool keep_correction) {
  // Explains with the pruning cell budget and verification off. The partition check here covers
  // bag_model's unchecked read.
  if (!soup.bag_partition) return NrError::invalid_input(kBanksNeedPartition);
  NR_ASSIGN_OR_RETURN(const engine::Model model, bag_model(soup, bag, keep_correction));
  return explain::explain_bank_with_grids_and_mass(model, design, measure, pruning_cell_budget(), false, mass, merged);
}

Result<std::vector<explain::TableBank>> bag_banks_for_keepset(const engine::Model& soup,
                                                              const data::BinnedMatrix& design,
                                                              const explain::RefMeasure& measure,
                                                              std::optional<std::span<const float>> mass,
                                                              std::span<const explain::FeatureSet> keep) {
  if (!soup.bag_partition) return NrError::invalid_input(kBanksNeedPartition);
  // The correction belongs to the soup as a whole. bag_bank here would leave it out of every bag,
  // so the soup is refused instead.
  if (soup.correction) {
    return NrError::invalid_input("per-bag banks cannot attribute a §G1 cell correction to a bag");
  }
  NR_ASSIGN_OR_RETURN(const explain::MergedGrids merged, explain::MergedGrids::from_model(soup));
  std::vector<explain::TableBank> banks;
  NR_TRY(util::try_reserve(banks, soup.bag_partition->size(), "per-bag banks"));
  for (std::size_t b = 0; b < soup.bag_partition->size(); ++b) {
    NR_ASSIGN_OR_RETURN(const explain::TableBank bank, bag_bank(soup, design, measure, mass, merged, b, false));
    // Each bag is explained in full and then cut to the keep set. The cut keeps the bank's
    // intercept.
    banks.push_back(retain_tables(bank, keep));
  }
  return banks;
}

Result<std::vector<std::vector<double>>> bag_raw_scores_for_rows(
    const engine::Model& soup, const data::BinnedMatrix& design, const explain::RefMeasure& measure,
    std::optional<std::span<const float>> mass, std::optional<std::span<const explain::FeatureSet>> keep,
    std::span<const std::uint32_t> rows) {
  if (!soup.bag_partition) return NrError::invalid_input(kScoresNeedPartition);
  if (soup.correction) {
    return NrError::invalid_input("per-bag raw scores cannot attribute a §G1 cell correction to a bag");
  }
  std::vector<std::vector<double>> out;
  NR_TRY(util::try_reserve(out, soup.bag_partition->size(), "per-bag raw scores"));
  // Each bag's vector of rows.size() scores is appended in bag order, giving B vectors.
  NR_TRY(for_each_bag_score(soup, design, measure, mass, keep, rows, [&](std::vector<double> scores) -> Status {
    out.push_back(std::move(scores));
    return {};
  }));
  return out;
}

Result<std::vector<double>> bag_score_variance_for_rows(const engine::Model& soup, const data::BinnedMatrix& design,
                                                        const explain::RefMeasure& measure,
                                                        std::optional<std::span<const float>> mass,
                                                        std::optional<std::span<const explain::FeatureSet>> keep,
                                                        std::span<const std::uint32_t> rows) {
  if (!soup.bag_partition) return NrError::invalid_input("bag noise needs the outer-bag soup's runtime bag partition");
  const std::size_t n_bags = soup.bag_partition->size();
  // One bag would make the B - 1 divisor zero.
  if (n_bags < 2) return NrError::invalid_input("bag noise needs at least two bags");
  // Running sums s = Σ x and q = Σ x², added in bag order.
  NR_ASSIGN_OR_RETURN(std::vector<double> s, util::try_alloc<double>(rows.size(), "bag noise sums"));
  NR_ASSIGN_OR_RETURN(std::vector<double> q, util::try_alloc<double>(rows.size(), "bag noise sums"));
  NR_TRY(for_each_bag_score(soup, design, measure, mass, keep, rows, [&](std::vector<double> scores) -> Status {
    for (std::size_t i = 0; i < scores.size(); ++i) {
      s[i] += scores[i];
      q[i] += scores[i] * scores[i];
    }
    return {};
  }));
  const double b = static_cast<double>(n_bags);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Example: bag scores 1, 2 and 3 (B = 3) give s = 6 and q = 14, so v = (14 - 36/3) / 2 = 1.
    const double v = (q[i] - s[i] * s[i] / b) / (b - 1.0);
    s[i] = v > 0.0 ? v : 0.0;  // cancellation may leave a tiny negative; NaN reads as 0
  }
  // s was overwritten in place above and now holds the per-row variances.
  return s;
}

}  // namespace norva::prune
