/*
 * Measures how far banding a table moves each selection row's prediction, and sums those moves
 * across tables into one weighted mean squared error. For each table, moves_with builds band maps
 * from one half's master cuts and accumulates block sums over that half's rows and all pseudo
 * rows. It then gives every row of the other half its block mean minus its own value. Blocks with
 * no weight fall back to a prior. Pass computes that prior from a BandIndex built on first use,
 * plus a per-table BoxPrefix shared across threads through PrefixCell. combined_mse runs
 * moves_with over tables in parallel chunks, lending each task a pooled BlockScratch.
 */
#include "core/banding/fidelity.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/banding/band_maps.hpp"
#include "core/banding/ix.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::banding {

// Taking the mutex makes concurrent callers store at most once, and a later caller's `built` is
// dropped. The release store pairs with the acquire load in get(), so a reader that sees the
// pointer also sees the finished BoxPrefix.
const std::optional<BoxPrefix>* PrefixCell::set(std::optional<BoxPrefix> built) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!owned_) {
    owned_ = std::make_unique<std::optional<BoxPrefix>>(std::move(built));
    value_.store(owned_.get(), std::memory_order_release);
  }
  return owned_.get();
}

// Both arrays are checked because prior_of reads priors and prior_stamps together. Stamping with
// the current generation is what lets prior_of accept the entry until the next generation bump.
Status BlockScratch::cache_prior(std::uint64_t block, double prior) {
  if (block >= priors.size() || block >= prior_stamps.size()) return index_error("band prior");
  priors[block] = prior;
  prior_stamps[block] = generation;
  return {};
}

// Multiplies weight by move and then by move again, over only the rows both spans cover. Example:
// moves [1, 2], weights [3, 1] and total_weight 4 give (3 + 4) / 4 = 1.75.
double state_loss(std::span<const double> moves, std::span<const double> weights, double total_weight) {
  double sum = -0.0;
  const std::size_t n = std::min(moves.size(), weights.size());
  for (std::size_t r = 0; r < n; ++r) sum += (weights[r] * moves[r]) * moves[r];
  return sum / total_weight;
}

namespace {

// The dense values read cell by cell: a dense tensor over exactly the
// table's merged cells. Null for a sparse or banded source.
const std::vector<double>* plain_values(const Inter& inter) {
  const auto* table = std::get_if<const explain::EffectTable*>(&inter.source);
  if (table == nullptr) return nullptr;
  const explain::Tensor& values = (*table)->values;
  const std::vector<double>* dense = values.dense();
  // A rank that differs from the merged cell count means flat indices built over inter.cells would
  // not address this tensor.
  if (dense == nullptr || values.rank() != inter.cells.size()) return nullptr;
  for (std::size_t k = 0; k < inter.cells.size(); ++k) {
    // A band map whose band count equals the cell count still relabels.
    if (values.extents()[k] != inter.cells[k]) return nullptr;
    // Axes past the table's own axis list are not checked for a band map.
    if (k < (*table)->axes.size() && (*table)->axes[k].band_of) return nullptr;
  }
  return dense;
}

}  // namespace

