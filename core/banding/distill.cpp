/*
 * Backfits the order-1 and order-2 band values and the intercept f0 to the rows' target, where
 * pred is f0 plus every table's value at each row. Set-up maps every table to per-row block
 * indices, builds the predictions, per-block priors from band masses and per-block row weight, and
 * copies the pre-distillation values as anchors. Each sweep updates tables in a fixed order,
 * keeping pred in step after every table, then shifts the intercept. Timings go to stderr when
 * NORVA_PROFILE is set.
 */
#include "core/banding/distill.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/banding/band_maps.hpp"
#include "core/banding/ix.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::banding {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

Status distill(BandedMap& tables, double& f0, const BandRows& rows, std::span<const std::vector<double>> weights,
               const BandConfig& config) {
  const bool profiling = std::getenv("NORVA_PROFILE") != nullptr;
  const std::span<const double> h = rows.h;
  const std::span<const double> target = rows.target;
  const std::size_t n = h.size();
  double w_total = 0.0;
  for (const double v : h) w_total += v;

  std::vector<explain::FeatureSet> keys;
  std::vector<Banded*> list;
  // keys and list share index t; list points into tables, which gains and loses no entries below,
  // so the pointers stay valid.
  for (auto& [u, table] : tables) {
    keys.push_back(u);
    list.push_back(&table);
  }
  const std::size_t n_tables = keys.size();

  NR_ASSIGN_OR_RETURN(const std::vector<std::vector<std::uint32_t>> blocks,
                      util::parallel_map(n_tables, [&](std::size_t t) -> Result<std::vector<std::uint32_t>> {
                        const Banded& b = *list[t];
                        NR_ASSIGN_OR_RETURN(const std::uint64_t cells, band_cells(b.counts, "distil index"));
                        // Block indices are stored as uint32, so tables with more cells than that
                        // are refused.
                        if (cells > std::numeric_limits<std::uint32_t>::max()) return index_error("distil index");
                        NR_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> flat,
                                            flat_band_index(b.axes, b.maps, b.counts, rows.cells, n));
                        return std::vector<std::uint32_t>(flat.begin(), flat.end());
                      }));

  // Every row's prediction starts at f0; the chunks below add each table's value at that row.
  NR_ASSIGN_OR_RETURN(std::vector<double> pred, util::try_alloc<double>(n, "distillation predictions", f0));
  // Each chunk writes only its own row range of pred.
  NR_TRY(util::map_row_chunks(n, 0, [&](std::size_t begin, std::size_t end) -> Status {
    for (std::size_t t = 0; t < n_tables; ++t) {
      if (blocks[t].size() < end) return index_error("distil index");
      const std::vector<double>& v = list[t]->values;
      for (std::size_t r = begin; r < end; ++r) {
        if (blocks[t][r] >= v.size()) return index_error("distil value");
        pred[r] += v[blocks[t][r]];
      }
    }
    return {};
  }));

  const double prior_total = config.distil_pseudo_scale * config.pseudo_share * w_total;
  NR_ASSIGN_OR_RETURN(const std::vector<std::vector<double>> priors,
                      util::parallel_map(n_tables, [&](std::size_t t) -> Result<std::vector<double>> {
                        const Banded& b = *list[t];
                        std::vector<std::vector<double>> masses;
                        for (std::size_t i = 0; i < std::min({b.axes.size(), b.maps.size(), b.counts.size()}); ++i) {
                          if (b.axes[i] >= weights.size()) return index_error("measure");
                          NR_ASSIGN_OR_RETURN(std::vector<double> mass,
                                              band_mass(weights[b.axes[i]], b.maps[i], b.counts[i],
                                                        fmt::format("table {} axis raw {}", b.u, b.axes[i])));
                          masses.push_back(std::move(mass));
                        }
                        // Prior weight per block: the product of its bands' masses times
                        // prior_total, with blocks in walk order.
                        std::vector<double> pi(b.values.size());
                        Odometer walk(b.counts);
                        for (std::size_t c = 0; c < pi.size(); ++c, walk.next()) {
                          double w = 1.0;
                          for (std::size_t i = 0; i < masses.size(); ++i) {
                            if (walk.at()[i] >= masses[i].size()) return index_error("band mass");
                            w *= masses[i][walk.at()[i]];
                          }
                          pi[c] = w * prior_total;
                        }
                        return pi;
                      }));
  std::vector<std::vector<double>> anchors;
  // Anchors are copied before any sweep changes the values.
  for (const Banded* b : list) anchors.push_back(b->values);
  NR_ASSIGN_OR_RETURN(const std::vector<std::vector<double>> depth,
                      util::parallel_map(n_tables, [&](std::size_t t) -> Result<std::vector<double>> {
                        // Row weight per block, the D(b) of the update.
                        std::vector<double> d(list[t]->values.size(), 0.0);
                        for (std::size_t r = 0; r < std::min(blocks[t].size(), h.size()); ++r) {
                          if (blocks[t][r] >= d.size()) return index_error("distil weight");
                          d[blocks[t][r]] += h[r];
                        }
                        return d;
                      }));

  // Pairwise tables first, then main effects; FeatureSet order within.
  std::vector<std::pair<std::size_t, std::size_t>> order;
  for (std::size_t t = 0; t < n_tables; ++t) {
    const std::size_t k = keys[t].order();
    // Tables of other orders are not refitted but stay in pred through the set-up sum.
    if (k == 1 || k == 2) order.emplace_back(t, k);
  }
  // Descending order puts pairwise tables first; stability keeps map order within each order.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  // Checked only when sweeps will run, since that is when the intercept step divides by w_total.
  if (config.distil_sweeps > 0 && w_total == 0.0) {
    const std::string named = !order.empty() ? fmt::format("{}", keys[order.front().first])
                              : keys.empty()  ? std::string("(none)")
                                              : fmt::format("{}", keys.front());
    return NrError::invalid_input(fmt::format(
        "banding cannot distil table {}: the rows' total curvature is 0, so the intercept step has no weight", named));
  }

  const Clock::time_point start = Clock::now();
  double table_seconds = 0.0;
  double intercept_seconds = 0.0;
  std::vector<double> num;
  std::vector<double> delta;
  for (std::uint64_t sweep = 0; sweep < config.distil_sweeps; ++sweep) {
    const Clock::time_point tables_start = Clock::now();
    for (const auto& [t, order_t] : order) {
      NR_ASSIGN_OR_RETURN(const explain::FeatureSet* key, ix_ref(keys, t, "distil key"));
      NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t>* bt, ix_ref(blocks, t, "distil index"));
      NR_ASSIGN_OR_RETURN(const std::vector<double>* dt, ix_ref(depth, t, "distil weight"));
      NR_ASSIGN_OR_RETURN(const std::vector<double>* pit, ix_ref(priors, t, "distil prior"));
      NR_ASSIGN_OR_RETURN(const std::vector<double>* at, ix_ref(anchors, t, "distil anchor"));
      const auto found = tables.find(*key);
      if (found == tables.end()) return NrError::internal("banding: distil key missing from the bank");
      std::vector<double>& v = found->second.values;
      num.assign(v.size(), 0.0);
      const std::size_t rows_t = std::min({h.size(), target.size(), pred.size(), bt->size()});
      for (std::size_t l = 0; l < rows_t; ++l) {
        const std::uint32_t b = (*bt)[l];
        if (b >= v.size()) return index_error("distil value");
        if (b >= num.size()) return index_error("distil numerator");
        // Adding v[b] back removes this table's own contribution, so num is the partial residual
        // the table must explain.
        num[b] += h[l] * ((target[l] - pred[l]) + v[b]);
      }
      delta.assign(v.size(), 0.0);
      for (std::size_t b = 0; b < v.size(); ++b) {
        if (b >= dt->size() || b >= pit->size() || b >= at->size()) return index_error("distil value");
        const double e = (*dt)[b] + (*pit)[b];
        // Example: D = 3, π = 1, anchor = 2, num = 9 gives (2 + 9) / 4 = 2.75; a block with no
        // weight and no prior keeps its value.
        const double next = e > 0.0 ? ((*pit)[b] * (*at)[b] + num[b]) / e : v[b];
        delta[b] = next - v[b];
        v[b] = next;
      }
      // pred moves by each block's change, so later tables in this sweep see the new values.
      for (std::size_t l = 0; l < std::min(bt->size(), pred.size()); ++l) pred[l] += delta[(*bt)[l]];
    }
    const Clock::time_point intercept_start = Clock::now();
    table_seconds += std::chrono::duration<double>(intercept_start - tables_start).count();
    double r = 0.0;
    for (std::size_t l = 0; l < std::min({target.size(), h.size(), pred.size()}); ++l) r += (target[l] - pred[l]) * h[l];
    // w_total is non-zero here because the zero case was refused before any sweep.
    const double shift = r / w_total;
    f0 += shift;
    // Every row shifts by the same amount, so pred stays equal to f0 plus the tables.
    for (double& p : pred) p += shift;
    intercept_seconds += seconds_since(intercept_start);
  }
  if (profiling) {
    std::fputs(fmt::format("[banding-distil] {} sweeps x {} tables: {:.1f}s | table passes {:.1f}s intercept {:.1f}s\n",
                           config.distil_sweeps, order.size(), seconds_since(start), table_seconds, intercept_seconds)
                   .c_str(),
               stderr);
  }
  return {};
}

}  // namespace norva::banding
