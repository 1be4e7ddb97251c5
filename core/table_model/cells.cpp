// Cells and exact contributions of a table model on binned rows.
//
// For every row: f0 + Σ effect contributions = the bank score (up to the
// order of additions); each raw feature's contribution is the sum, over the
// effects that contain it, of the effect's value divided by its order (the
// row's exact Shapley value under the additive model).

#include <fmt/format.h>

#include "core/scoring/cell_maps.hpp"
#include "core/table_model/table_model.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::table_model {

namespace {

using RowLists = std::vector<std::vector<std::uint32_t>>;

// Checks the matrix's form, then builds one map per raw feature that turns the matrix's bins into
// merged-grid cells. The schema's categorical encoders are passed along with the grids to build
// these maps.
Result<std::vector<scoring::RawCellMap>> matrix_maps(const std::vector<data::BorderGrid>& merged_grids,
                                                     const engine::ModelSchema& schema,
                                                     const data::BinnedMatrix& matrix) {
  NR_TRY(scoring::check_cell_map_matrix(matrix));
  return scoring::build_cell_maps_for(merged_grids, schema.cat_encoders.encoders, matrix.grids, matrix.provenance);
}

// The result lists table effects first and factored effects after them, which is the same order
// effect_contributions uses for its columns.
std::vector<std::vector<std::uint32_t>> feature_sets_of(const explain::TableBank& bank) {
  std::vector<std::vector<std::uint32_t>> out;
  out.reserve(bank.tables.size() + bank.factored.size());
  // Copies the ids as plain integers, in the order the FeatureSet yields them.
  auto ids = [](const explain::FeatureSet& u) {
    std::vector<std::uint32_t> v;
    for (const FeatureId id : u.ids()) v.push_back(id.value);
    return v;
  };
  for (const explain::EffectTable& t : bank.tables) out.push_back(ids(t.u));
  for (const explain::FactoredEffect& f : bank.factored) out.push_back(ids(f.u));
  return out;
}

}  // namespace

// Gives each row one cell per merged grid, starting at 0 and then filled by fill_row_cells. Unlike
// table_cells, this method does not call validate_binned_matrix itself.
Result<RowLists> TableModel::row_cells(const data::BinnedMatrix& matrix) const {
  NR_ASSIGN_OR_RETURN(const std::vector<scoring::RawCellMap> maps, matrix_maps(bank.merged_grids, schema, matrix));
  const std::size_t R = bank.merged_grids.size();
  RowLists out;
  // A reservation that cannot be made is returned as an error rather than thrown.
  NR_TRY(util::try_reserve(out, matrix.n_rows, "row cells"));
  for (std::size_t r = 0; r < matrix.n_rows; ++r) {
    std::vector<std::uint32_t> cells(R, 0);
    NR_TRY(scoring::fill_row_cells(matrix.columns, maps, r, cells));
    out.push_back(std::move(cells));
  }
  return out;
}

Result<RowLists> TableModel::column_cells(const data::BinnedMatrix& matrix) const {
  NR_ASSIGN_OR_RETURN(const std::vector<scoring::RawCellMap> maps, matrix_maps(bank.merged_grids, schema, matrix));
  // The cells are grouped per column by scoring::column_cells rather than per row.
  return scoring::column_cells(maps, matrix);
}

// Validates the matrix, builds its column cells, and passes those cells, the optional mass and the
// measure to the bank's recentre_on.
Result<explain::TableBank> TableModel::recentred_bank(const data::BinnedMatrix& matrix,
                                                      std::optional<std::span<const float>> mass,
                                                      const explain::RefMeasure& measure) const {
  NR_TRY(validate_binned_matrix(matrix));
  NR_ASSIGN_OR_RETURN(const RowLists columns, column_cells(matrix));
  return bank.recentre_on(columns, mass, measure);
}

// Returns one flat list per table, holding q cells for each row in row-major order. For example, a
// table with 2 axes over 3 rows yields 6 cells: row 0 axis 0, row 0 axis 1, row 1 axis 0, and so
// on.
Result<RowLists> TableModel::table_cells(const data::BinnedMatrix& matrix) const {
  NR_TRY(validate_binned_matrix(matrix));
  NR_ASSIGN_OR_RETURN(const RowLists rows, row_cells(matrix));
  RowLists out;
  out.reserve(bank.tables.size());
  for (const explain::EffectTable& t : bank.tables) {
    const std::size_t q = t.axes.size();
    std::vector<std::uint32_t> cells;
    NR_TRY(util::try_reserve(cells, rows.size() * q, "table cells"));
    for (const std::vector<std::uint32_t>& row : rows) {
      for (const explain::AxisId& axis : t.axes) {
        // An axis whose raw feature lies beyond the row's width is a shape mismatch.
        if (axis.raw >= row.size()) {
          return NrError::shape_mismatch(fmt::format("row cells missing raw feature {}", axis.raw));
        }
        std::uint32_t cell = row[axis.raw];
        // band_of maps a merged cell to the table's own cell. With band_of = [0,0,1], merged cell
        // 2 becomes cell 1; a merged cell past the map's end is an internal error.
        if (axis.band_of) {
          if (cell >= axis.band_of->size()) return NrError::internal("effect-table merged cell outside its band map");
          cell = (*axis.band_of)[cell];
        }
        cells.push_back(cell);
      }
    }
    out.push_back(std::move(cells));
  }
  return out;
}