// For every axis, the band count is the highest label plus one, so an empty map gives zero bands.
// Each band gets the half-open span of positions from its lowest to one past its highest, plus the
// list of cells it holds. Example: map [0, 0, 1] with positions [2, 0, 1] gives band 0 the range
// [0, 3) and band 1 the range [1, 2).
Result<BandIndex> Fidelity::band_index(std::size_t t, std::span<const std::vector<std::uint32_t>> maps) const {
  if (t >= inters.size()) return index_error("table");
  const Inter& inter = inters[t];
  BandIndex out;
  const std::size_t n = std::min({inter.axes.size(), maps.size(), inter.cells.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t a = inter.axes[i];
    if (a >= positions.size()) return index_error("axis order");
    const std::vector<std::uint32_t>& map = maps[i];
    const std::size_t bands = map.empty() ? 0 : std::size_t{*std::max_element(map.begin(), map.end())} + 1;
    // {UINT64_MAX, 0} is an empty range, and a band that no cell reaches keeps it. factored_prior
    // reads such a band as prior 0.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges(bands, {UINT64_MAX, 0});
    std::vector<std::vector<std::uint32_t>> members(bands);
    const std::vector<std::uint32_t>& pos = positions[a];
    for (std::size_t m = 0; m < std::min(map.size(), pos.size()); ++m) {
      auto& [lo, hi] = ranges[map[m]];
      lo = std::min<std::uint64_t>(lo, pos[m]);
      hi = std::max<std::uint64_t>(hi, std::uint64_t{pos[m]} + 1);
    }
    // Member cells stop at the axis's merged cell count, while ranges stop at the shorter of the
    // map and the position list.
    for (std::size_t m = 0; m < std::min<std::size_t>(map.size(), inter.cells[i]); ++m) {
      members[map[m]].push_back(static_cast<std::uint32_t>(m));
    }
    out.ranges.push_back(std::move(ranges));
    out.members.push_back(std::move(members));
  }
  return out;
}

// Only box-sourced tables have prefix sums; any other source is an index error. inverse maps each
// position back to its cell, so cum[k] totals the measure of the cells at positions below k.
// Example: cells at positions 0, 1, 2 with measures 0.2, 0.3, 0.4 give cum [0, 0.2, 0.5, 0.9].
Result<BoxPrefix> Fidelity::box_prefix(std::size_t t) const {
  if (t >= inters.size()) return index_error("table");
  const Inter& inter = inters[t];
  const auto* boxes = std::get_if<Inter::Boxes>(&inter.source);
  if (boxes == nullptr) return index_error("prefix");
  BoxPrefix out;
  const std::size_t d = std::min(inter.axes.size(), inter.cells.size());
  std::vector<std::vector<std::uint32_t>> inverse(d);
  for (std::size_t j = 0; j < d; ++j) {
    const std::uint64_t a = inter.axes[j];
    if (a >= positions.size()) return index_error("axis order");
    if (a >= measures.size()) return index_error("measure");
    const std::size_t n = static_cast<std::size_t>(inter.cells[j]);
    inverse[j].assign(n, 0);
    for (std::size_t m = 0; m < std::min(n, positions[a].size()); ++m) {
      const std::uint32_t p = positions[a][m];
      // A position at or past the cell count would write outside inverse.
      if (p >= n) return index_error("position");
      inverse[j][p] = static_cast<std::uint32_t>(m);
    }
    std::vector<double> cum(n + 1, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t m = inverse[j][k];
      if (m >= measures[a].size()) return index_error("measure");
      cum[k + 1] = cum[k] + measures[a][m];
    }
    out.cum_mass.push_back(std::move(cum));
  }
  for (const explain::FactoredBox* box : *boxes) {
    std::vector<std::array<std::vector<double>, 2>> per_axis;
    // Axes past the box's mask count get no pair of lists.
    for (std::size_t j = 0; j < std::min(box->low.size(), d); ++j) {
      const std::uint64_t a = inter.axes[j];
      const std::size_t n = inverse[j].size();
      // At each position exactly one of the two lists grows, chosen by that cell's low-mask bit,
      // so lists[0] plus lists[1] equals cum_mass at every index.
      std::array<std::vector<double>, 2> lists{std::vector<double>(n + 1, 0.0), std::vector<double>(n + 1, 0.0)};
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t m = inverse[j][k];
        if (m >= box->low[j].size()) return index_error("box mask");
        if (m >= measures[a].size()) return index_error("measure");
        const int bit = box->low[j][m] ? 1 : 0;
        lists[bit][k + 1] = lists[bit][k] + measures[a][m];
        lists[1 - bit][k + 1] = lists[1 - bit][k];
      }
      per_axis.push_back(std::move(lists));
    }
    out.masked.push_back(std::move(per_axis));
  }
  return out;
}

