/*
 * Converts each point's merged cells into model bins a tile at a time, and reduces the failures of
 * a check's stages to one reported error. rep_bins_of builds one RepBins per gate feature by
 * probing write_rep_bins for every cell. PointTile::make keeps a span over those tables, so they
 * must outlive the tile, and lays out its columns. Callers fill the gate cell columns, call
 * write_bins, then read whole columns or gathered rows.
 */
#include "core/explain/point_tiles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/util/checked.hpp"

namespace norva::explain {

namespace {

// The strict < keeps the earliest-listed stage at a tie: stages failing at points 7, 3 and 3 yield
// the second. Returns null when no stage failed.
const StageFault* first_fault(std::initializer_list<const StageFault*> stages) {
  const StageFault* first = nullptr;
  for (const StageFault* s : stages) {
    if (s->failed() && (first == nullptr || s->at() < first->at())) first = s;
  }
  return first;
}

}  // namespace

// When no stage failed, the default Status is returned, which is success.
Status first_failure(std::initializer_list<const StageFault*> stages) {
  if (const StageFault* first = first_fault(stages)) return first->error();
  return {};
}

// The comparison wins only when it is strictly below the first stage failure; at an equal point
// the stage's error is returned.
Status first_failure(std::initializer_list<const StageFault*> stages, std::uint64_t failed_comparison,
                     const NrError& comparison_error) {
  const StageFault* first = first_fault(stages);
  // A comparison is made only where every stage succeeded, so a failed one
  // lies below every stage failure of its chunk; an earlier chunk's stage
  // failure lies below it.
  if (failed_comparison != StageFault::kNone && (first == nullptr || failed_comparison < first->at())) {
    return comparison_error;
  }
  if (first != nullptr) return first->error();
  return {};
}

// Candidates are the axes from rep_axes below n_axes, sorted and made unique, so entry k of every
// cell refers to candidates[k].
Result<RepBins> RepBins::of(const MergedAxis& axis, std::size_t n_axes, std::uint64_t n_cells) {
  RepBins rep;
  std::vector<std::size_t> candidates = axis.rep_axes();
  std::erase_if(candidates, [&](std::size_t a) { return a >= n_axes; });
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  const std::size_t k_count = candidates.size();
  // All four arrays are sized inside try_grow, and its failure is returned before any cell is
  // probed.
  NR_TRY(util::try_grow("check point bins", [&] {
    rep.axes = candidates;
    rep.bin.assign(n_cells * k_count, 0);
    rep.writes.assign(n_cells * k_count, 0);
    rep.outcome.resize(n_cells);
  }));
  // An axis is written exactly when a row of zeros and a row of 0xFF bytes
  // hold the same bin there afterwards.
  std::vector<std::uint8_t> zeros(n_axes, 0);
  std::vector<std::uint8_t> ones(n_axes, 0xFF);
  for (std::uint64_t q = 0; q < n_cells; ++q) {
    const Status& st = rep.outcome[q] = axis.write_rep_bins(q, zeros);
    // Only a cell whose first write succeeded is probed again. An error from this second write
    // fails the whole build instead of being recorded in outcome.
    if (st.ok()) NR_TRY(axis.write_rep_bins(q, ones));
    for (std::size_t k = 0; k < k_count; ++k) {
      const std::size_t a = candidates[k];
      // Example: a cell writing bin 4 on axis 2 leaves zeros[2] and ones[2] both 4, so writes
      // becomes 1 and bin becomes 4; an untouched axis keeps 0 against 0xFF.
      if (st.ok() && zeros[a] == ones[a]) {
        rep.writes[q * k_count + k] = 1;
        rep.bin[q * k_count + k] = zeros[a];
      }
      // Every candidate entry is reset, whether written or not and even after a failed write, so
      // the next cell starts from clean rows.
      zeros[a] = 0;
      ones[a] = 0xFF;
    }
  }
  return rep;
}

// Errors are compared by their display text, so two failures with the same message count as equal.
bool RepBins::same_as(const RepBins& other) const {
  if (axes != other.axes || bin != other.bin || writes != other.writes || outcome.size() != other.outcome.size()) {
    return false;
  }
  for (std::size_t q = 0; q < outcome.size(); ++q) {
    const Status& a = outcome[q];
    const Status& b = other.outcome[q];
    if (a.ok() != b.ok() || (!a.ok() && a.error().display() != b.error().display())) return false;
  }
  return true;
}

// n_cells[l] is paired with gate[l] and read unchecked, so n_cells must hold at least gate.size()
// counts.
Result<std::vector<RepBins>> rep_bins_of(const MergedGrids& merged, std::span<const std::uint32_t> gate,
                                         std::span<const std::uint64_t> n_cells) {
  std::vector<RepBins> reps;
  for (std::size_t l = 0; l < gate.size(); ++l) {
    if (gate[l] >= merged.axes.size()) {
      return NrError::internal(fmt::format("merged grid missing raw feature {}", gate[l]));
    }
    NR_ASSIGN_OR_RETURN(RepBins rep, RepBins::of(merged.axes[gate[l]], merged.n_axes, n_cells[l]));
    reps.push_back(std::move(rep));
  }
  return reps;
}

Result<PointTile> PointTile::make(std::span<const std::uint32_t> gate, std::span<const RepBins> reps,
                                  std::size_t n_raw, std::size_t n_axes) {
  PointTile t;
  t.reps_ = reps;
  std::map<std::size_t, std::size_t> own;  // axis -> owned column
  for (const RepBins& rep : reps) {
    // own.size() is read before insertion, so new axes are numbered 0, 1, 2, ... in first-seen
    // order; emplace keeps an axis written by several gate features on its first column.
    for (const std::size_t a : rep.axes) own.emplace(a, own.size());
  }
  NR_TRY(util::try_grow("check point tile", [&] {
    t.cell_store_.assign(gate.size() * kTilePoints, 0);
    t.bin_store_.assign(own.size() * kTilePoints, 0);
    t.zero_cells_.assign(kTilePoints, 0);
    t.zero_bins_.assign(kTilePoints, 0);
    // Every raw feature and axis starts on a shared zero column; gate features and owned axes are
    // repointed below.
    t.cell_col_.assign(n_raw, t.zero_cells_.data());
    t.bin_col_.assign(n_axes, t.zero_bins_.data());
    t.row_cells_.assign(n_raw, 0);
    t.row_bins_.assign(n_axes, 0);
  }));
  for (std::size_t l = 0; l < gate.size(); ++l) {
    std::uint32_t* col = t.cell_store_.data() + l * kTilePoints;
    t.gate_col_.push_back(col);
    // A gate feature at or beyond n_raw still gets a column to fill but cannot be read through
    // cells().
    if (gate[l] < n_raw) t.cell_col_[gate[l]] = col;
  }
  for (const auto& [a, k] : own) {
    std::uint8_t* col = t.bin_store_.data() + k * kTilePoints;
    t.bin_col_[a] = col;
    t.own_bins_.push_back(col);
  }
  for (const RepBins& rep : reps) {
    t.written_offset_.push_back(t.written_.size());
    // written_ holds, per gate feature, the owned column of each of its axes in RepBins order;
    // written_offset_ records where each feature's run starts.
    for (const std::size_t a : rep.axes) t.written_.push_back(t.bin_store_.data() + own.at(a) * kTilePoints);
  }
  return t;
}

std::size_t PointTile::write_bins(std::size_t n, std::uint64_t first, StageFault& setup) {
  // Owned columns are cleared first, so a point whose cell writes nothing on an axis reads 0
  // there.
  for (std::uint8_t* col : own_bins_) std::fill_n(col, n, std::uint8_t{0});
  // Gate features write in gate order, as each point's set-up does, so a
  // later feature writing the same axis wins.
  std::size_t ok = n;
  const NrError* error = nullptr;
  for (std::size_t l = 0; l < reps_.size(); ++l) {
    const RepBins& rep = reps_[l];
    const std::uint32_t* cells = gate_col_[l];
    const std::size_t k_count = rep.axes.size();
    for (std::size_t k = 0; k < k_count; ++k) {
      std::uint8_t* col = written_[written_offset_[l] + k];
      for (std::size_t i = 0; i < n; ++i) {
        // cells[i] indexes the cell-major arrays unchecked, so every filled cell must be below
        // that table's cell count.
        const std::size_t at = cells[i] * k_count + k;
        if (rep.writes[at]) col[i] = rep.bin[at];
      }
    }
    // At a point, the first gate feature whose cell fails is reported.
    for (std::size_t i = 0; i < ok; ++i) {
      if (!rep.outcome[cells[i]].ok()) {
        ok = i;
        error = &rep.outcome[cells[i]].error();
        break;
      }
    }
  }
  // Bins are still written for all n points; only the returned count and the offered failure mark
  // where set-up stops. With no failure, ok stays n and nothing is offered.
  if (error != nullptr) setup.offer(first + ok, *error);
  return ok;
}

// Point i is gathered from every raw-feature column into one reused buffer, so the span is
// overwritten by the next call.
std::span<const std::uint32_t> PointTile::cell_row(std::size_t i) {
  for (std::size_t r = 0; r < cell_col_.size(); ++r) row_cells_[r] = cell_col_[r][i];
  return row_cells_;
}

std::span<const std::uint8_t> PointTile::bin_row(std::size_t i) {
  for (std::size_t a = 0; a < bin_col_.size(); ++a) row_bins_[a] = bin_col_[a][i];
  return row_bins_;
}

}  // namespace norva::explain
