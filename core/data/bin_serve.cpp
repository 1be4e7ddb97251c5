/*
 * Bins serving rows axis by axis under a fitted model's grids and provenance. bin_serve_impl
 * checks that the grids and any label maps match the provenance in count and that all columns
 * share one row count; serve then bins each axis, in parallel from 16384 rows. bin_axis finds the
 * one numeric column, or the one categorical column with the axis's raw feature and encoding id,
 * that feeds the axis. Categorical labels become encoder values through a prebuilt map when one
 * exists, else through the encoder's map, and are then binned like numbers.
 */
#include "core/data/bin_serve.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/cat/queries.hpp"
#include "core/data/bin.hpp"
#include "core/data/bin_lookup.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::data::bin {

namespace {

// From this many rows the axes are binned in parallel.
constexpr std::size_t kParallelRows = 16384;

// The two input forms differ only in how a categorical column counts its rows
// and in the texts of the row-count checks.
template <class Col>
struct Form;
// In the labels form there is one label per row, so the row count is the label count.
template <>
struct Form<ServeCategoricalColumn> {
  static std::size_t rows(const ServeCategoricalColumn& c) { return c.labels.size(); }
  static constexpr const char* kNumericUnequal = "serve numeric columns have unequal lengths";
  static constexpr const char* kCategoricalUnequal = "serve categorical columns have unequal lengths";
};
// In the codes form rows are counted by codes, not by the label table, and both length checks
// share one message.
template <>
struct Form<ServeCategoricalCodes> {
  static std::size_t rows(const ServeCategoricalCodes& c) { return c.codes.size(); }
  static constexpr const char* kNumericUnequal = "serve columns have unequal lengths";
  static constexpr const char* kCategoricalUnequal = "serve columns have unequal lengths";
};

// Encodes each row's label, with unknown labels taking base, then bins the encodings, through a
// lookup from kLookupRows rows.
template <class Map>
Result<std::vector<std::uint8_t>> bin_column(const Map& map, float base, const ServeCategoricalColumn& col,
                                             const BorderGrid& grid) {
  NR_ASSIGN_OR_RETURN(const std::vector<float> enc, serving_encodings(map, base, col.labels));
  return bin_values_fast(enc, grid);
}

// Each entry of the label table is encoded and binned once; rows only index
// the resulting bin table.
template <class Map>
Result<std::vector<std::uint8_t>> bin_column(const Map& map, float base, const ServeCategoricalCodes& col,
                                             const BorderGrid& grid) {
  NR_ASSIGN_OR_RETURN(const std::vector<float> enc, serving_encodings(map, base, col.labels));
  // Bins one encoding per table label; each row then copies its label's bin, so a repeated label
  // costs one encoding and one binning.
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> table, bin_values(enc, grid));
  NR_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bins, util::try_alloc<std::uint8_t>(col.codes.size(), "bin column"));
  const std::size_t n_labels = table.size();
  for (std::size_t i = 0; i < col.codes.size(); ++i) {
    const std::uint32_t code = col.codes[i];
    // A code past the table fails the whole column, and with an empty label table every code does.
    if (code >= n_labels) {
      return NrError::invalid_input(
          fmt::format("categorical raw {} code {} outside its {} labels", col.raw, code, n_labels));
    }
    bins[i] = table[code];
  }
  return bins;
}

// Borrowed views for one serving call; maps may be null, and when present it holds one slot per
// provenance axis, as check_counts ensures.
template <class Col>
struct ServeInputs {
  std::span<const NumericColumn> numeric;
  std::span<const Col> categorical;
  std::span<const BorderGrid> grids;
  std::span<const AxisProvenance> provenance;
  const cat::CatEncoderStore& store;
  const CatServeMaps* maps;
  std::size_t n_rows;
};