Result<std::vector<double>> TableModel::effect_contributions(const data::BinnedMatrix& matrix) const {
  NR_TRY(validate_binned_matrix(matrix));
  NR_ASSIGN_OR_RETURN(const std::vector<scoring::RawCellMap> maps, matrix_maps(bank.merged_grids, schema, matrix));
  const std::size_t n = matrix.n_rows;
  const std::size_t T = bank.tables.size();
  const std::size_t E = T + bank.factored.size();
  std::size_t total = 0;
  // The n×E product is checked for overflow before anything is allocated.
  if (__builtin_mul_overflow(n, E, &total)) {
    return NrError::shape_mismatch(fmt::format("{} rows x {} effects overflows the output", n, E));
  }
  NR_ASSIGN_OR_RETURN(std::vector<double> out, util::try_alloc<double>(total, "effect contributions"));
  // With no effects, total is 0 and the empty output is returned before any row is scanned.
  if (E == 0) return out;
  const std::size_t R = bank.merged_grids.size();
  // map_row_chunks splits the rows into ranges. Each range builds its own cell buffer and writes
  // only its own rows of out.
  NR_TRY(util::map_row_chunks(n, 0, [&](std::size_t begin, std::size_t end) -> Status {
    std::vector<std::uint32_t> cells(R, 0);
    for (std::size_t r = begin; r < end; ++r) {
      // The buffer is reset to zero before each row so that no cell from the previous row carries
      // over.
      std::fill(cells.begin(), cells.end(), 0);
      NR_TRY(scoring::fill_row_cells(matrix.columns, maps, r, cells));
      // Row r starts at offset r*E, with tables in columns 0..T-1 and factored effects in columns
      // from T on. For example, with T=2 and one factored effect, E=3, row 4 starts at 12 and its
      // factored value sits at 14.
      double* row = out.data() + r * E;
      for (std::size_t j = 0; j < T; ++j) {
        // A failed eval stops this chunk and returns that error.
        NR_ASSIGN_OR_RETURN(row[j], bank.tables[j].eval(cells));
      }
      for (std::size_t i = 0; i < bank.factored.size(); ++i) {
        NR_ASSIGN_OR_RETURN(row[T + i], bank.factored[i].eval(cells));
      }
    }
    return {};
  }));
  return out;
}

Result<std::vector<double>> TableModel::feature_contributions_in(const explain::TableBank& other,
                                                                 const data::BinnedMatrix& matrix) const {
  // The cells are built from the other bank's grids while the output has one column per merged
  // grid of this model, so the two sets of grids must be equal for the cells and columns to agree.
  if (!data::grids_equal(other.merged_grids, bank.merged_grids)) {
    return NrError::shape_mismatch("the bank's merged grids are not this model's");
  }
  NR_TRY(validate_binned_matrix(matrix));
  NR_ASSIGN_OR_RETURN(const std::vector<scoring::RawCellMap> maps, matrix_maps(other.merged_grids, schema, matrix));
  const std::size_t n = matrix.n_rows;
  const std::size_t R = other.merged_grids.size();
  std::size_t total = 0;
  // The n×R product is checked for overflow before the output is allocated.
  if (__builtin_mul_overflow(n, R, &total)) {
    return NrError::shape_mismatch(fmt::format("{} rows x {} features overflows the output", n, R));
  }
  NR_ASSIGN_OR_RETURN(std::vector<double> out, util::try_alloc<double>(total, "feature contributions"));
  // With no features the output is empty and no row is scanned.
  if (R == 0) return out;
  const std::vector<std::vector<std::uint32_t>> sets = feature_sets_of(other);
  const std::size_t T = other.tables.size();
  NR_TRY(util::map_row_chunks(n, 0, [&](std::size_t begin, std::size_t end) -> Status {
    std::vector<std::uint32_t> cells(R, 0);
    for (std::size_t r = begin; r < end; ++r) {
      std::fill(cells.begin(), cells.end(), 0);
      NR_TRY(scoring::fill_row_cells(matrix.columns, maps, r, cells));
      double* row = out.data() + r * R;
      // Effect e is a table when e < T and a factored effect otherwise, matching the order
      // feature_sets_of produced.
      for (std::size_t e = 0; e < sets.size(); ++e) {
        const Result<double> value = e < T ? other.tables[e].eval(cells) : other.factored[e - T].eval(cells);
        if (!value.ok()) return value.error();
        const std::vector<std::uint32_t>& set = sets[e];
        // An effect over no features has no column to credit, so its value is skipped.
        if (set.empty()) continue;
        // The value is split evenly over the set and added with +=, so several effects accumulate
        // into one column. For example, a value of 0.6 over features {1,4} adds 0.3 to column 1
        // and 0.3 to column 4.
        const double share = *value / static_cast<double>(set.size());
        for (const std::uint32_t id : set) {
          // A feature id at or beyond R is an internal error, since it has no column.
          if (id >= R) return NrError::internal(fmt::format("effect feature {} outside the {} features", id, R));
          row[id] += share;
        }
      }
    }
    return {};
  }));
  return out;
}

// The sets come in the same order as the columns of effect_contributions: tables first, then
// factored effects.
std::vector<std::vector<std::uint32_t>> TableModel::effect_feature_sets() const { return feature_sets_of(bank); }

}  // namespace norva::table_model