namespace {

// One pass of moves_with: the band grid of one half and its block sums.
struct Pass {
  const Fidelity& fid;
  std::size_t t;
  const Inter& inter;
  std::vector<std::vector<std::uint32_t>> maps;
  std::vector<std::uint64_t> counts;
  std::optional<BandIndex> index;  // built on the first prior

  // The reference-measure mean of the table over one block.
  Result<double> prior(std::uint64_t block) {
    if (!index) {
      NR_ASSIGN_OR_RETURN(BandIndex built, fid.band_index(t, maps));
      index.emplace(std::move(built));
    }
    const std::size_t d = counts.size();
    std::vector<std::uint64_t> band(d);
    // Decodes the flat block number with the last axis varying fastest. Example: counts [3, 4] and
    // block 7 give band[1] = 7 % 4 = 3, then block 1 and band[0] = 1. An axis with zero bands
    // reads band 0.
    for (std::size_t j = d; j-- > 0;) {
      band[j] = counts[j] == 0 ? 0 : block % counts[j];
      block = counts[j] == 0 ? 0 : block / counts[j];
    }
    if (t >= fid.prefix_cells.size()) return index_error("prefix cache");
    // prefix_cells is shared by every pass and thread for table t. A non-box source stores an
    // empty optional, so later calls skip box_prefix rather than retrying it.
    PrefixCell& cell = fid.prefix_cells[t];
    const std::optional<BoxPrefix>* prefix = cell.get();
    if (prefix == nullptr) {
      std::optional<BoxPrefix> built;
      if (std::holds_alternative<Inter::Boxes>(inter.source)) {
        NR_ASSIGN_OR_RETURN(BoxPrefix made, fid.box_prefix(t));
        built.emplace(std::move(made));
      }
      prefix = cell.set(std::move(built));
    }
    // The factored path needs both a box source and a built prefix; otherwise the prior is taken
    // by enumerating cells.
    if (const auto* boxes = std::get_if<Inter::Boxes>(&inter.source); boxes != nullptr && *prefix) {
      return factored_prior(**prefix, *boxes, band);
    }
    return dense_prior(band);
  }

  // mass is the product over axes of the reference measure inside the block's position range. Bit
  // j of q picks, on axis j, the list of cells whose low mask is false (0) or true (1). Each
  // corner weight p[q] is scaled by the measure of those cells inside the range, and the total is
  // divided by mass to give a measure-weighted mean. Example: one axis with mass 0.7 in range, of
  // which 0.3 has a true mask, and p = [a, b] gives (0.4a + 0.3b) / 0.7.
  Result<double> factored_prior(const BoxPrefix& pre, const Inter::Boxes& boxes, std::span<const std::uint64_t> band) {
    const std::size_t d = band.size();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> range(d);
    double mass = 1.0;
    for (std::size_t j = 0; j < d; ++j) {
      // A band outside the index, or an empty position range, yields prior 0 rather than an error.
      if (j >= index->ranges.size() || band[j] >= index->ranges[j].size()) return 0.0;
      range[j] = index->ranges[j][band[j]];
      if (range[j].first >= range[j].second) return 0.0;
      if (j >= pre.cum_mass.size() || range[j].second >= pre.cum_mass[j].size()) return index_error("prefix");
      mass *= pre.cum_mass[j][range[j].second] - pre.cum_mass[j][range[j].first];
    }
    double sum = 0.0;
    for (std::size_t b = 0; b < boxes.size(); ++b) {
      if (b >= pre.masked.size()) return index_error("prefix");
      const auto& axes = pre.masked[b];
      const std::vector<double>& p = boxes[b]->p;
      for (std::size_t q = 0; q < p.size(); ++q) {
        if (p[q] == 0.0) continue;
        double term = p[q];
        for (std::size_t j = 0; j < axes.size() && j < d; ++j) {
          const std::vector<double>& cum = axes[j][(q >> j) & 1u];
          if (range[j].second >= cum.size()) return index_error("prefix");
          term *= cum[range[j].second] - cum[range[j].first];
        }
        sum += term;
      }
    }
    return mass > 0.0 ? sum / mass : 0.0;
  }