// Bins one axis from the single input column that feeds it; zero or two matching columns are a
// shape error, and columns that no axis names are never read.
template <class Col>
Result<std::vector<std::uint8_t>> bin_axis(const ServeInputs<Col>& in, std::size_t axis) {
  const AxisProvenance& prov = in.provenance[axis];
  const BorderGrid& grid = in.grids[axis];
  switch (prov.kind.tag) {
    case AxisKind::Tag::Numeric: {
      const NumericColumn* found = nullptr;
      for (const NumericColumn& c : in.numeric) {
        if (c.raw != prov.raw) continue;
        if (found != nullptr) return NrError::shape_mismatch(fmt::format("duplicate numeric raw column {}", prov.raw));
        found = &c;
      }
      if (found == nullptr) return NrError::shape_mismatch(fmt::format("missing numeric raw column {}", prov.raw));
      if (found->values.size() != in.n_rows) {
        return NrError::shape_mismatch(
            fmt::format("numeric raw {} len {} != n_rows {}", prov.raw, found->values.size(), in.n_rows));
      }
      return bin_values_fast(found->values, grid);
    }
    case AxisKind::Tag::Missing:
      return NrError::invalid_input(
          fmt::format("serve axis {} is a standalone Missing axis; unsupported in v1", axis));
    case AxisKind::Tag::CategoricalTS:
      break;
  }
  const TsEncodingId id = prov.kind.encoding;
  // The encoder is looked up even when a prebuilt map exists, because its base encodes labels
  // absent from the map; a missing encoder fails the axis.
  NR_ASSIGN_OR_RETURN(const cat::CatEncoder* enc, cat::find_encoder(in.store.encoders, prov.raw, id));
  // A prebuilt slot that holds nothing falls back to the encoder's own map.
  const LabelEncodingMap* prebuilt =
      in.maps != nullptr && in.maps->maps[axis].has_value() ? &*in.maps->maps[axis] : nullptr;
  const Col* found = nullptr;
  for (const Col& c : in.categorical) {
    if (c.raw != prov.raw || c.id != id) continue;
    if (found != nullptr) {
      return NrError::shape_mismatch(fmt::format("duplicate categorical raw/id column {}/{}", prov.raw, id));
    }
    found = &c;
  }
  if (found == nullptr) {
    return NrError::shape_mismatch(fmt::format("missing categorical raw/id column {}/{}", prov.raw, id));
  }
  if (Form<Col>::rows(*found) != in.n_rows) {
    return NrError::shape_mismatch(
        fmt::format("categorical raw {}/{} len {} != n_rows {}", prov.raw, id, Form<Col>::rows(*found), in.n_rows));
  }
  // Both paths pass the same base, so they differ only in which map type serves the lookups.
  if (prebuilt != nullptr) return bin_column(*prebuilt, enc->base, *found, grid);
  return bin_column(enc->encoding_map(), enc->base, *found, grid);
}

template <class Col>
Result<BinnedMatrix> serve(const ServeInputs<Col>& in) {
  const std::size_t n_axes = in.provenance.size();
  std::vector<std::vector<std::uint8_t>> columns;
  // Axes are binned in parallel only from kParallelRows rows; the sequential path stops at the
  // first failing axis.
  if (in.n_rows >= kParallelRows) {
    NR_ASSIGN_OR_RETURN(columns, util::parallel_map(n_axes, [&](std::size_t a) { return bin_axis(in, a); }));
  } else {
    NR_TRY(util::try_reserve(columns, n_axes, "binned columns"));
    for (std::size_t a = 0; a < n_axes; ++a) {
      NR_ASSIGN_OR_RETURN(std::vector<std::uint8_t> col, bin_axis(in, a));
      columns.push_back(std::move(col));
    }
  }
  // This check runs after binning; n_rows is narrowed to u32 only past this point.
  if (in.n_rows > std::numeric_limits<std::uint32_t>::max()) {
    return NrError::invalid_input("more than u32::MAX rows is out of scope for v1");
  }
  BinnedMatrix out;
  out.columns = std::move(columns);
  // The output owns copies of the grids and provenance, apart from the caller's spans.
  out.grids.assign(in.grids.begin(), in.grids.end());
  out.provenance.assign(in.provenance.begin(), in.provenance.end());
  out.n_rows = static_cast<std::uint32_t>(in.n_rows);
  return out;
}

