/*
 * Coarsens the interaction tables of a table bank into bands under a fidelity budget and returns
 * the rebuilt bank with a report. band_bank checks the row inputs, sets the budget from
 * (tolerance·sigma)² and the deviance cap, lists order-2+ tables and factored effects as
 * interactions, samples selection and pseudo rows, and evaluates every interaction on them. It
 * then computes master cuts per raw feature, walks per-interaction frontiers, and calibrates a
 * price against the budget, deepening frontiers until no candidate remains or the cap passes its
 * limit. Block means over all rows, the unchanged order-1 tables, repurify, distill, repurify and
 * emit_table then build the output; an empty or unmet case returns the bank unchanged.
 */
#include "core/banding/band_bank.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "core/banding/band_maps.hpp"
#include "core/banding/block_means.hpp"
#include "core/banding/calibrate.hpp"
#include "core/banding/distill.hpp"
#include "core/banding/emit.hpp"
#include "core/banding/fidelity.hpp"
#include "core/banding/frontier.hpp"
#include "core/banding/ix.hpp"
#include "core/banding/master_cuts.hpp"
#include "core/banding/repurify.hpp"
#include "core/banding/repurify_bank.hpp"
#include "core/util/num_text.hpp"
#include "core/util/parallel.hpp"

namespace norva::banding {
namespace {

using Clock = std::chrono::steady_clock;
using explain::TableBank;

// Frontier walks start at this cap, which grows eightfold on each deepening. Worked example:
// 4096·8^6 = 1,073,741,824 is the first value above 1e9, so there are at most six deepenings.
constexpr double kFirstCap = 4096.0;
constexpr double kCapGrowth = 8.0;
constexpr double kDeepenCapLimit = 1e9;

// min(a, b) with a NaN operand ignored.
double nan_min(double a, double b) {
  // If both operands are NaN the result is NaN, which band_bank then rejects.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

// "1.250e-4": three decimals, the exponent bare.
std::string sci3(double v) {
  // Worked example: 0.000125 formats as "1.250e-04", and the sign and leading zeros are dropped to
  // give "1.250e-4". For 1.0, the string "1.000e+00" keeps one zero and becomes "1.000e0".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{:.3e}", v);
  const std::size_t e = s.find('e');
  if (e == std::string::npos) return s;
  std::string exp = s.substr(e + 1);
  const bool negative = !exp.empty() && exp[0] == '-';
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
  exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
  return s.substr(0, e + 1) + (negative ? "-" : "") + exp;
}

// Cell products and sums in the report clamp at the u64 maximum instead of wrapping.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// The machine's physical memory in bytes, or none when it cannot be read.
std::optional<double> physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  // A non-positive sysconf answer means the size is unknown, and check_sample_sizes then skips its
  // memory test.
  if (pages <= 0 || page <= 0) return std::nullopt;
  return static_cast<double>(pages) * static_cast<double>(page);
}

// Refuses sampling sizes that cannot fit, before anything is allocated for
// them: member ids of the master cuts are u32, and the row material and the
// fidelity moves grow with the selection and pseudo rows.
Status check_sample_sizes(std::uint64_t n_sel, std::uint64_t n_pseudo, std::size_t n_raw, std::size_t n_inter) {
  // Worked example: with n_sel = 4,000,000,000, at most 294,967,295 pseudo rows are accepted.
  if (n_pseudo > std::numeric_limits<std::uint32_t>::max() - n_sel) {
    return NrError::invalid_input(
        fmt::format("banding needs fewer than 4294967296 selection and pseudo rows together, got {} + {}: lower "
                    "max_select_rows or pseudo_rows",
                    n_sel, n_pseudo));
  }
  const double sel = static_cast<double>(n_sel);
  const double pseudo = static_cast<double>(n_pseudo);
  // A rough working-set estimate: 4 bytes per raw feature plus 8 per row, one extra byte per
  // selection row, 4 bytes per interaction per row, 8·(min(n_inter, 512) + 1) per selection row,
  // and 16 per pool thread per row. With n_raw = 30, row_bytes = 128.
  const double row_bytes = 4.0 * static_cast<double>(n_raw) + 8.0;
  const double bytes = sel * (row_bytes + 1.0) + pseudo * row_bytes +
                       4.0 * static_cast<double>(n_inter) * (sel + pseudo) +
                       8.0 * static_cast<double>(std::min<std::size_t>(n_inter, 512) + 1) * sel +
                       16.0 * static_cast<double>(util::pool_width()) * (sel + pseudo);
  const std::optional<double> machine = physical_memory();
  if (machine && bytes > *machine) {
    return NrError::invalid_input(
        fmt::format("banding with {} selection rows and {} pseudo rows needs about {} bytes of working memory, more "
                    "than this machine's {}: lower max_select_rows or pseudo_rows",
                    n_sel, n_pseudo, util::num(std::floor(bytes)), util::num(*machine)));
  }
  return {};
}

// The interactions of the bank: dense tables of order two or more in bank
// order, then every factored effect.
Result<std::vector<Inter>> interactions(const TableBank& bank, std::span<const std::uint64_t> cell_counts) {
  std::vector<Inter> out;
  // An interaction's axes are the raw ids of its feature set in set order, and each axis takes its
  // cell count from cell_counts. An id past the end is an index error.
  auto shape = [&](Inter& inter, const explain::FeatureSet& u, const std::vector<explain::AxisId>& axes) -> Status {
    inter.u = u;
    inter.templates = axes;
    for (const FeatureId id : u.ids()) {
      inter.axes.push_back(id.value);
      if (id.value >= cell_counts.size()) return index_error("cell count");
      inter.cells.push_back(cell_counts[id.value]);
    }
    return {};
  };
  for (const explain::EffectTable& t : bank.tables) {
    // Order-1 tables are not banded here; they rejoin the output unchanged in band_bank.
    if (t.u.order() < 2) continue;
    Inter inter;
    NR_TRY(shape(inter, t.u, t.axes));
    // source points into bank, so bank must stay unchanged while inters is used.
    inter.source = &t;
    out.push_back(std::move(inter));
  }
  for (const explain::FactoredEffect& f : bank.factored) {
    Inter inter;
    NR_TRY(shape(inter, f.u, f.axes));
    Inter::Boxes boxes;
    for (const explain::FactoredBox& b : f.boxes) boxes.push_back(&b);
    inter.source = std::move(boxes);
    out.push_back(std::move(inter));
  }
  return out;
}

// Per-phase timing lines under NORVA_PROFILE.
class PhaseClock {
 public:
  // Any value of NORVA_PROFILE turns the output on, including an empty one.
  PhaseClock() : on_(std::getenv("NORVA_PROFILE") != nullptr), start_(Clock::now()) {}
  bool on() const { return on_; }
  void phase(std::string_view label) {
    if (on_) std::fputs(fmt::format("[banding] {}: {:.2f}s\n", label, seconds(start_)).c_str(), stderr);
    // start_ is reset even when output is off, so each line times only the stretch since the
    // previous phase.
    start_ = Clock::now();
  }
  void line(const std::string& text) const {
    if (on_) std::fputs(text.c_str(), stderr);
  }
  static double seconds(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

 private:
  bool on_;
  Clock::time_point start_;
};

}  // namespace

Result<std::pair<TableBank, BandingReport>> band_bank(const TableBank& bank, const BandRows& rows,
                                                      const BandConfig& config) {
  // Worked example: tolerance 0.1 and sigma 2 give noise 0.04. With mse_cap 0.01 the budget is
  // 0.01, and an infinite mse_cap leaves 0.04.
  const double noise = (config.tolerance * rows.sigma) * (config.tolerance * rows.sigma);
  const double budget = nan_min(noise, rows.mse_cap);
  if (std::isnan(rows.sigma) || std::isnan(rows.mse_cap) || std::isnan(budget) || std::isinf(budget) || budget < 0.0) {
    return NrError::invalid_input(fmt::format(
        "banding needs a finite, non-negative budget (sigma {}, mse_cap {}): with no noise scale and no deviance cap "
        "nothing bounds the move",
        util::num(rows.sigma), util::num(rows.mse_cap)));
  }
  const std::size_t n_rows = rows.h.size();
  // mass, target and every cells column must have as many rows as h.
  bool lengths_ok = rows.mass.size() == n_rows && rows.target.size() == n_rows;
  for (const std::vector<std::uint32_t>& column : rows.cells) lengths_ok = lengths_ok && column.size() == n_rows;
  if (!lengths_ok) return NrError::shape_mismatch("banding row inputs have inconsistent lengths");
  // There must be one cells column per merged grid, that is, per raw feature of the bank.
  if (rows.cells.size() != bank.merged_grids.size()) {
    return NrError::shape_mismatch(
        fmt::format("banding cells has {} raw features, bank {}", rows.cells.size(), bank.merged_grids.size()));
  }
  NR_TRY(check_band_rows(rows));

  // ---- setup + row values
  NR_ASSIGN_OR_RETURN(const std::vector<std::vector<double>> weights, normalized_measure_with(bank, std::nullopt));
  // Each raw feature's cell count is the length of its normalized weight vector.
  std::vector<std::uint64_t> cell_counts;
  for (const std::vector<double>& w : weights) cell_counts.push_back(w.size());
  NR_ASSIGN_OR_RETURN(const std::vector<Inter> inters, interactions(bank, cell_counts));
  const std::size_t n_inter = inters.size();

  BandingReport report;
  report.tolerance = config.tolerance;
  report.budget = budget;
  report.noise_budget = noise;
  report.deviance_budget = rows.mse_cap;
  report.tables = static_cast<std::uint32_t>(std::min<std::size_t>(n_inter, std::numeric_limits<std::uint32_t>::max()));
  // With no interactions there is nothing to band, so the bank is returned unchanged and the
  // report shows zero tables.
  if (n_inter == 0) return std::pair{bank, std::move(report)};
  for (const Inter& inter : inters) {
    std::uint64_t cells = 1;
    for (const std::uint64_t c : inter.cells) cells = sat_mul(cells, c);
    // Totals are kept by order. For example, a 22×22 table adds 484 to slot 2.
    auto& slot = report.cells_before[static_cast<std::uint8_t>(inter.axes.size())];
    slot = sat_add(slot, cells);
  }

  NR_ASSIGN_OR_RETURN(const std::vector<std::optional<explain::AxisId>> templates, axis_templates(bank, inters));
  NR_ASSIGN_OR_RETURN(AxisPositions positions, axis_positions(templates, cell_counts, rows));
  report.reordered = positions.reordered;

  // The sizes are checked before sample_rows allocates anything for them.
  const std::uint64_t n_sel = std::min<std::uint64_t>(n_rows, config.max_select_rows);
  NR_TRY(check_sample_sizes(n_sel, config.pseudo_rows, rows.cells.size(), n_inter));
  NR_ASSIGN_OR_RETURN(const RowSample sample, sample_rows(rows, weights, config.seed, config.max_select_rows,
                                                          config.pseudo_rows, config.pseudo_share));
  // Written as !(x > 0) so that a NaN total is rejected as well.
  if (!(sample.h_all > 0.0)) {
    return NrError::invalid_input(fmt::format(
        "banding needs a positive total curvature on its {} selection rows, got {}", n_sel, util::num(sample.h_all)));
  }

  PhaseClock clock;
  NR_ASSIGN_OR_RETURN(const std::vector<std::vector<float>> sel_values,
                      util::parallel_map(n_inter, [&](std::size_t t) { return eval_rows(inters[t], sample.sel); }));
  NR_ASSIGN_OR_RETURN(const std::vector<std::vector<float>> pseudo_values,
                      util::parallel_map(n_inter, [&](std::size_t t) { return eval_rows(inters[t], sample.pseudo); }));
  // Lists the sorted, distinct raw features that appear in any interaction; only these get
  // master-cut jobs.
  std::vector<std::uint32_t> used;
  for (const Inter& inter : inters) {
    for (const std::uint64_t a : inter.axes) used.push_back(static_cast<std::uint32_t>(a));
  }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  clock.phase("setup + row values");

  // ---- master cuts
  const std::size_t n_raw = rows.cells.size();
  // raw_tables[a] lists the interactions that use raw feature a.
  std::vector<std::vector<std::size_t>> raw_tables(n_raw);
  for (std::size_t t = 0; t < n_inter; ++t) {
    for (const std::uint64_t a : inters[t].axes) {
      if (a >= n_raw) return index_error("raw tables");
      raw_tables[a].push_back(t);
    }
  }
  std::vector<MasterJob> jobs;
  // Each used feature gets three passes. Their results come back as cuts[0] and cuts[1] for the
  // fidelity master and cuts[2] for block means. Jobs for features shared by more tables are
  // ordered first.
  for (std::uint8_t pass = 0; pass < 3; ++pass) {
    for (const std::uint32_t f : used) jobs.push_back({pass, f});
  }
  std::stable_sort(jobs.begin(), jobs.end(), [&](const MasterJob& a, const MasterJob& b) {
    const std::size_t na = raw_tables[a.axis].size();
    const std::size_t nb = raw_tables[b.axis].size();
    if (na != nb) return na > nb;
    if (a.pass != b.pass) return a.pass < b.pass;
    return a.axis < b.axis;
  });
  MasterInputs master_in{inters, cell_counts, positions.positions, raw_tables, &sample.sel, &sample.pseudo,
                         sample.halves, sel_values, pseudo_values,
                         {sample.h_half[0], sample.h_half[1], sample.h_all}, config.pseudo_share};
  NR_ASSIGN_OR_RETURN(const auto cuts, master_cuts(master_in, jobs, n_raw));
  clock.phase("master cuts");

  // ---- sub-table lattice
  const std::unique_ptr<PrefixCell[]> prefix(new PrefixCell[n_inter]);
  Fidelity fidelity;
  fidelity.prefix_cells = std::span<PrefixCell>(prefix.get(), n_inter);
  fidelity.inters = inters;
  fidelity.sel_values = sel_values;
  fidelity.pseudo_values = pseudo_values;
  fidelity.selection = &sample.sel;
  fidelity.pseudo = &sample.pseudo;
  fidelity.halves = sample.halves;
  fidelity.master = {std::span<const std::vector<std::uint32_t>>(cuts[0]),
                     std::span<const std::vector<std::uint32_t>>(cuts[1])};
  fidelity.positions = positions.positions;
  fidelity.measures = weights;
  fidelity.pseudo_weight = sample.pseudo_weight;
  fidelity.total_weight = sample.h_all;
  const std::vector<std::vector<std::uint64_t>> subs = sub_tables(inters);
  clock.phase("sub-table lattice");

  // ---- frontiers
  const WalkSettings walk{budget / (10.0 * static_cast<double>(std::max<std::size_t>(n_inter, 1))), kLevelLimit};
  double cap = kFirstCap;
  std::vector<Frontier> frontiers(n_inter);
  // walk_frontier reports whether frontier t is complete. Complete frontiers never become
  // deepening candidates.
  NR_ASSIGN_OR_RETURN(const std::vector<bool> walked, util::parallel_map(n_inter, [&](std::size_t t) {
                        return walk_frontier(cap, walk, inters, fidelity, t, frontiers[t]);
                      }));
  std::vector<bool> done = walked;
  clock.phase("frontiers");

  // ---- calibration
  const SelectionContext ctx{frontiers, inters, subs};
  std::uint32_t rounds = 0;
  std::optional<Calibration> accepted;
  for (;;) {
    const Clock::time_point t0 = Clock::now();
    NR_ASSIGN_OR_RETURN(std::optional<Calibration> calibration, calibrate_price(ctx, fidelity, budget));
    if (clock.on()) {
      std::size_t points = 0;
      for (const Frontier& f : frontiers) points += f.size();
      clock.line(
          fmt::format("[banding]   calibrate over {} frontier points: {:.2f}s\n", points, PhaseClock::seconds(t0)));
    }
    std::vector<std::size_t> candidates;
    for (std::size_t t = 0; t < n_inter; ++t) {
      if (done[t]) continue;
      // An unfinished frontier is deepened when no calibration was found, or when its entry in
      // at_last is set.
      if (!calibration || (t < calibration->selection.at_last.size() && calibration->selection.at_last[t])) {
        candidates.push_back(t);
      }
    }
    if (calibration) rounds += calibration->rounds;
    // The loop ends with the latest calibration, which may be empty, once nothing needs deepening
    // or the cap has passed 1e9.
    if (candidates.empty() || cap > kDeepenCapLimit) {
      accepted = std::move(calibration);
      break;
    }
    const Clock::time_point t1 = Clock::now();
    // The cap grows before the walks. Each worker deepens its own copy, and the copies are moved
    // back into frontiers and done only after the whole map finishes.
    cap *= kCapGrowth;
    using Deepened = std::pair<Frontier, bool>;
    NR_ASSIGN_OR_RETURN(std::vector<Deepened> deeper,
                        util::parallel_map(candidates.size(), [&](std::size_t i) -> Result<Deepened> {
                          const std::size_t t = candidates[i];
                          Frontier copy = t < frontiers.size() ? frontiers[t] : Frontier{};
                          NR_ASSIGN_OR_RETURN(const bool complete,
                                              walk_frontier(cap, walk, inters, fidelity, t, copy));
                          return Deepened{std::move(copy), complete};
                        }));
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      NR_ASSIGN_OR_RETURN(Frontier* f, ix_mut(frontiers, candidates[i], "frontier"));
      *f = std::move(deeper[i].first);
      if (candidates[i] >= done.size()) return index_error("frontier done");
      done[candidates[i]] = deeper[i].second;
    }
    clock.line(fmt::format("[banding]   deepened {} frontiers to cap {}: {:.2f}s\n", candidates.size(),
                           util::num(cap), PhaseClock::seconds(t1)));
  }

