#pragma once
// One number per cell of an n-dimensional grid of merged cells, held densely
// or as a sparse list.
//
// Cells are numbered row-major, last axis fastest:
//
//   flat(c0, .., ck) = ((c0 * e1 + c1) * e2 + ..) * ek + ck
//
//   shape [2, 3]:   (0,0)=0 (0,1)=1 (0,2)=2
//                   (1,0)=3 (1,1)=4 (1,2)=5
//
// A sparse tensor keeps its entries strictly ascending by flat index; a cell
// without an entry reads 0.0, and `set` never stores an exact zero (a write of
// 0.0 or -0.0 removes the entry). A tensor with no axes has one cell.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/error/error.hpp"

namespace norva::explain {

/// One stored cell of a sparse tensor.
struct SparseEntry {
  std::uint64_t index = 0;  // row-major flat cell index
  double value = 0.0;
  friend bool operator==(const SparseEntry&, const SparseEntry&) = default;
};

/// Extents narrowed to u32 with their cell count.
struct CheckedShape {
  std::vector<std::uint32_t> extents;
  std::uint64_t cells = 1;
};

/// Checks the extents axis by axis: 0 and values above u32 are invalid
/// input naming the first failing axis; an overflowing product is internal.
Result<CheckedShape> checked_shape(std::span<const std::size_t> extents);

/// Product of the extents (1 for none); overflow is an internal error.
Result<std::uint64_t> product_u64(std::span<const std::uint64_t> extents);

/// Row-major values of a tensor: a view of a dense tensor's own storage, or
/// an owned expansion of a sparse tensor.
class CellValues {
 public:
  CellValues() = default;
  static CellValues borrowed(std::span<const double> view) {
    CellValues v;
    v.view_ = view;
    v.borrowed_ = true;
    return v;
  }
  static CellValues owned(std::vector<double> values) {
    CellValues v;
    v.owned_ = std::move(values);
    return v;
  }

  std::span<const double> span() const { return borrowed_ ? view_ : std::span<const double>(owned_); }
  std::size_t size() const { return span().size(); }
  bool empty() const { return span().empty(); }
  double operator[](std::size_t i) const { return span()[i]; }
  auto begin() const { return span().begin(); }
  auto end() const { return span().end(); }
  /// True when the values borrow a dense tensor's storage.
  bool is_borrowed() const { return borrowed_; }

 private:
  std::span<const double> view_;
  std::vector<double> owned_;
  bool borrowed_ = false;
};

class Tensor {
 public:
  using Dense = std::vector<double>;
  using Sparse = std::vector<SparseEntry>;
  using Data = std::variant<Dense, Sparse>;

  /// A dense tensor of no axes holding 0.0 (one cell).
  Tensor() : data_(Dense(1, 0.0)) {}

  /// Dense tensor owning `data`; its length must equal the cell count.
  static Result<Tensor> from_vec(std::span<const std::size_t> shape, std::vector<double> data);
  /// Dense all-zero tensor; a failed allocation is "tensor allocation failed".
  static Result<Tensor> try_zeros(std::span<const std::size_t> shape);
  /// Sparse tensor without entries.
  static Result<Tensor> try_sparse_zeros(std::span<const std::size_t> shape);
  /// Unchecked assembly for record readers, which validate what they read.
  static Tensor from_parts(std::vector<std::uint32_t> extents, Data data) {
    Tensor t;
    t.extents_ = std::move(extents);
    t.data_ = std::move(data);
    return t;
  }

  /// The extents as machine words.
  std::vector<std::size_t> shape() const { return {extents_.begin(), extents_.end()}; }
  /// The extents as stored.
  std::span<const std::uint32_t> extents() const { return extents_; }
  std::size_t rank() const { return extents_.size(); }
  /// Cell count (1 for no axes); 0 when an extent is 0 or the product overflows.
  std::uint64_t len() const;

  bool is_dense() const { return std::holds_alternative<Dense>(data_); }
  bool is_sparse() const { return std::holds_alternative<Sparse>(data_); }
  const Data& data() const { return data_; }
  /// Dense values or sparse entries; nullptr for the other variant.
  const Dense* dense() const { return std::get_if<Dense>(&data_); }
  const Sparse* sparse() const { return std::get_if<Sparse>(&data_); }
  Dense* dense_mut() { return std::get_if<Dense>(&data_); }

  /// Row-major flat index of coordinates, or nothing when their count differs
  /// from the rank, one is not below its extent, or the index overflows u64.
  std::optional<std::uint64_t> flat_index(std::span<const std::size_t> coords) const;

  /// The cell's value, or nothing when the coordinates are out of range (or a
  /// dense index escapes the stored values).
  std::optional<double> at(std::span<const std::size_t> coords) const;
  /// Writes one cell; on failure the tensor is unchanged.
  Status set(std::span<const std::size_t> coords, double value);
  /// Adds to one cell (`set` of value + current); on failure the tensor is unchanged.
  Status add(std::span<const std::size_t> coords, double value);

  /// Refuses a sparse tensor whose dense layout would hold more than
  /// kMaxTableCells cells (the table-budget error): its stored entries do not
  /// back an allocation of that size. Dense tensors always pass.
  Status check_dense_layout() const;
  /// An owned row-major copy of every cell, checked against the shape; a
  /// sparse tensor must pass check_dense_layout.
  Result<std::vector<double>> dense_values() const;
  /// Dense: the stored values, unchecked and uncopied. Sparse: dense_values.
  Result<CellValues> try_values() const;
  /// As try_values, but a failure gives an empty list.
  CellValues values() const;

  friend bool operator==(const Tensor&, const Tensor&) = default;

 private:
  /// The stored value at a valid flat index (sparse: 0.0 when absent).
  double read_flat(std::uint64_t flat) const;
  /// Sparse write at a flat index known to be inside the shape.
  Status set_sparse(Sparse& entries, std::uint64_t flat, double value);

  std::vector<std::uint32_t> extents_;
  Data data_;
};

}  // namespace norva::explain
