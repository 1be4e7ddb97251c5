#include "core/engine/hist/packed_runs.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "core/engine/hist/cells.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::engine::hist::detail {

namespace {

// Rows copied per wave: with the weights 16 bytes a row, 4 MiB of copies.
constexpr std::size_t kWaveRows = std::size_t{1} << 18;

// A wave's copies of its rows, in runs by leaf.
struct WaveRows {
  std::unique_ptr<float[]> gh;  // g, h of row p at 2p, 2p + 1
  std::unique_ptr<std::uint32_t[]> bins;  // byte j: the bin of axis position j
  std::unique_ptr<float[]> w;

  static Result<WaveRows> make(std::size_t n, bool weights) {
    WaveRows out;
    NR_TRY(util::try_grow("histogram packed rows", [&] {
      out.gh = std::make_unique_for_overwrite<float[]>(2 * n);
      out.bins = std::make_unique_for_overwrite<std::uint32_t[]>(n);
      if (weights) out.w = std::make_unique_for_overwrite<float[]>(n);
    }));
    return out;
  }
};

// Copies the rows of list positions [begin, end) into runs by leaf from
// position `base` on: run l is [bounds[l], bounds[l + 1]). Returns the first
// position whose row fails the bound or leaf test (else `end`), before
// copying anything.
template <std::size_t kAxes>
std::size_t pack_chunk(const PackedLevel& lv, std::size_t begin, std::size_t end, std::size_t base, std::size_t n_runs,
                       std::size_t* bounds, WaveRows& wr) {
  const std::uint32_t* rows = lv.rows.data();
  const std::uint8_t* leaves = lv.leaf_map.data();
  const std::size_t bound = lv.checks->bound;
  std::array<std::size_t, kLeafIds> next{};
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint32_t r = rows[i];
    if (r >= bound || leaves[r] >= n_runs) [[unlikely]] return i;
    ++next[leaves[r]];
  }
  std::size_t pos = base;
  for (std::size_t l = 0; l < n_runs; ++l) {
    bounds[l] = pos;
    const std::size_t len = next[l];
    next[l] = pos;
    pos += len;
  }
  bounds[n_runs] = pos;
  std::array<const std::uint8_t*, kAxes> col{};
  for (std::size_t j = 0; j < kAxes; ++j) col[j] = lv.cols[j];
  float* gh = wr.gh.get();
  std::uint32_t* bins = wr.bins.get();
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint32_t r = rows[i];
    const std::size_t p = next[leaves[r]]++;
    gh[2 * p] = lv.g[r];
    gh[2 * p + 1] = lv.h[r];
    std::uint32_t word = 0;
    for (std::size_t j = 0; j < kAxes; ++j) word |= static_cast<std::uint32_t>(col[j][r]) << (8 * j);
    bins[p] = word;
    if (lv.weights) wr.w[p] = lv.w[r];
  }
  return end;
}

using PackFn = std::size_t (*)(const PackedLevel&, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t*,
                               WaveRows&);

PackFn pick_pack(std::size_t n_axes) {
  switch (n_axes) {
    case 1: return pack_chunk<1>;
    case 2: return pack_chunk<2>;
    case 3: return pack_chunk<3>;
    default: return pack_chunk<4>;
  }
}

// Adds the copies [begin, end) into a slot's rows for axis positions a0,
// a0 + 1, ... (kAxes of them).
template <std::size_t kAxes, bool kWeights>
void scatter_packed(const WaveRows& wr, std::size_t begin, std::size_t end, std::size_t a0, const SlotRows& s) {
  const float* ghs = wr.gh.get();
  const std::uint32_t* bins = wr.bins.get();
  const unsigned shift = static_cast<unsigned>(8 * a0);
  for (std::size_t p = begin; p < end; ++p) {
    const GhPair v = {static_cast<double>(ghs[2 * p]), static_cast<double>(ghs[2 * p + 1])};
    const std::uint32_t word = bins[p] >> shift;
#pragma GCC unroll 4
    for (std::size_t j = 0; j < kAxes; ++j) {
      const std::size_t c = j * kScratchBins + ((word >> (8 * j)) & 0xffu);
      s.gh[c] += v;
      s.count[c] += 1;
      if constexpr (kWeights) s.w[c] += static_cast<double>(wr.w[p]);
    }
  }
}

using ScatterPackedFn = void (*)(const WaveRows&, std::size_t, std::size_t, std::size_t, const SlotRows&);

template <bool kWeights>
ScatterPackedFn pick_scatter_packed(std::size_t width) {
  switch (width) {
    case 1: return scatter_packed<1, kWeights>;
    case 2: return scatter_packed<2, kWeights>;
    case 3: return scatter_packed<3, kWeights>;
    default: return scatter_packed<4, kWeights>;
  }
}

