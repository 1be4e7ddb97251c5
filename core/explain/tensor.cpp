/*
 * Builds tensors over shapes checked by checked_shape, maps coordinates to row-major flat indices,
 * and reads or writes single cells in either the dense form or the ascending sparse form. Every
 * coordinate access goes through flat_index first. Dense reads then index the vector. Sparse reads
 * and writes binary-search the entries with lower, and set_sparse inserts or erases at that
 * position, so the order holds. from_parts skips all checks, so the readers here re-check stored
 * data against the shape. try_values borrows dense storage, while a sparse tensor is expanded by
 * dense_values after check_dense_layout passes.
 */
#include "core/explain/tensor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "core/explain/cell_budget.hpp"
#include "core/util/checked.hpp"

namespace norva::explain {
namespace {

// Extents are stored as u32, so a larger machine-word extent is refused rather than narrowed.
constexpr std::uint64_t kMaxExtent = std::numeric_limits<std::uint32_t>::max();

// The first entry whose index is not below `flat`.
Tensor::Sparse::const_iterator lower(const Tensor::Sparse& entries, std::uint64_t flat) {
  // Relies on the entries being strictly ascending by index; returns end when every index is below
  // flat.
  return std::lower_bound(entries.begin(), entries.end(), flat,
                          [](const SparseEntry& e, std::uint64_t i) { return e.index < i; });
}

}  // namespace

// The product starts at 1 and grows axis by axis, so an empty shape gives one cell. Each axis is
// checked for zero and size before it joins the product; shape [2, 3] gives extents {2, 3} and 6
// cells.
Result<CheckedShape> checked_shape(std::span<const std::size_t> extents) {
  CheckedShape out;
  out.extents.reserve(extents.size());
  for (std::size_t i = 0; i < extents.size(); ++i) {
    const std::size_t e = extents[i];
    if (e == 0) return NrError::invalid_input(fmt::format("tensor axis {} has zero extent", i));
    if (static_cast<std::uint64_t>(e) > kMaxExtent) {
      return NrError::invalid_input(fmt::format("tensor axis {} extent {} exceeds u32", i, e));
    }
    NR_ASSIGN_OR_RETURN(out.cells, util::checked_mul<std::uint64_t>(out.cells, e, "tensor shape overflows usize"));
    out.extents.push_back(static_cast<std::uint32_t>(e));
  }
  return out;
}

Result<std::uint64_t> product_u64(std::span<const std::uint64_t> extents) {
  std::uint64_t cells = 1;
  for (const std::uint64_t e : extents) {
    NR_ASSIGN_OR_RETURN(cells, util::checked_mul<std::uint64_t>(cells, e, "merged tensor cell count overflowed u64"));
  }
  return cells;
}

Result<Tensor> Tensor::from_vec(std::span<const std::size_t> shape, std::vector<double> data) {
  NR_ASSIGN_OR_RETURN(CheckedShape s, checked_shape(shape));
  if (data.size() != s.cells) {
    return NrError::shape_mismatch(fmt::format("tensor data len {} != product(shape) {}", data.size(), s.cells));
  }
  return from_parts(std::move(s.extents), std::move(data));
}

Result<Tensor> Tensor::try_zeros(std::span<const std::size_t> shape) {
  NR_ASSIGN_OR_RETURN(CheckedShape s, checked_shape(shape));
  // Where size_t is narrower than u64, a cell count can fit u64 but not size_t; it is refused here
  // before the cast would truncate it.
  if (s.cells > std::numeric_limits<std::size_t>::max()) return NrError::internal("tensor allocation failed");
  NR_ASSIGN_OR_RETURN(Dense zeros, util::try_alloc<double>(static_cast<std::size_t>(s.cells), "tensor"));
  return from_parts(std::move(s.extents), std::move(zeros));
}

Result<Tensor> Tensor::try_sparse_zeros(std::span<const std::size_t> shape) {
  NR_ASSIGN_OR_RETURN(CheckedShape s, checked_shape(shape));
  return from_parts(std::move(s.extents), Sparse{});
}

std::uint64_t Tensor::len() const {
  std::uint64_t cells = 1;
  for (const std::uint32_t e : extents_) {
    // Unlike checked_shape, this reports neither failure: a zero extent (possible through
    // from_parts) and an overflow both become 0.
    if (e == 0 || __builtin_mul_overflow(cells, std::uint64_t{e}, &cells)) return 0;
  }
  return cells;
}

// Horner form: shape [2, 3] and coords (1, 2) give 0·2+1 = 1, then 1·3+2 = 5. No coordinates on a
// rank-0 tensor give index 0.
std::optional<std::uint64_t> Tensor::flat_index(std::span<const std::size_t> coords) const {
  if (coords.size() != extents_.size()) return std::nullopt;
  std::uint64_t flat = 0;
  for (std::size_t i = 0; i < coords.size(); ++i) {
    const std::uint64_t e = extents_[i];
    if (coords[i] >= e) return std::nullopt;
    if (__builtin_mul_overflow(flat, e, &flat) || __builtin_add_overflow(flat, std::uint64_t{coords[i]}, &flat)) {
      return std::nullopt;
    }
  }
  return flat;
}

// The dense branch does no bounds check; at and set compare the index with the stored length
// first.
double Tensor::read_flat(std::uint64_t flat) const {
  if (const Dense* d = dense()) return (*d)[flat];
  const Sparse& entries = *sparse();
  const auto it = lower(entries, flat);
  return it != entries.end() && it->index == flat ? it->value : 0.0;
}

std::optional<double> Tensor::at(std::span<const std::size_t> coords) const {
  const std::optional<std::uint64_t> flat = flat_index(coords);
  if (!flat) return std::nullopt;
  // flat_index only checks the shape; a from_parts tensor may hold fewer dense values than its
  // shape has cells.
  if (const Dense* d = dense(); d != nullptr && *flat >= d->size()) return std::nullopt;
  return read_flat(*flat);
}

Status Tensor::set_sparse(Sparse& entries, std::uint64_t flat, double value) {
  // lower yields a const iterator; its distance from the start rebuilds a mutable one at the same
  // place, which is where a new entry must go to keep the order.
  auto it = entries.begin() + (lower(entries, flat) - entries.cbegin());
  const bool present = it != entries.end() && it->index == flat;
  // An exact zero (either sign) is the absence of an entry.
  if (value == 0.0) {
    if (present) entries.erase(it);
    return {};
  }
  if (present) {
    it->value = value;
    return {};
  }
  return util::try_grow("sparse tensor", [&] { entries.insert(it, SparseEntry{flat, value}); });
}

Status Tensor::set(std::span<const std::size_t> coords, double value) {
  const std::optional<std::uint64_t> flat = flat_index(coords);
  if (!flat) return NrError::shape_mismatch("tensor set coord out of range");
  if (Dense* d = dense_mut()) {
    // The coordinates passed flat_index, so an index beyond the stored values means the backing is
    // shorter than the shape.
    if (*flat >= d->size()) return NrError::internal("tensor offset escaped buffer");
    (*d)[*flat] = value;
    return {};
  }
  return set_sparse(std::get<Sparse>(data_), *flat, value);
}

Status Tensor::add(std::span<const std::size_t> coords, double value) {
  const std::optional<std::uint64_t> flat = flat_index(coords);
  if (!flat) return NrError::shape_mismatch("tensor add coord out of range");
  if (Dense* d = dense_mut()) {
    if (*flat >= d->size()) return NrError::shape_mismatch("tensor add coord out of range");
    (*d)[*flat] = value + (*d)[*flat];
    return {};
  }
  Sparse& entries = std::get<Sparse>(data_);
  // A sum of exactly zero goes through set_sparse's zero rule and erases the entry: a cell at 2.5
  // plus -2.5 leaves no entry.
  return set_sparse(entries, *flat, value + read_flat(*flat));
}

Result<std::vector<double>> Tensor::dense_values() const {
  // Recomputed here rather than taken from len, so a zero extent and an overflow give different
  // errors.
  std::uint64_t cells = 1;
  for (const std::uint32_t e : extents_) {
    if (e == 0) return NrError::invalid_input("tensor has a zero extent");
    if (__builtin_mul_overflow(cells, std::uint64_t{e}, &cells)) {
      return NrError::internal("tensor shape overflows u64");
    }
  }
  if (const Dense* d = dense()) {
    // Checked before the copy is allocated, so a mismatched record never
    // triggers an allocation of its claimed size.
    if (d->size() != cells) return NrError::shape_mismatch("tensor dense backing length does not match shape");
    std::vector<double> out;
    NR_TRY(util::try_grow("tensor", [&] { out.assign(d->begin(), d->end()); }));
    return out;
  }
  // Checked before the buffer is allocated, so a sparse tensor of a huge shape fails on the
  // budget, not on the allocation.
  NR_TRY(check_dense_layout());
  NR_ASSIGN_OR_RETURN(std::vector<double> out, util::try_alloc<double>(static_cast<std::size_t>(cells), "tensor"));
  for (const SparseEntry& e : *sparse()) {
    // Entries come unchecked through from_parts, so each index is checked against the shape before
    // the write. Cells without an entry keep the buffer's zero.
    if (e.index >= cells) return NrError::shape_mismatch("sparse tensor index outside shape");
    out[e.index] = e.value;
  }
  return out;
}

Status Tensor::check_dense_layout() const {
  if (is_dense()) return {};
  // Sized by the shape, not by the stored entries; an overflowing product
  // saturates and is refused like any other.
  std::uint64_t cells = 1;
  for (const std::uint32_t e : extents_) {
    if (__builtin_mul_overflow(cells, std::uint64_t{e}, &cells)) {
      cells = std::numeric_limits<std::uint64_t>::max();
      break;
    }
  }
  if (cells <= kMaxTableCells) return {};
  return NrError::table_budget(fmt::format("dense copy of a sparse tensor of shape [{}]", fmt::join(extents_, ", ")),
                               cells, kMaxTableCells);
}

Result<CellValues> Tensor::try_values() const {
  // The span points into this tensor's vector, so it is valid only while the tensor lives and its
  // dense data is not resized.
  if (const Dense* d = dense()) return CellValues::borrowed(*d);
  NR_ASSIGN_OR_RETURN(std::vector<double> v, dense_values());
  return CellValues::owned(std::move(v));
}

CellValues Tensor::values() const {
  Result<CellValues> v = try_values();
  // The error is dropped; a dense tensor with empty backing would also give an empty list.
  if (!v.ok()) return {};
  return std::move(v).value();
}

}  // namespace norva::explain