  // No calibration met the budget, so the combined mse at price 0 is reported and the bank is
  // returned unchanged.
  if (!accepted) {
    NR_ASSIGN_OR_RETURN(const Selection finest, select_states(ctx, 0.0));
    NR_ASSIGN_OR_RETURN(const double m, fidelity.combined_mse(finest.states));
    report.combined_mse = m;
    report.calibration_rounds = rounds;
    report.skipped = fmt::format(
        "banding cannot meet its fidelity budget ({} > {}) even at the finest resolution; tables left unbanded",
        sci3(m), sci3(budget));
    return std::pair{bank, std::move(report)};
  }
  report.combined_mse = accepted->mse;
  report.allocation_budget = accepted->price;
  report.calibration_rounds = rounds;
  {
    BlockScratch scratch;
    // Sums state_loss over every interaction at its accepted levels, weighted by the selection
    // rows.
    double selected = -0.0;
    for (std::size_t t = 0; t < n_inter; ++t) {
      NR_ASSIGN_OR_RETURN(const std::vector<std::uint8_t>* levels, ix_ref(accepted->selection.states, t, "state"));
      NR_ASSIGN_OR_RETURN(const std::vector<double> moves, fidelity.moves_with(t, *levels, scratch));
      selected += state_loss(moves, sample.sel.weights, sample.h_all);
    }
    report.selected_mse = selected;
  }
  // Block means use every row weighted by h. The pseudo weight scales with the total h. all_rows
  // is released right after block_means.
  RowSet all_rows;
  all_rows.cells.assign(rows.cells.begin(), rows.cells.end());
  all_rows.weights.assign(rows.h.begin(), rows.h.end());
  double h_rows = 0.0;
  for (const double v : rows.h) h_rows += v;
  clock.phase("calibration");

