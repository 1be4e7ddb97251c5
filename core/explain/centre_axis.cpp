/*
 * Centres a table along one axis. S is the sum over axis k of the table weighted by that raw
 * feature's weights, then S is subtracted from every slice along k, and S is returned. Dense
 * tensors whose buffer matches their shape take a strided outer × n × inner loop. Other dense
 * tensors take a coordinate walk, and sparse tensors a map-and-merge path. Under SparseFallback, a
 * sparse S or T that stores more than floor(cells × threshold) entries is refused.
 */
#include "core/explain/centre_axis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "core/explain/support_steps.hpp"
#include "core/util/checked.hpp"

namespace norva::explain {
namespace {

// floor(cells × threshold) as f64; the stored count is compared against it.
double density_cap(const Tensor& t, double threshold) {
  // For example, 1000 cells at threshold 0.05 give a cap of 50, so a 51st stored entry is refused.
  return std::floor(static_cast<double>(t.len()) * threshold);
}

NrError density_error(const Tensor& t, const TableCellBudget& budget) {
  return NrError::table_budget("sparse decomposition density", t.len(), budget.max_table_cells);
}

bool density_applies(const TableCellBudget* budget) {
  return budget != nullptr && budget->policy.tag == OverflowPolicy::Tag::SparseFallback;
}

// Row-major strides of a shape (last axis 1).
std::vector<std::uint64_t> strides_of(std::span<const std::uint32_t> extents) {
  std::vector<std::uint64_t> s(extents.size(), 1);
  // For example, extents {2,3,4} give strides {12,4,1}.
  for (std::size_t i = extents.size(); i-- > 1;) s[i - 1] = s[i] * extents[i];
  return s;
}

// Sparse T: S from the stored entries (in flat order), then T − S on every
// cell that is stored or that a non-zero S reaches, in flat order.
Status centre_sparse(Tensor& t, Tensor& s, std::size_t k, std::span<const double> w, const TableCellBudget* budget) {
  const std::span<const std::uint32_t> ext = t.extents();
  const std::vector<std::uint64_t> t_strides = strides_of(ext);
  const std::uint64_t n = ext[k];
  const std::uint64_t inner = t_strides[k];
  const bool check = density_applies(budget);
  const double s_cap = check ? density_cap(s, budget->policy.density_threshold) : 0.0;
  const double t_cap = check ? density_cap(t, budget->policy.density_threshold) : 0.0;

  // flat(T) = (a · n + j) · inner + i  <->  flat(S) = a · inner + i
  std::map<std::uint64_t, double> sums;
  std::size_t stored = 0;
  for (const SparseEntry& e : *t.sparse()) {
    // For example, with n = 3 and inner = 4, index 17 gives a = 1, j = 1, i = 1, and the sum goes
    // to S cell 5.
    const std::uint64_t a = e.index / (n * inner);
    const std::uint64_t j = (e.index / inner) % n;
    const std::uint64_t i = e.index % inner;
    if (j >= w.size()) return NrError::internal("centering cell escaped axis weights");
    double& cell = sums[a * inner + i];
    // The count tracks non-zero sums exactly, because a later entry can cancel a sum back to zero.
    const bool was = cell != 0.0;
    cell = w[j] * e.value + cell;
    const bool is = cell != 0.0;
    stored = stored + (is ? 1 : 0) - (was ? 1 : 0);
    // Checked while accumulating, so an over-dense S is refused before its entries are built.
    if (check && static_cast<double>(stored) > s_cap) return density_error(s, *budget);
  }
  Tensor::Sparse s_entries;
  NR_TRY(util::try_reserve(s_entries, stored, "sparse centering mean"));
  // Map order is ascending, so s_entries is sorted by flat index, which mean_at's binary search
  // relies on.
  for (const auto& [flat, v] : sums) {
    if (v != 0.0) s_entries.push_back({flat, v});
  }

  std::vector<std::uint64_t> touched;
  NR_TRY(util::try_reserve(touched, s_entries.size() * n, "sparse centering cells"));
  for (const SparseEntry& m : s_entries) {
    const std::uint64_t a = m.index / inner;
    const std::uint64_t i = m.index % inner;
    // Each non-zero mean reaches the n cells of T that share its (a, i) along axis k.
    for (std::uint64_t j = 0; j < n; ++j) touched.push_back((a * n + j) * inner + i);
  }
  // Distinct (a, i) pairs give distinct flats, so after sorting, touched is a strictly ascending
  // list that can be merged with the ordered old entries.
  std::sort(touched.begin(), touched.end());

  const Tensor::Sparse& old = *t.sparse();
  Tensor::Sparse merged;
  NR_TRY(util::try_reserve(merged, old.size() + touched.size(), "sparse centering table"));
  std::size_t count = old.size();
  std::size_t oi = 0;
  auto mean_at = [&](std::uint64_t flat) {
    const std::uint64_t key = (flat / (n * inner)) * inner + flat % inner;
    const auto it = std::lower_bound(s_entries.begin(), s_entries.end(), key,
                                     [](const SparseEntry& e, std::uint64_t f) { return e.index < f; });
    return it != s_entries.end() && it->index == key ? it->value : 0.0;
  };
  for (const std::uint64_t flat : touched) {
    while (oi < old.size() && old[oi].index < flat) merged.push_back(old[oi++]);
    const bool present = oi < old.size() && old[oi].index == flat;
    const double current = present ? old[oi].value : 0.0;
    if (present) ++oi;
    const double v = -mean_at(flat) + current;
    if (v != 0.0) merged.push_back({flat, v});
    // count follows the number of non-zero entries in the result, so cancellations lower it.
    count = count + (v != 0.0 ? 1 : 0) - (present ? 1 : 0);
    if (check && static_cast<double>(count) > t_cap) return density_error(t, *budget);
  }
  while (oi < old.size()) merged.push_back(old[oi++]);

  t = Tensor::from_parts(std::vector<std::uint32_t>(ext.begin(), ext.end()), std::move(merged));
  s = Tensor::from_parts(std::vector<std::uint32_t>(s.extents().begin(), s.extents().end()), std::move(s_entries));
  return {};
}

// Dense T whose stored values do not line up with its shape: every cell by
// coordinates, with the reads checked.
Status centre_general_dense(Tensor& t, Tensor& s, std::size_t k, std::span<const double> w) {
  const std::vector<std::size_t> shape = t.shape();
  if (k >= shape.size()) return NrError::internal("centering position escaped coord");
  std::vector<std::size_t> r(shape.size(), 0);
  const std::uint64_t cells = t.len();
  // All of S is accumulated in pass 0 before any cell of T changes in pass 1, because the
  // subtraction needs the complete mean.
  for (int pass = 0; pass < 2; ++pass) {
    std::fill(r.begin(), r.end(), 0);
    for (std::uint64_t done = 0; done < cells; ++done) {
      const std::vector<std::size_t> rest = drop_index<std::size_t>(r, k);
      if (pass == 0) {
        if (r[k] >= w.size()) return NrError::internal("centering cell escaped axis weights");
        const std::optional<double> v = t.at(r);
        if (!v) return NrError::internal("centering coord out of range");
        NR_TRY(s.add(rest, w[r[k]] * *v));
      } else {
        const std::optional<double> m = s.at(rest);
        if (!m) return NrError::internal("centering mean coord out of range");
        NR_TRY(t.add(r, -*m));
      }
      for (std::size_t a = r.size(); a-- > 0;) {
        if (++r[a] < shape[a]) break;
        r[a] = 0;
      }
    }
  }
  return {};
}

}  // namespace

Status check_sparse_budget(const Tensor& t, const TableCellBudget* budget) {
  if (!density_applies(budget) || !t.is_sparse()) return {};
  if (static_cast<double>(t.sparse()->size()) > density_cap(t, budget->policy.density_threshold)) {
    return density_error(t, *budget);
  }
  return {};
}

Result<Tensor> centre_table_axis(const FeatureSet& u, Tensor& t, std::size_t k, const WeightCache& weights,
                                 const TableCellBudget* budget) {
  // k is a position within u's ascending feature ids, not a raw feature id.
  if (k >= u.order()) return NrError::internal("purify axis position escaped support");
  const FeatureId raw = u.ids()[k];
  if (raw.value >= weights.weights.size()) {
    return NrError::internal(fmt::format("weight cache missing raw feature {}", raw.value));
  }
  const std::span<const double> w = weights.weights[raw.value];

  const std::vector<std::size_t> shape = t.shape();
  if (k >= shape.size()) return NrError::internal("centering position escaped coord");
  const std::vector<std::size_t> sub_shape = drop_index<std::size_t>(shape, k);
  Tensor s;
  if (t.is_sparse()) {
    NR_ASSIGN_OR_RETURN(s, Tensor::try_sparse_zeros(sub_shape));
    NR_TRY(centre_sparse(t, s, k, w, budget));
    return s;
  }
  NR_ASSIGN_OR_RETURN(s, Tensor::try_zeros(sub_shape));

  std::uint64_t outer = 1;
  std::uint64_t inner = 1;
  bool fits = true;
  for (std::size_t a = 0; a < shape.size(); ++a) {
    if (a == k) continue;
    // outer is the product of extents before k and inner the product after k; shape {2,3,4} with k
    // = 1 gives outer 2, n 3, inner 4.
    std::uint64_t& acc = a < k ? outer : inner;
    fits = fits && !__builtin_mul_overflow(acc, static_cast<std::uint64_t>(shape[a]), &acc);
  }
  const std::uint64_t n = shape[k];
  std::uint64_t total = 0;
  fits = fits && !__builtin_mul_overflow(outer, n, &total) && !__builtin_mul_overflow(total, inner, &total);
  std::vector<double>& tv = *t.dense_mut();
  std::vector<double>& sv = *s.dense_mut();
  // An overflowing product, an empty shape or a mismatched S buffer falls back to the coordinate
  // walk.
  if (!fits || total == 0 || sv.size() != s.len()) {
    NR_TRY(centre_general_dense(t, s, k, w));
    return s;
  }
  if (tv.size() != total || sv.size() != outer * inner) {
    return NrError::internal("centering buffers do not match their shape");
  }
  if (n > w.size()) return NrError::internal("centering cell escaped axis weights");
  for (std::uint64_t a = 0; a < outer; ++a) {
    double* sum = sv.data() + a * inner;
    for (std::uint64_t j = 0; j < n; ++j) {
      const double* src = tv.data() + (a * n + j) * inner;
      const double wj = w[j];
      // The sum is written as src × w + sum, the same order as the sparse path's w × value + cell.
      for (std::uint64_t i = 0; i < inner; ++i) sum[i] = src[i] * wj + sum[i];
    }
  }
  for (std::uint64_t a = 0; a < outer; ++a) {
    const double* sum = sv.data() + a * inner;
    for (std::uint64_t j = 0; j < n; ++j) {
      double* dst = tv.data() + (a * n + j) * inner;
      // Subtraction starts only after every sum of this table is complete.
      for (std::uint64_t i = 0; i < inner; ++i) dst[i] = dst[i] - sum[i];
    }
  }
  return s;
}

}  // namespace norva::explain