  // Walks every combination of member cells across the block's axes with an Odometer. It weights
  // each cell by the product of its per-axis measures and returns the weighted mean value. Cost
  // grows with the product of the band sizes. Any empty band yields 0.
  Result<double> dense_prior(std::span<const std::uint64_t> band) {
    const std::size_t d = band.size();
    std::vector<const std::vector<std::uint32_t>*> members(d);
    std::vector<std::uint64_t> sizes(d);
    for (std::size_t j = 0; j < d; ++j) {
      if (j >= index->members.size() || band[j] >= index->members[j].size()) return 0.0;
      members[j] = &index->members[j][band[j]];
      if (members[j]->empty()) return 0.0;
      sizes[j] = members[j]->size();
    }
    const std::vector<double>* dense = plain_values(inter);
    double s = 0.0;
    double w = 0.0;
    std::vector<std::uint64_t> coords(d);
    Odometer walk(sizes);
    do {
      double weight = 1.0;
      std::uint64_t flat = 0;
      for (std::size_t j = 0; j < d; ++j) {
        if (j >= inter.axes.size() || j >= inter.cells.size()) return index_error("block axis");
        const std::uint64_t a = inter.axes[j];
        const std::uint32_t m = (*members[j])[walk.at()[j]];
        if (a >= fid.measures.size() || m >= fid.measures[a].size()) return index_error("measure");
        weight *= fid.measures[a][m];
        coords[j] = m;
        // Builds a row-major offset over the merged cells with the last axis fastest. It matches
        // the dense vector only because plain_values required the extents to equal inter.cells.
        flat = flat * inter.cells[j] + m;
      }
      double value;
      if (dense != nullptr) {
        // An offset past the dense vector reads as 0.
        value = flat < dense->size() ? (*dense)[flat] : 0.0;
      } else {
        NR_ASSIGN_OR_RETURN(value, inter.at(coords));
      }
      s += weight * value;
      w += weight;
    } while (walk.next());
    return w > 0.0 ? s / w : 0.0;
  }
};

}  // namespace