  // ---- block means
  const BlockMeanInputs means_in{inters,  accepted->selection.states, cuts[2], positions.positions, weights,
                                 &all_rows, config.pseudo_share * h_rows};
  NR_ASSIGN_OR_RETURN(std::vector<Banded> banded, block_means(means_in));
  all_rows = RowSet{};
  BandedMap tables;
  // An order-1 table keeps its axis's band_of map when it has one; otherwise it gets an identity
  // map. For example, n = 3 gives {0, 1, 2}.
  for (const explain::EffectTable& t : bank.tables) {
    if (t.u.order() != 1) continue;
    Banded b;
    b.u = t.u;
    const std::uint32_t raw = t.u.ids()[0].value;
    b.axes = {raw};
    NR_ASSIGN_OR_RETURN(const std::uint64_t n, ix(cell_counts, raw, "cell count"));
    if (!t.axes.empty() && t.axes[0].band_of) {
      b.maps = {*t.axes[0].band_of};
      b.counts = {t.axes[0].cells};
    } else {
      std::vector<std::uint32_t> identity(static_cast<std::size_t>(n));
      for (std::size_t m = 0; m < identity.size(); ++m) identity[m] = static_cast<std::uint32_t>(m);
      b.maps = {std::move(identity)};
      b.counts = {n};
    }
    NR_ASSIGN_OR_RETURN(b.values, t.values.dense_values());
    tables.insert_or_assign(t.u, std::move(b));
  }
  for (Banded& b : banded) {
    const explain::FeatureSet u = b.u;
    tables.insert_or_assign(u, std::move(b));
  }
  clock.phase("block means");