// Every later index of grids and maps by axis relies on these counts matching provenance; maps is
// checked first, so it is reported when both differ.
Status check_counts(std::span<const BorderGrid> grids, std::span<const AxisProvenance> provenance,
                    const CatServeMaps* maps) {
  if (maps != nullptr && maps->maps.size() != provenance.size()) {
    return NrError::shape_mismatch(fmt::format("categorical serve maps cover {} axes, provenance has {}",
                                               maps->maps.size(), provenance.size()));
  }
  if (grids.size() != provenance.size()) {
    return NrError::shape_mismatch(
        fmt::format("serve grids len {} != provenance len {}", grids.size(), provenance.size()));
  }
  return {};
}

// n_rows is the first numeric column's length, else the first categorical
// column's; every column must have that many rows.
template <class Col>
Result<BinnedMatrix> serve_rows(std::span<const NumericColumn> numeric, std::span<const Col> categorical,
                                std::span<const BorderGrid> grids, std::span<const AxisProvenance> provenance,
                                const cat::CatEncoderStore& store, const CatServeMaps* maps) {
  NR_TRY(check_counts(grids, provenance, maps));
  // With no columns at all n_rows stays 0: an empty provenance then yields an empty matrix, and
  // any axis fails as a missing column.
  std::size_t n_rows = 0;
  if (!numeric.empty()) {
    n_rows = numeric.front().values.size();
  } else if (!categorical.empty()) {
    n_rows = Form<Col>::rows(categorical.front());
  }
  for (const NumericColumn& c : numeric) {
    if (c.values.size() != n_rows) return NrError::shape_mismatch(Form<Col>::kNumericUnequal);
  }
  for (const Col& c : categorical) {
    if (Form<Col>::rows(c) != n_rows) return NrError::shape_mismatch(Form<Col>::kCategoricalUnequal);
  }
  return serve(ServeInputs<Col>{numeric, categorical, grids, provenance, store, maps, n_rows});
}

}  // namespace

// One slot per provenance axis, filled only for CategoricalTS axes with an owned copy of the
// encoder's label map; the first axis without an encoder fails the build.
Result<CatServeMaps> CatServeMaps::build(std::span<const AxisProvenance> provenance,
                                         const cat::CatEncoderStore& store) {
  CatServeMaps out;
  out.maps.resize(provenance.size());
  for (std::size_t a = 0; a < provenance.size(); ++a) {
    const AxisProvenance& p = provenance[a];
    if (p.kind.tag != AxisKind::Tag::CategoricalTS) continue;
    NR_ASSIGN_OR_RETURN(const cat::CatEncoder* enc, cat::find_encoder(store.encoders, p.raw, p.kind.encoding));
    const auto borrowed = enc->encoding_map();
    LabelEncodingMap owned;
    owned.reserve(borrowed.size());
    // Labels are copied into owned strings, and two axes with the same encoder each get their own
    // copy.
    for (const auto& [label, value] : borrowed) owned.emplace(std::string(label), value);
    out.maps[a] = std::move(owned);
  }
  return out;
}

// The two overloads differ only in the categorical column type that serve_rows is instantiated
// with.
Result<BinnedMatrix> bin_serve_impl(std::span<const NumericColumn> numeric,
                                    std::span<const ServeCategoricalColumn> categorical,
                                    std::span<const BorderGrid> grids, std::span<const AxisProvenance> provenance,
                                    const cat::CatEncoderStore& store, const CatServeMaps* maps) {
  return serve_rows(numeric, categorical, grids, provenance, store, maps);
}

Result<BinnedMatrix> bin_serve_impl(std::span<const NumericColumn> numeric,
                                    std::span<const ServeCategoricalCodes> categorical,
                                    std::span<const BorderGrid> grids, std::span<const AxisProvenance> provenance,
                                    const cat::CatEncoderStore& store, const CatServeMaps* maps) {
  return serve_rows(numeric, categorical, grids, provenance, store, maps);
}

}  // namespace norva::data::bin