// The cells a short run touched, found by reading its bins again; each is
// added at its first row.
Status fold_sparse_packed(const WaveRows& wr, std::size_t begin, std::size_t end, std::size_t a, const SlotRows& s,
                          std::size_t j, std::size_t nb, const DstRow& d, bool count_checked) {
  const unsigned shift = static_cast<unsigned>(8 * a);
  const std::size_t row = j * kScratchBins;
  for (std::size_t p = begin; p < end; ++p) {
    const std::size_t b = (wr.bins[p] >> shift) & 0xffu;
    if (s.count[row + b] == 0) continue;
    if (b >= nb) return oob("bin id out of histogram range");
    NR_TRY(add_cell(s, row + b, b, d, count_checked));
  }
  return {};
}

}  // namespace

Status accumulate_packed(const PackedLevel& lv, Hist& out) {
  const Chunks& chunks = *lv.chunks;
  const std::size_t n_axes = lv.cols.size();
  if (n_axes == 0 || n_axes > kPackedMaxAxes) return oob("packed histogram axes");
  if (chunks.n == 0) return {};
  const std::size_t n_runs = std::min(lv.n_leaves, kLeafIds);
  const std::size_t stride = n_runs + 1;
  const std::size_t wave = std::clamp<std::size_t>(kWaveRows / chunks.rows_per, 1, chunks.n);
  NR_ASSIGN_OR_RETURN(WaveRows wr, WaveRows::make(wave * chunks.rows_per, lv.weights));
  NR_ASSIGN_OR_RETURN(std::vector<std::size_t> bounds,
                      util::try_alloc<std::size_t>(wave * stride, "histogram packed rows"));
  const PackFn pack = pick_pack(n_axes);
  for (std::size_t k0 = 0; k0 < chunks.n; k0 += wave) {
    const std::size_t n_wave = std::min(wave, chunks.n - k0);
    std::vector<std::uint8_t> bad(n_wave, 0);
    Status packed = util::for_each_index(n_wave, [&](std::size_t i) -> Status {
      const std::size_t begin = chunks.begin(k0 + i);
      const std::size_t end = chunks.end(k0 + i);
      const std::size_t stop = pack(lv, begin, end, i * chunks.rows_per, n_runs, bounds.data() + i * stride, wr);
      if (stop != end) [[unlikely]] {
        bad[i] = 1;
        return lv.checks->error(begin, stop);
      }
      return {};
    });
    // The chunks before a failing one are added first: an error they raise
    // comes first in chunk order.
    const std::size_t n_add = static_cast<std::size_t>(std::find(bad.begin(), bad.end(), 1) - bad.begin());
    // The leaves holding rows, the largest first: the longest units start
    // first and the short ones fill in around them.
    std::vector<std::pair<std::size_t, std::size_t>> held;  // (rows, leaf)
    for (std::size_t l = 0; l < n_runs; ++l) {
      std::size_t n = 0;
      for (std::size_t i = 0; i < n_add; ++i) n += bounds[i * stride + l + 1] - bounds[i * stride + l];
      if (n != 0) held.emplace_back(n, l);
    }
    std::stable_sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::size_t> leaves;
    for (const auto& [n, l] : held) leaves.push_back(l);
    // With leaves enough to keep every worker busy a unit takes all axes of
    // a leaf (one read of its copies); else one axis, for more units.
    const std::size_t block = leaves.size() >= 2 * util::pool_width() ? n_axes : 1;
    const std::size_t n_blocks = (n_axes + block - 1) / block;
    NR_TRY(util::for_each_index(leaves.size() * n_blocks, [&](std::size_t unit) -> Status {
      const std::size_t l = leaves[unit / n_blocks];
      const std::size_t a0 = (unit % n_blocks) * block;
      const std::size_t width = std::min(n_axes, a0 + block) - a0;
      NR_ASSIGN_OR_RETURN(Scratch s, Scratch::make(1, width, lv.weights));
      const SlotRows slot(s, 0);
      const ScatterPackedFn fn = lv.weights ? pick_scatter_packed<true>(width) : pick_scatter_packed<false>(width);
      for (std::size_t i = 0; i < n_add; ++i) {
        const std::size_t begin = bounds[i * stride + l];
        const std::size_t end = bounds[i * stride + l + 1];
        if (begin == end) continue;
        fn(wr, begin, end, a0, slot);
        for (std::size_t j = 0; j < width; ++j) {
          const std::size_t a = a0 + j;
          const DstRow d(out, out.cell(l, a, 0));
          // A run much shorter than the bin count touches few cells.
          if (4 * (end - begin) < lv.n_bins[a]) {
            NR_TRY(fold_sparse_packed(wr, begin, end, a, slot, j, lv.n_bins[a], d, lv.count_checked));
          } else {
            NR_TRY(fold_dense(slot, j, lv.n_bins[a], d, lv.count_checked));
          }
        }
      }
      return {};
    }));
    NR_TRY(std::move(packed));
  }
  return {};
}

}  // namespace norva::engine::hist::detail