// Each half k bands with its own master cuts and fills the moves only of rows whose half is not k.
// Block sums therefore never include the row being scored. Only the first d axes, the shorter of
// levels and table axes, are banded.
Result<std::vector<double>> Fidelity::moves_with(std::size_t t, std::span<const std::uint8_t> levels,
                                                 BlockScratch& scratch) const {
  if (t >= inters.size()) return index_error("table");
  if (t >= sel_values.size()) return index_error("selection value");
  if (t >= pseudo_values.size()) return index_error("pseudo values");
  const Inter& inter = inters[t];
  const std::vector<float>& sv = sel_values[t];
  const std::vector<float>& pv = pseudo_values[t];
  const std::size_t n_sel = selection->weights.size();
  const std::size_t n_pseudo = pseudo->weights.size();
  const std::vector<double>& c = selection->weights;
  NR_ASSIGN_OR_RETURN(std::vector<double> moves, util::try_alloc<double>(n_sel, "banding moves"));
  const std::size_t d = std::min(levels.size(), inter.axes.size());
  const std::span<const std::uint64_t> axes(inter.axes.data(), d);

  // k is the half whose rows and cuts build the block sums in this pass.
  for (std::uint8_t k = 0; k < 2; ++k) {
    Pass pass{*this, t, inter, {}, {}, std::nullopt};
    for (std::size_t i = 0; i < d; ++i) {
      const std::uint64_t a = inter.axes[i];
      if (a >= master[k].size()) return index_error("master cuts");
      NR_ASSIGN_OR_RETURN(const std::uint64_t cuts, level_cuts(levels[i]));
      if (a >= positions.size()) return index_error("axis order");
      // The cut count is clamped to size_t before labelling the positions.
      NR_ASSIGN_OR_RETURN(AxisBands bands,
                          labels(master[k][a], static_cast<std::size_t>(std::min<std::uint64_t>(cuts, SIZE_MAX)),
                                 positions[a]));
      pass.maps.push_back(std::move(bands.map));
      pass.counts.push_back(bands.count);
    }
    // Selection and pseudo rows are mapped to their flat block numbers on the same grid, so their
    // sums land in shared blocks.
    NR_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> sel_blocks,
                        flat_band_index(axes, pass.maps, pass.counts, selection->cells, n_sel));
    NR_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> pseudo_blocks,
                        flat_band_index(axes, pass.maps, pass.counts, pseudo->cells, n_pseudo));
    NR_ASSIGN_OR_RETURN(const std::uint64_t blocks, band_cells(pass.counts, "band sum"));
    const double wk = pseudo_weight[k];
    // Accumulation silently stops at the shortest of the per-row lists, whereas finish turns a
    // missing entry into an index error.
    const std::size_t n_acc = std::min({c.size(), halves.size(), sv.size(), sel_blocks.size()});
    const std::size_t n_pacc = std::min(pseudo_blocks.size(), pv.size());

    // The block mean of block b, its cached prior, or a new prior.
    auto finish = [&](auto& sums_of, auto& prior_of, auto& store_prior) -> Status {
      for (std::size_t i = 0; i < n_sel; ++i) {
        if (i >= halves.size()) return index_error("half");
        if (halves[i] == k) continue;
        if (i >= sel_blocks.size()) return index_error("band index");
        if (i >= sv.size()) return index_error("selection value");
        const std::uint64_t b = sel_blocks[i];
        double m;
        if (const std::pair<double, double>* ws = sums_of(b); ws != nullptr && ws->first > 0.0) {
          m = ws->second / ws->first;
        } else if (const double* cached = prior_of(b); cached != nullptr) {
          m = *cached;
        } else {
          NR_ASSIGN_OR_RETURN(m, pass.prior(b));
          NR_TRY(store_prior(b, m));
        }
        // A move is the block estimate minus the row's own value for this table.
        moves[i] = m - static_cast<double>(sv[i]);
      }
      return {};
    };

    if (blocks <= kScratchBlocks) {
      const std::size_t nb = static_cast<std::size_t>(blocks);
      // The four arrays grow together and never shrink, so one scratch is reused across calls. New
      // slots get stamp 0, which never equals a live generation.
      if (scratch.sums.size() < nb) {
        NR_TRY(util::try_grow("banding block scratch", [&] {
          scratch.sums.resize(nb, {0.0, 0.0});
          scratch.sum_stamps.resize(nb, 0);
          scratch.priors.resize(nb, 0.0);
          scratch.prior_stamps.resize(nb, 0);
        }));
      }
      // Bumping the generation invalidates every sum and prior from earlier passes in constant
      // time, so pass 0's priors over different maps cannot leak into pass 1. On wrap to 0, all
      // stamps are cleared and counting restarts at 1, so a stamp from 2^32 generations ago cannot
      // match.
      if (++scratch.generation == 0) {
        std::fill(scratch.sum_stamps.begin(), scratch.sum_stamps.end(), 0u);
        std::fill(scratch.prior_stamps.begin(), scratch.prior_stamps.end(), 0u);
        scratch.generation = 1;
      }
      const std::uint32_t gen = scratch.generation;
      // A block's sums are reset lazily the first time it is touched in this generation.
      auto add = [&](std::uint64_t b, double w, double wv) -> Status {
        if (b >= scratch.sums.size()) return index_error("band sum");
        if (scratch.sum_stamps[b] != gen) {
          scratch.sums[b] = {0.0, 0.0};
          scratch.sum_stamps[b] = gen;
        }
        scratch.sums[b].first += w;
        scratch.sums[b].second += wv;
        return {};
      };
      for (std::size_t i = 0; i < n_acc; ++i) {
        if (halves[i] != k) continue;
        NR_TRY(add(sel_blocks[i], c[i], c[i] * static_cast<double>(sv[i])));
      }
      for (std::size_t j = 0; j < n_pacc; ++j) NR_TRY(add(pseudo_blocks[j], wk, wk * static_cast<double>(pv[j])));
      auto sums_of = [&](std::uint64_t b) -> const std::pair<double, double>* {
        return b < scratch.sums.size() && scratch.sum_stamps[b] == gen ? &scratch.sums[b] : nullptr;
      };
      auto prior_of = [&](std::uint64_t b) -> const double* {
        return b < scratch.priors.size() && scratch.prior_stamps[b] == gen ? &scratch.priors[b] : nullptr;
      };
      auto store = [&](std::uint64_t b, double p) { return scratch.cache_prior(b, p); };
      NR_TRY(finish(sums_of, prior_of, store));
    } else {
      // Larger grids keep entries only for blocks that some row reaches; operator[] starts each
      // new pair at zero.
      std::unordered_map<std::uint64_t, std::pair<double, double>> sums;
      std::unordered_map<std::uint64_t, double> priors;
      for (std::size_t i = 0; i < n_acc; ++i) {
        if (halves[i] != k) continue;
        auto& e = sums[sel_blocks[i]];
        e.first += c[i];
        e.second += c[i] * static_cast<double>(sv[i]);
      }
      for (std::size_t j = 0; j < n_pacc; ++j) {
        auto& e = sums[pseudo_blocks[j]];
        e.first += wk;
        e.second += wk * static_cast<double>(pv[j]);
      }
      auto sums_of = [&](std::uint64_t b) -> const std::pair<double, double>* {
        const auto it = sums.find(b);
        return it == sums.end() ? nullptr : &it->second;
      };
      auto prior_of = [&](std::uint64_t b) -> const double* {
        const auto it = priors.find(b);
        return it == priors.end() ? nullptr : &it->second;
      };
      auto store = [&](std::uint64_t b, double p) -> Status {
        priors.emplace(b, p);
        return {};
      };
      NR_TRY(finish(sums_of, prior_of, store));
    }
  }
  return moves;
}

