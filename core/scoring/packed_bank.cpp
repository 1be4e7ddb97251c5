/*
 * Turns a table bank into lookup-ready form and scores blocks of rows with it. pack_bank tests
 * each dense table and factored effect against the largest cell each raw feature can take, as
 * given by max_cells_of. It keeps std::nullopt for any term it cannot prove stays in range. The
 * packed bank points into the bank, which must outlive it. For each block, CellMapper::fill writes
 * the cells column by column. score_block then starts every row at f0 and adds each table, then
 * each factored effect, in bank order. Packed terms use a kernel; the rest use their own eval on a
 * row-major copy of the cells.
 */
#include "core/scoring/packed_bank.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/util/checked.hpp"

namespace norva::scoring {

namespace {

// Marks a bin past a plain map's end in CellMapper's lookup lists; fill treats any such read as a
// fault and redoes the block row by row.
constexpr std::uint32_t kNoCell = std::numeric_limits<std::uint32_t>::max();
/// Largest byte list of one factored axis (cells × boxes).
constexpr std::size_t kMaxCornerBitBytes = std::size_t{1} << 22;
/// Rows whose box sums run side by side in the byte kernel.
constexpr std::size_t kLanes = 4;

// Sixteen bytes processed as one value: plain SSE2 on x86-64, NEON on ARM.
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));