  // ---- purify + distil
  double f0 = bank.f0;
  // repurify and distill can both change f0 and the tables in place, and the second repurify runs
  // on what distill produced.
  NR_TRY(repurify(tables, f0, weights));
  NR_TRY(distill(tables, f0, rows, weights, config));
  NR_TRY(repurify(tables, f0, weights));
  clock.phase("purify + distil");

  // ---- assembly
  TableBank out = bank;
  out.f0 = f0;
  out.factored.clear();
  out.tables.clear();
  for (auto& [u, table] : tables) {
    std::vector<explain::AxisId> axes;
    for (const std::uint64_t a : table.axes) {
      // Every axis of an output table needs a template from axis_templates; a missing one is an
      // internal error.
      if (a >= templates.size() || !templates[a]) return NrError::internal("banding: missing axis template");
      axes.push_back(*templates[a]);
    }
    NR_ASSIGN_OR_RETURN(const std::uint64_t cells, band_cells(table.counts, "support"));
    std::vector<double> support(static_cast<std::size_t>(cells), 0.0);
    // Support is recounted from every row's mass in its flat band cell. For example, two rows in
    // cell 5 with masses 1 and 2 give 3.
    NR_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> flat,
                        flat_band_index(table.axes, table.maps, table.counts, rows.cells, n_rows));
    for (std::size_t r = 0; r < n_rows; ++r) {
      if (flat[r] >= support.size()) return index_error("support");
      support[flat[r]] += rows.mass[r];
    }
    // cells_after and largest_after count only interactions of order 2 or more, matching
    // cells_before.
    if (u.order() >= 2) {
      auto& slot = report.cells_after[static_cast<std::uint8_t>(u.order())];
      slot = sat_add(slot, cells);
      report.largest_after = std::max(report.largest_after, cells);
    }
    NR_ASSIGN_OR_RETURN(explain::EffectTable emitted,
                        emit_table(std::move(table), axes, cell_counts, weights, std::move(support)));
    out.tables.push_back(std::move(emitted));
  }
  return std::pair{std::move(out), std::move(report)};
}

}  // namespace norva::banding