// The summed move per row includes cross terms between tables. Example: if one table moves row r
// by +1 and another by −1, s[r] is 0 and the row adds nothing, though each table alone would add
// c_r.
Result<double> Fidelity::combined_mse(std::span<const std::vector<std::uint8_t>> levels_per_table) const {
  // Moves are gathered 512 tables at a time, so at most that many per-row vectors are alive at
  // once.
  constexpr std::size_t kChunkTables = 512;
  const std::size_t n = selection->weights.size();
  std::vector<double> s(n, 0.0);
  auto make = []() -> Result<BlockScratch> { return BlockScratch{}; };
  util::ScratchPool<BlockScratch, decltype(make)> scratches(make);
  for (std::size_t begin = 0; begin < levels_per_table.size(); begin += kChunkTables) {
    const std::size_t end = std::min(levels_per_table.size(), begin + kChunkTables);
    NR_ASSIGN_OR_RETURN(const std::vector<std::vector<double>> moves,
                        util::parallel_map(end - begin, [&](std::size_t i) -> Result<std::vector<double>> {
                          // Each task borrows a scratch and releases it before returning even a
                          // failed result. A failed acquire returns its error before anything is
                          // borrowed.
                          NR_ASSIGN_OR_RETURN(BlockScratch* scratch, scratches.acquire());
                          Result<std::vector<double>> m = moves_with(begin + i, levels_per_table[begin + i], *scratch);
                          scratches.release(scratch);
                          return m;
                        }));
    for (const std::vector<double>& m : moves) {
      for (std::size_t r = 0; r < std::min(n, m.size()); ++r) s[r] += m[r];
    }
  }
  double sum = 0.0;
  for (std::size_t r = 0; r < n; ++r) sum += (selection->weights[r] * s[r]) * s[r];
  return sum / total_weight;
}

}  // namespace norva::banding