// memcpy gives an unaligned 16-byte load, so the byte lists need no particular alignment.
inline Bytes16 load16(const std::uint8_t* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

/// Whether every cell 0 .. max_cell of an axis lands inside the extent, and
/// its composed offsets when it does.
bool compose_axis(const explain::AxisId& axis, std::size_t extent, std::size_t stride, std::uint32_t max_cell,
                  std::vector<std::uint32_t>& offsets) {
  // c is 64-bit so the loop ends even when max_cell is the u32 maximum. Example: band_of [0, 0,
  // 1], extent 2, stride 3 and max_cell 2 give offsets 0, 0, 3. On false, the offsets already
  // pushed stay, but the caller drops the whole table.
  for (std::uint64_t c = 0; c <= max_cell; ++c) {
    std::uint64_t coord = c;
    if (axis.band_of) {
      if (c >= axis.band_of->size()) return false;
      coord = (*axis.band_of)[c];
    }
    if (coord >= extent) return false;
    offsets.push_back(static_cast<std::uint32_t>(coord * stride));
  }
  return true;
}

std::optional<PackedTable> pack_table(const explain::EffectTable& t, std::span<const std::uint32_t> max_cells) {
  const explain::Tensor::Dense* dense = t.values.dense();
  const std::span<const std::uint32_t> extents = t.values.extents();
  const std::size_t order = t.axes.size();
  if (dense == nullptr || extents.size() != order || order > kPackedAxes) return std::nullopt;
  // The extents' product must equal the dense size, so the strides below address exactly the
  // stored values.
  std::uint64_t cells = 1;
  for (const std::uint32_t e : extents) {
    if (__builtin_mul_overflow(cells, std::uint64_t{e}, &cells)) return std::nullopt;
  }
  // Offsets are u32: larger tables take the general path.
  if (cells != dense->size() || cells > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  PackedTable p;
  p.order = order;
  p.values = *dense;
  std::size_t stride = 1;
  // Strides are row-major from the last axis: extents [2, 3, 4] give strides [12, 4, 1]. Every
  // offset sum is below the cell count, so the u32 offsets cannot overflow.
  for (std::size_t k = order; k-- > 0;) {
    p.extents[k] = extents[k];
    p.strides[k] = stride;
    stride *= extents[k];
  }
  for (std::size_t k = 0; k < order; ++k) {
    const explain::AxisId& axis = t.axes[k];
    // Each axis needs a max-cell entry for its raw feature. All axes share one offsets vector, and
    // axis k's part starts at offset_begin[k].
    if (axis.raw >= max_cells.size()) return std::nullopt;
    p.raws[k] = axis.raw;
    p.band_of[k] = axis.band_of ? &*axis.band_of : nullptr;
    p.offset_begin[k] = p.offsets.size();
    if (!compose_axis(axis, p.extents[k], p.strides[k], max_cells[axis.raw], p.offsets)) return std::nullopt;
  }
  // A one-axis table would need a lookup in offsets and then in values; by_cell folds those into
  // one read per row.
  if (order == 1) {
    p.by_cell.reserve(p.offsets.size());
    for (const std::uint32_t o : p.offsets) p.by_cell.push_back(p.values[o]);
  }
  return p;
}

std::optional<PackedFactored> pack_factored(const explain::FactoredEffect& f,
                                            std::span<const std::uint32_t> max_cells) {
  const std::size_t q = f.axes.size();
  // FactoredEffect::eval reads min(order, masks) axes: packing needs them equal.
  if (q == 0 || q > kPackedAxes || f.u.order() != q) return std::nullopt;
  PackedFactored p;
  p.order = q;
  p.n_boxes = f.boxes.size();
  // Always at least one word, even with no boxes; 70 boxes give 2 words, and box 65 sits in word 1
  // at bit 1.
  p.words_per_cell = std::max<std::size_t>(1, (p.n_boxes + 63) / 64);
  const std::size_t corners = std::size_t{1} << q;
  // Each box needs one low list per axis and 2^q corner values, one for each pattern of low flags.
  for (const explain::FactoredBox& box : f.boxes) {
    if (box.low.size() != q || box.p.size() != corners) return std::nullopt;
  }
  for (std::size_t a = 0; a < q; ++a) {
    const std::uint32_t raw = f.axes[a].raw;
    if (raw >= max_cells.size()) return std::nullopt;
    p.raws[a] = raw;
    // X is the number of cells box 0 covers on axis a. Every box must agree on X, and the largest
    // cell the maps produce must be below X, so no row reads past a mask.
    const std::size_t X = f.boxes.empty() ? 0 : f.boxes[0].low[a].size();
    for (const explain::FactoredBox& box : f.boxes) {
      if (box.low[a].size() != X) return std::nullopt;
    }
    if (!f.boxes.empty() && max_cells[raw] >= X) return std::nullopt;
    p.extents[a] = X;
    p.masks[a].assign(X * p.words_per_cell, 0);
    for (std::size_t b = 0; b < p.n_boxes; ++b) {
      const std::vector<bool>& low = f.boxes[b].low[a];
      for (std::size_t x = 0; x < X; ++x) {
        if (low[x]) p.masks[a][x * p.words_per_cell + b / 64] |= std::uint64_t{1} << (b % 64);
      }
    }
  }
  // Byte lists: only while every axis's list stays within a few MB.
  bool bytes_fit = p.n_boxes > 0;
  // Rounded up to 16 so each cell's list is a whole number of Bytes16 loads; 20 boxes give stride
  // 32, with 12 zero padding bytes.
  const std::size_t stride = (p.n_boxes + 15) / 16 * 16;
  for (std::size_t a = 0; a < q; ++a) bytes_fit = bytes_fit && p.extents[a] * stride <= kMaxCornerBitBytes;
  if (bytes_fit) {
    p.box_stride = stride;
    for (std::size_t a = 0; a < q; ++a) {
      std::vector<std::uint8_t>& bytes = p.corner_bits[a];
      bytes.assign(p.extents[a] * stride, 0);
      for (std::size_t b = 0; b < p.n_boxes; ++b) {
        const std::vector<bool>& low = f.boxes[b].low[a];
        for (std::size_t x = 0; x < p.extents[a]; ++x) {
          // Box b's byte holds bit a when the box is low on axis a. Adding the q axes' bytes then
          // yields the corner index that add_factored_q builds bit by bit, and with q at most 8
          // the sum stays at most 255.
          bytes[x * stride + b] = static_cast<std::uint8_t>(low[x] ? 1u << a : 0u);
        }
      }
    }
  }
  // Box b's corners start at b × 2^q, matching the (bx << Q) reads in the kernels.
  p.corners.reserve(p.n_boxes * corners);
  for (const explain::FactoredBox& box : f.boxes) p.corners.insert(p.corners.end(), box.p.begin(), box.p.end());
  return p;
}

// ---- kernels: each adds one term to acc[0 .. m) ----------------------------

void add_table_order1(const PackedTable& t, const BlockCells& b, double* __restrict acc) {
  // by_cell covers every cell up to the map's maximum, so a row's cell needs no range check.
  const std::uint32_t* __restrict c0 = b.cells.data() + t.raws[0] * b.m;
  const double* __restrict v = t.by_cell.data();
  for (std::size_t j = 0; j < b.m; ++j) acc[j] += v[c0[j]];
}

void add_table_order2(const PackedTable& t, const BlockCells& b, double* __restrict acc) {
  const std::uint32_t* __restrict c0 = b.cells.data() + t.raws[0] * b.m;
  const std::uint32_t* __restrict c1 = b.cells.data() + t.raws[1] * b.m;
  const std::uint32_t* __restrict o0 = t.offsets.data() + t.offset_begin[0];
  const std::uint32_t* __restrict o1 = t.offsets.data() + t.offset_begin[1];
  const double* __restrict v = t.values.data();
  // Both offsets are already multiplied by their strides, so their sum is the flat index.
  for (std::size_t j = 0; j < b.m; ++j) acc[j] += v[o0[c0[j]] + o1[c1[j]]];
}

// Handles any order up to kPackedAxes. At order 0, flat stays 0 and every row adds values[0].
void add_table_general(const PackedTable& t, const BlockCells& b, double* __restrict acc) {
  std::array<const std::uint32_t*, kPackedAxes> c{};
  std::array<const std::uint32_t*, kPackedAxes> o{};
  for (std::size_t k = 0; k < t.order; ++k) {
    c[k] = b.cells.data() + t.raws[k] * b.m;
    o[k] = t.offsets.data() + t.offset_begin[k];
  }
  const double* __restrict v = t.values.data();
  for (std::size_t j = 0; j < b.m; ++j) {
    std::size_t flat = 0;
    for (std::size_t k = 0; k < t.order; ++k) flat += o[k][c[k][j]];
    acc[j] += v[flat];
  }
}

template <std::size_t Q>
void add_factored_q(const PackedFactored& f, const BlockCells& b, double* __restrict acc) {
  const std::size_t W = f.words_per_cell;
  std::array<const std::uint32_t*, Q> c{};
  for (std::size_t a = 0; a < Q; ++a) c[a] = b.cells.data() + f.raws[a] * b.m;
  const double* corners = f.corners.data();
  // Box bx's corner index takes bit a from the row's mask on axis a; with Q = 2, a box low on axis
  // 0 only gives index 1. Boxes are summed in order into a local value, which is then added to acc
  // once.
  for (std::size_t j = 0; j < b.m; ++j) {
    std::array<const std::uint64_t*, Q> w{};
    for (std::size_t a = 0; a < Q; ++a) w[a] = f.masks[a].data() + std::size_t{c[a][j]} * W;
    double sum = 0.0;
    for (std::size_t g = 0; g < W; ++g) {
      std::array<std::uint64_t, Q> word{};
      for (std::size_t a = 0; a < Q; ++a) word[a] = w[a][g];
      // The last word may hold fewer than 64 boxes, so end stops at n_boxes.
      const std::size_t end = std::min(f.n_boxes, (g + 1) * 64);
      for (std::size_t bx = g * 64; bx < end; ++bx) {
        const unsigned sh = bx % 64;
        std::size_t i = 0;
        for (std::size_t a = 0; a < Q; ++a) i |= static_cast<std::size_t>((word[a] >> sh) & 1u) << a;
        sum += corners[(bx << Q) + i];
      }
    }
    acc[j] += sum;
  }
}

// Corner indices of kLanes rows at a time from the byte lists, then the box
// sums of those rows side by side: each row still adds its boxes in box
// order from 0.0, while the lanes hide the latency of the additions.
template <std::size_t Q>
void add_factored_bytes(const PackedFactored& f, BlockCells& b, double* __restrict acc) {
  const std::size_t B = f.n_boxes;
  const std::size_t stride = f.box_stride;
  std::array<const std::uint32_t*, Q> c{};
  for (std::size_t a = 0; a < Q; ++a) c[a] = b.cells.data() + f.raws[a] * b.m;
  // One scratch list per lane, reused across effects; this is why the block is taken by non-const
  // reference.
  b.corner_scratch.resize(kLanes * stride);
  std::uint8_t* __restrict idx = b.corner_scratch.data();
  const double* corners = f.corners.data();
  // Rows go in groups of kLanes. With m = 10 the groups start at 0, 4 and 8, and the last group
  // has two rows, so it takes the one-lane loop below.
  for (std::size_t j0 = 0; j0 < b.m; j0 += kLanes) {
    const std::size_t lanes = std::min(kLanes, b.m - j0);
    for (std::size_t l = 0; l < lanes; ++l) {
      std::uint8_t* out = idx + l * stride;
      std::array<const std::uint8_t*, Q> bits{};
      for (std::size_t a = 0; a < Q; ++a) bits[a] = f.corner_bits[a].data() + std::size_t{c[a][j0 + l]} * stride;
      // Sixteen boxes per step; no sum exceeds 255, so bytes never carry.
      for (std::size_t k = 0; k < stride; k += 16) {
        Bytes16 sum = load16(bits[0] + k);
        for (std::size_t a = 1; a < Q; ++a) sum += load16(bits[a] + k);
        std::memcpy(out + k, &sum, sizeof sum);
      }
    }
    if (lanes == kLanes) {
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      const std::uint8_t* i0 = idx;
      const std::uint8_t* i1 = idx + stride;
      const std::uint8_t* i2 = idx + 2 * stride;
      const std::uint8_t* i3 = idx + 3 * stride;
      // Only the first B bytes of each list are read, so the padding never reaches a sum.
      for (std::size_t bx = 0; bx < B; ++bx) {
        const double* p = corners + (bx << Q);
        s0 += p[i0[bx]];
        s1 += p[i1[bx]];
        s2 += p[i2[bx]];
        s3 += p[i3[bx]];
      }
      acc[j0] += s0;
      acc[j0 + 1] += s1;
      acc[j0 + 2] += s2;
      acc[j0 + 3] += s3;
      continue;
    }
    for (std::size_t l = 0; l < lanes; ++l) {
      double s = 0.0;
      for (std::size_t bx = 0; bx < B; ++bx) s += corners[(bx << Q) + idx[l * stride + bx]];
      acc[j0 + l] += s;
    }
  }
}

void add_factored(const PackedFactored& f, BlockCells& b, double* acc) {
  if (f.n_boxes == 0) {
    // Adding 0.0 still changes an acc of -0.0 into +0.0, just as summing from 0.0 does on the
    // other paths.
    for (std::size_t j = 0; j < b.m; ++j) acc[j] += 0.0;
    return;
  }
  // corner_bits[0] is non-empty exactly when byte lists were built, because with any box every
  // extent is at least 1.
  if (!f.corner_bits[0].empty()) {
    switch (f.order) {
      case 1: return add_factored_bytes<1>(f, b, acc);
      case 2: return add_factored_bytes<2>(f, b, acc);
      case 3: return add_factored_bytes<3>(f, b, acc);
      case 4: return add_factored_bytes<4>(f, b, acc);
      case 5: return add_factored_bytes<5>(f, b, acc);
      case 6: return add_factored_bytes<6>(f, b, acc);
      case 7: return add_factored_bytes<7>(f, b, acc);
      // pack_factored limits order to 1 .. kPackedAxes, so the default case is order 8.
      default: return add_factored_bytes<8>(f, b, acc);
    }
  }
  switch (f.order) {
    case 1: return add_factored_q<1>(f, b, acc);
    case 2: return add_factored_q<2>(f, b, acc);
    case 3: return add_factored_q<3>(f, b, acc);
    case 4: return add_factored_q<4>(f, b, acc);
    case 5: return add_factored_q<5>(f, b, acc);
    case 6: return add_factored_q<6>(f, b, acc);
    case 7: return add_factored_q<7>(f, b, acc);
    default: return add_factored_q<8>(f, b, acc);
  }
}

/// The block's cells row by row, for the terms evaluated one row at a time.
void lay_out_rows(BlockCells& b) {
  // fill clears row_major, so a layout from an earlier block is never reused, while a second call
  // on the same block returns at once.
  if (b.row_major.size() == b.m * b.F) return;
  b.row_major.resize(b.m * b.F);
  for (std::size_t r = 0; r < b.F; ++r) {
    const std::uint32_t* col = b.cells.data() + r * b.m;
    for (std::size_t j = 0; j < b.m; ++j) b.row_major[j * b.F + r] = col[j];
  }
}

}  // namespace

std::vector<std::uint32_t> max_cells_of(std::span<const RawCellMap> maps) {
  std::vector<std::uint32_t> out;
  out.reserve(maps.size());
  for (const RawCellMap& map : maps) {
    std::uint32_t top = 0;
    if (const RawCellMap::Plain* plain = map.plain()) {
      for (const std::uint32_t c : plain->cell_of_bin) top = std::max(top, c);
    } else {
      // For a joint map this is the largest cell any channel tuple maps to; a map with no entries
      // gives 0.
      for (const auto& [tuple, cell] : map.joint_cat()->joint.tuple_to_cell) top = std::max(top, cell);
    }
    out.push_back(top);
  }
  return out;
}

Result<PackedBank> pack_bank(const explain::TableBank& bank, std::span<const std::uint32_t> max_cells) {
  PackedBank out;
  out.bank = &bank;
  NR_TRY(util::try_grow("packed bank", [&] {
    out.tables.reserve(bank.tables.size());
    for (const explain::EffectTable& t : bank.tables) {
      out.tables.push_back(pack_table(t, max_cells));
      // any_unpacked tells score_block to build the row-major layout that the fallback evals read.
      out.any_unpacked = out.any_unpacked || !out.tables.back();
    }
    out.factored.reserve(bank.factored.size());
    for (const explain::FactoredEffect& f : bank.factored) {
      out.factored.push_back(pack_factored(f, max_cells));
      out.any_unpacked = out.any_unpacked || !out.factored.back();
    }
  }));
  return out;
}

CellMapper::CellMapper(std::span<const RawCellMap> maps) : maps_(maps), lut_(maps.size()) {
  for (std::size_t i = 0; i < maps.size(); ++i) {
    // Entries past the map keep kNoCell, so bin 200 on a 10-bin map reads kNoCell. Joint maps keep
    // an all-kNoCell list that fill never reads.
    lut_[i].fill(kNoCell);
    if (const RawCellMap::Plain* plain = maps[i].plain()) {
      const std::size_t n = std::min<std::size_t>(plain->cell_of_bin.size(), 256);
      std::copy_n(plain->cell_of_bin.begin(), n, lut_[i].begin());
    }
  }
}

Status CellMapper::fill_rows_exactly(const data::BinnedMatrix& matrix, const std::uint32_t* rows,
                                     std::size_t first_row, std::size_t m, BlockCells& block) const {
  // row_cells holds F entries. With no maps, F is 1, fill_row_cells writes nothing and the block
  // keeps its zeros.
  std::vector<std::uint32_t> row_cells(block.F, 0);
  for (std::size_t j = 0; j < m; ++j) {
    // Listed rows are checked first, so the row-list message comes before any map is tried.
    const std::size_t row = rows ? rows[j] : first_row + j;
    if (rows && row >= matrix.n_rows) {
      return NrError::invalid_input(fmt::format("score_banks_rows row {} escapes {} rows", row, matrix.n_rows));
    }
    NR_TRY(fill_row_cells(matrix.columns, maps_, row, row_cells));
    for (std::size_t r = 0; r < maps_.size(); ++r) block.cells[r * m + j] = row_cells[r];
  }
  return {};
}

Status CellMapper::fill(const data::BinnedMatrix& matrix, const std::uint32_t* rows, std::size_t first_row,
                        std::size_t m, BlockCells& block) const {
  block.m = m;
  block.F = width();
  block.row_major.clear();
  // Cells are zeroed on every call, so nothing from an earlier block is scored.
  NR_TRY(util::try_grow("block cells", [&] { block.cells.assign(block.F * m, 0); }));
  bool clean = true;
  if (rows) {
    // A listed row past the matrix sends the whole block to the exact path, which reports it.
    for (std::size_t j = 0; j < m; ++j) clean = clean && rows[j] < matrix.n_rows;
  }
  for (std::size_t i = 0; clean && i < maps_.size(); ++i) {
    std::uint32_t* out = block.cells.data() + i * m;
    if (const RawCellMap::Plain* plain = maps_[i].plain()) {
      if (plain->axis >= matrix.columns.size() || matrix.columns[plain->axis].size() < matrix.n_rows) {
        clean = false;
        break;
      }
      const std::uint8_t* col = matrix.columns[plain->axis].data();
      const std::uint32_t* lut = lut_[i].data();
      // Misses are OR-ed rather than branched on, so the row loop stays a plain gather; one miss
      // marks the whole block as faulty.
      std::uint32_t missing = 0;
      if (rows) {
        for (std::size_t j = 0; j < m; ++j) {
          const std::uint32_t c = lut[col[rows[j]]];
          missing |= static_cast<std::uint32_t>(c == kNoCell);
          out[j] = c;
        }
      } else {
        const std::uint8_t* src = col + first_row;
        for (std::size_t j = 0; j < m; ++j) {
          const std::uint32_t c = lut[src[j]];
          missing |= static_cast<std::uint32_t>(c == kNoCell);
          out[j] = c;
        }
      }
      clean = missing == 0;
    } else {
      const cat::JointCatAxis& joint = maps_[i].joint_cat()->joint;
      std::vector<std::uint8_t> bins(joint.channels.size());
      for (const cat::ChannelAxis& ch : joint.channels) {
        clean = clean && ch.axis < matrix.columns.size() && matrix.columns[ch.axis].size() >= matrix.n_rows;
      }
      // A failing joint cell is only noted here; the exact path reruns the block to get the error
      // in row order.
      for (std::size_t j = 0; clean && j < m; ++j) {
        const std::size_t row = rows ? rows[j] : first_row + j;
        for (std::size_t k = 0; k < bins.size(); ++k) bins[k] = matrix.columns[joint.channels[k].axis][row];
        const Result<std::uint32_t> cell = joint.cell_for_channel_bins(bins);
        if (!cell.ok()) {
          clean = false;
        } else {
          out[j] = *cell;
        }
      }
    }
  }
  // Any fault: run the rows again one by one, which reports the first error
  // in row order exactly as the per-row mapping does.
  if (!clean) {
    NR_TRY(fill_rows_exactly(matrix, rows, first_row, m, block));
    // Reached only if the exact rerun finds no error in a block the fast path rejected.
    return NrError::internal("block cell mapping failed without an error");
  }
  return {};
}

// acc must hold at least block.m entries. packed must come from pack_bank over this same bank so
// that its tables and factored lists line up with the bank's terms.
Status score_block(const PackedBank& packed, BlockCells& block, std::span<double> acc) {
  const explain::TableBank& bank = *packed.bank;
  const std::size_t m = block.m;
  std::fill(acc.begin(), acc.begin() + m, bank.f0);
  if (packed.any_unpacked) lay_out_rows(block);
  // Row j's F cells, with raw feature r at position r, for the fallback evals.
  auto row_cells = [&](std::size_t j) {
    return std::span<const std::uint32_t>(block.row_major.data() + j * block.F, block.F);
  };
  for (std::size_t i = 0; i < bank.tables.size(); ++i) {
    if (const auto& t = packed.tables[i]) {
      if (t->order == 1) {
        add_table_order1(*t, block, acc.data());
      } else if (t->order == 2) {
        add_table_order2(*t, block, acc.data());
      } else {
        add_table_general(*t, block, acc.data());
      }
      continue;
    }
    for (std::size_t j = 0; j < m; ++j) {
      // An eval error stops scoring, and acc then holds partial sums.
      NR_ASSIGN_OR_RETURN(const double v, bank.tables[i].eval(row_cells(j)));
      acc[j] += v;
    }
  }
  for (std::size_t i = 0; i < bank.factored.size(); ++i) {
    if (const auto& f = packed.factored[i]) {
      add_factored(*f, block, acc.data());
      continue;
    }
    for (std::size_t j = 0; j < m; ++j) {
      NR_ASSIGN_OR_RETURN(const double v, bank.factored[i].eval(row_cells(j)));
      acc[j] += v;
    }
  }
  return {};
}

}  // namespace norva::scoring
