#include "core/explain/table_variance.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/explain/support_steps.hpp"

namespace norva::explain {
namespace {

// One cell's contribution; shared by both paths so their sums agree.
inline void add_cell(double weight, double value, double& s1, double& s2) {
  s1 += weight * value;
  s2 += weight * (value * value);
}

// Dense values in runs along the last axis, the leading weights' product
// fixed per run.
Result<double> dense_variance(const Tensor& values, std::span<const std::span<const double>> w) {
  const std::span<const std::uint32_t> ext = values.extents();
  const std::vector<double>& v = *values.dense();
  const std::size_t last = ext.size() - 1;
  const std::size_t n = ext[last];
  if (n == 0 || w[last].size() < n) return NrError::internal("variance cell escaped axis weights");
  std::vector<std::size_t> counter(last, 0);
  double s1 = 0.0;
  double s2 = 0.0;
  for (std::size_t start = 0; start < v.size(); start += n) {
    double lead = 1.0;
    for (std::size_t j = 0; j < last; ++j) {
      if (counter[j] >= w[j].size()) return NrError::internal("variance cell escaped axis weights");
      lead *= w[j][counter[j]];
    }
    const double* wl = w[last].data();
    for (std::size_t x = 0; x < n; ++x) add_cell(lead * wl[x], v[start + x], s1, s2);
    for (std::size_t j = last; j-- > 0;) {
      if (++counter[j] < ext[j]) break;
      counter[j] = 0;
    }
  }
  return s2 - s1 * s1;
}

}  // namespace

Result<double> table_variance(const FeatureSet& u, const Tensor& values, const WeightCache& weights) {
  const std::size_t rank = values.rank();
  if (values.is_dense() && rank > 0 && rank == u.order() && values.dense()->size() == values.len()) {
    NR_ASSIGN_OR_RETURN(const std::vector<std::span<const double>> w, support_weights(weights, u.ids()));
    return dense_variance(values, w);
  }

  // General path. The weight of a cell is formed axis by axis from 1.0, the
  // same product the fast path forms. A sparse tensor is summed over its
  // stored entries only: an absent cell adds weight · 0 = +0, which leaves
  // both sums unchanged, so the result equals a walk over every cell.
  auto weight_of = [&](std::span<const std::size_t> coords) -> Result<double> {
    double weight = 1.0;
    for (std::size_t j = 0; j < coords.size(); ++j) {
      if (j >= u.order()) return NrError::internal("variance axis escaped support");
      const std::uint32_t raw = u.ids()[j].value;
      if (raw >= weights.weights.size()) {
        return NrError::internal(fmt::format("weight cache missing raw feature {}", raw));
      }
      const std::vector<double>& wr = weights.weights[raw];
      if (coords[j] >= wr.size()) return NrError::internal("variance cell escaped axis weights");
      weight *= wr[coords[j]];
    }
    return weight;
  };
  const std::span<const std::uint32_t> ext = values.extents();
  std::vector<std::size_t> coords(rank, 0);
  double s1 = 0.0;
  double s2 = 0.0;
  if (const Tensor::Sparse* entries = values.sparse()) {
    for (const SparseEntry& e : *entries) {
      if (e.index >= values.len()) return NrError::internal("variance coord out of range");
      std::uint64_t rest = e.index;
      for (std::size_t j = rank; j-- > 0;) {
        coords[j] = static_cast<std::size_t>(rest % ext[j]);
        rest /= ext[j];
      }
      NR_ASSIGN_OR_RETURN(const double weight, weight_of(coords));
      add_cell(weight, e.value, s1, s2);
    }
    return s2 - s1 * s1;
  }
  const std::uint64_t cells = values.len();
  for (std::uint64_t done = 0; done < cells; ++done) {
    NR_ASSIGN_OR_RETURN(const double weight, weight_of(coords));
    const std::optional<double> v = values.at(coords);
    if (!v) return NrError::internal("variance coord out of range");
    add_cell(weight, *v, s1, s2);
    for (std::size_t j = rank; j-- > 0;) {
      if (++coords[j] < ext[j]) break;
      coords[j] = 0;
    }
  }
  return s2 - s1 * s1;
}

}  // namespace norva::explain
