/*
 * Re-projects each order-2 table of a bank against its two order-1 tables under a joint weight.
 * Each pair's weighted least-squares fit of a constant plus row and column effects is moved out of
 * the pair into the main tables and the intercept f0. Afterwards each main table is centred under
 * its marginal and the mean is added to f0. The input bank is copied, not changed, and the result
 * is marked with the joint measure. Tables of other orders and the factored effects pass through
 * unchanged.
 */
#include "core/joint/rejoint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "core/explain/tensor.hpp"

namespace norva::joint {
namespace {

using explain::EffectTable;
using explain::FeatureSet;
using explain::TableBank;
using explain::Tensor;

// A main (order-1) table: its position in the bank and its marginal weights.
struct Marginal {
  // Index of the order-1 table in the bank; w is its normalised support.
  std::size_t table = 0;
  std::vector<double> w;
};
using MarginalMap = std::map<std::uint32_t, Marginal>;

// A NaN fails the finiteness test and so is refused.
bool finite_nonnegative(double v) { return std::isfinite(v) && v >= 0.0; }

Status check_options(const JointOptions& o) {
  if (!finite_nonnegative(o.ridge)) return NrError::invalid_config("JointOptions ridge must be finite and >= 0");
  if (!finite_nonnegative(o.floor)) return NrError::invalid_config("JointOptions floor must be finite and >= 0");
  return {};
}

Status refuse_bands(const TableBank& bank) {
  // Any banded axis in any table refuses the whole bank.
  for (const EffectTable& t : bank.tables) {
    for (const explain::AxisId& axis : t.axes) {
      if (axis.band_of) {
        return NrError::invalid_input(
            "the joint-measure ledger does not yet support banded tables; export under a product measure, or fit "
            "with band_tolerance=None");
      }
    }
  }
  return {};
}

// Each main table's support normalised to sum 1 (uniform when its total is
// zero or not finite).
Result<MarginalMap> marginals(const TableBank& bank) {
  MarginalMap out;
  for (std::size_t k = 0; k < bank.tables.size(); ++k) {
    const EffectTable& t = bank.tables[k];
    // If two order-1 tables share a feature, insert_or_assign keeps the later one.
    if (t.u.order() != 1) continue;
    const FeatureId r = t.u.ids()[0];
    if (t.support.rank() == 0) return NrError::internal("order-1 table has empty shape");
    const std::size_t m = t.support.extents()[0];
    std::vector<double> mass(m, 0.0);
    double total = 0.0;
    for (std::size_t a = 0; a < m; ++a) {
      const std::array<std::size_t, 1> c{a};
      const std::optional<double> s = t.support.at(c);
      if (!s) return NrError::internal(fmt::format("missing support at cell {} for feature {}", a, r));
      mass[a] = *s;
      total += *s;
    }
    const bool usable = std::isfinite(total) && total != 0.0;
    // Example: support {2, 6} gives {0.25, 0.75}; a zero total over 4 cells gives 0.25 each.
    for (std::size_t a = 0; a < m; ++a) mass[a] = usable ? mass[a] / total : 1.0 / static_cast<double>(m);
    out.insert_or_assign(r.value, Marginal{k, std::move(mass)});
  }
  return out;
}

// One pair's system, its solution and the write-back into the result.
class PairProjection {
 public:
  // The projection holds references to the pair table, to both marginals' weights and to the
  // options, so all of them must outlive run.
  PairProjection(EffectTable& pair, const Marginal& mi, const Marginal& mj, const JointOptions& o)
      : pair_(pair), wi_(mi.w), wj_(mj.w), o_(o) {}

  Status run(std::vector<EffectTable>& tables, std::size_t main_i, std::size_t main_j, double& f0) {
    NR_TRY(check_shape());
    NR_TRY(joint_weights());
    // Only cells with positive marginal weight get an unknown. The row or column effect of any
    // other cell stays 0 in write_back.
    I_ = positive_mass_cells(wi_, 0, mi_);
    J_ = positive_mass_cells(wj_, 0, mj_);
    std::vector<std::vector<double>> a;
    std::vector<double> rhs;
    NR_TRY(assemble(a, rhs));
    NR_ASSIGN_OR_RETURN(const std::vector<double> x, solve_gaussian_elimination(std::move(a), rhs, pair_.u));
    return write_back(x, tables, main_i, main_j, f0);
  }

 private:
  Status check_shape() {
    const auto ext = pair_.values.extents();
    if (ext.size() < 1) return NrError::internal("pair table axis 0 extent");
    if (ext.size() < 2) return NrError::internal("pair table axis 1 extent");
    mi_ = ext[0];
    mj_ = ext[1];
    // The pair's extents must equal the marginal lengths, or the flat weight index a·mj + b would
    // not line up.
    if (mi_ != wi_.size() || mj_ != wj_.size()) {
      return NrError::shape_mismatch(fmt::format("table {} shape ({}, {}) does not match marginal extents ({}, {})",
                                                 pair_.u, mi_, mj_, wi_.size(), wj_.size()));
    }
    return {};
  }

  Status joint_weights() {
    double total = 0.0;
    for (std::size_t a = 0; a < mi_; ++a) {
      for (std::size_t b = 0; b < mj_; ++b) {
        const std::array<std::size_t, 2> c{a, b};
        // The support must be rank 2; any missing cell fails before weights are formed, so the
        // lookup below can dereference without a check.
        const std::optional<double> s = pair_.support.rank() == 2 ? pair_.support.at(c) : std::nullopt;
        if (!s) return NrError::internal("pair table support coord out of range");
        total += *s;
      }
    }
    std::size_t cells = 0;
    if (__builtin_mul_overflow(mi_, mj_, &cells)) return NrError::internal("cell count overflow");
    const bool usable = std::isfinite(total) && total != 0.0;
    w_.assign(cells, 0.0);
    double sum = 0.0;
    for (std::size_t a = 0; a < mi_; ++a) {
      for (std::size_t b = 0; b < mj_; ++b) {
        const std::array<std::size_t, 2> c{a, b};
        const double product = wi_[a] * wj_[b];
        // The weight is floor·wi·wj plus the support share, falling back to wi·wj alone when the
        // support total is unusable; all weights are then renormalised to sum 1. Example: a 2×2
        // support of all 1s with uniform marginals gives each cell 1e-6·0.25 + 0.25, and 0.25
        // after renormalising.
        const double w = usable ? o_.floor * product + *pair_.support.at(c) / total : product;
        w_[a * mj_ + b] = w;
        sum += w;
      }
    }
    if (w_.empty() || !std::isfinite(sum) || sum == 0.0) {
      return NrError::internal(fmt::format("joint weights sum to zero for table {}", pair_.u));
    }
    for (double& w : w_) w /= sum;
    return {};
  }

  Result<double> y(std::size_t a, std::size_t b) const {
    const std::array<std::size_t, 2> c{a, b};
    const std::optional<double> v = pair_.values.at(c);
    if (!v) return NrError::internal("A coord");
    return *v;
  }

  // Builds the symmetric bordered system for the unknowns g (over I_), h (over J_), the constant
  // d, and two multipliers. The multipliers force the marginal-weighted sums of g and of h to
  // zero, and ridge·wi and ridge·wj are added on the g and h diagonals. The multiplier rows have
  // zero diagonals, which is why the solver pivots.
  Status assemble(std::vector<std::vector<double>>& a, std::vector<double>& rhs) const {
    const std::size_t p = I_.size(), q = J_.size(), n = p + q + 3;
    const std::size_t d = p + q;
    a.assign(n, std::vector<double>(n, 0.0));
    rhs.assign(n, 0.0);
    double m_total = 0.0, z = 0.0;
    for (std::size_t r = 0; r < p; ++r) {
      const std::size_t ca = I_[r];
      double row_mass = 0.0;
      for (std::size_t s = 0; s < q; ++s) {
        const std::size_t cb = J_[s];
        NR_ASSIGN_OR_RETURN(const double w, get_s(w_, mj_, ca, cb));
        NR_ASSIGN_OR_RETURN(const double v, y(ca, cb));
        a[r][p + s] = w;
        row_mass += w;
        rhs[r] += w * v;
      }
      a[r][r] = o_.ridge * wi_[ca] + row_mass;
      // Each entry is mirrored across the diagonal so the system stays symmetric.
      a[r][d] = a[d][r] = row_mass;
      a[r][d + 1] = a[d + 1][r] = wi_[ca];
      m_total += row_mass;
      z += rhs[r];
    }
    for (std::size_t s = 0; s < q; ++s) {
      const std::size_t cb = J_[s];
      double col_mass = 0.0;
      for (std::size_t r = 0; r < p; ++r) {
        const std::size_t ca = I_[r];
        NR_ASSIGN_OR_RETURN(const double w, get_s(w_, mj_, ca, cb));
        NR_ASSIGN_OR_RETURN(const double v, y(ca, cb));
        a[p + s][r] = w;
        col_mass += w;
        rhs[p + s] += w * v;
      }
      a[p + s][p + s] = o_.ridge * wj_[cb] + col_mass;
      a[p + s][d] = a[d][p + s] = col_mass;
      a[p + s][d + 2] = a[d + 2][p + s] = wj_[cb];
    }
    a[d][d] = m_total;
    // rhs[d+1] and rhs[d+2] stay 0, which makes the two constraint rows require Σ wi·g = 0 and Σ
    // wj·h = 0.
    rhs[d] = z;
    return {};
  }

  Status write_back(const std::vector<double>& x, std::vector<EffectTable>& tables, std::size_t main_i,
                    std::size_t main_j, double& f0) {
    const std::size_t p = I_.size(), q = J_.size();
    // The two multipliers at p+q+1 and p+q+2 are solved for but not used.
    if (x.size() < p + q + 1) return NrError::internal("solution index");
    const double d = x[p + q];
    std::vector<double> g(mi_, 0.0), h(mj_, 0.0);
    for (std::size_t r = 0; r < p; ++r) g[I_[r]] = x[r];
    for (std::size_t s = 0; s < q; ++s) h[J_[s]] = x[p + s];

    std::vector<double> values(mi_ * mj_, 0.0);
    double variance = 0.0;
    for (std::size_t a = 0; a < mi_; ++a) {
      for (std::size_t b = 0; b < mj_; ++b) {
        NR_ASSIGN_OR_RETURN(const double v, y(a, b));
        // The residual is stored for every cell, including those outside I_ × J_, where g or h is
        // 0.
        const double nv = v - d - g[a] - h[b];
        values[a * mj_ + b] = nv;
        variance += w_[a * mj_ + b] * (nv * nv);
      }
    }
    const std::array<std::size_t, 2> shape{mi_, mj_};
    NR_ASSIGN_OR_RETURN(pair_.values, Tensor::from_vec(shape, std::move(values)));
    // The stored band no longer fits the new values, so it is cleared.
    pair_.se_band.reset();
    pair_.variance = variance;

    if (main_i >= tables.size()) return NrError::internal("main table i");
    if (main_j >= tables.size()) return NrError::internal("main table j");
    for (std::size_t a = 0; a < mi_; ++a) {
      const std::array<std::size_t, 1> c{a};
      // The row and column effects leave the pair and are added into the main tables.
      NR_TRY(tables[main_i].values.add(c, g[a]));
    }
    for (std::size_t b = 0; b < mj_; ++b) {
      const std::array<std::size_t, 1> c{b};
      NR_TRY(tables[main_j].values.add(c, h[b]));
    }
    f0 += d;
    return {};
  }

  EffectTable& pair_;
  const std::vector<double>& wi_;
  const std::vector<double>& wj_;
  const JointOptions& o_;
  std::size_t mi_ = 0, mj_ = 0;
  std::vector<double> w_;
  std::vector<std::size_t> I_, J_;
};

// Centres one main table under its marginal and returns its mean.
Result<double> centre_main(EffectTable& t, const std::vector<double>& w) {
  // Only the first w.size() entries are read and centred. Example: w {0.25, 0.75} with values {4,
  // 0} gives mu = 1, new values {3, −1} and variance 0.25·9 + 0.75·1 = 3.
  if (t.values.rank() != 1 || t.values.extents()[0] < w.size()) return NrError::internal("main table val");
  double mu = 0.0;
  std::vector<double> v(w.size(), 0.0);
  for (std::size_t a = 0; a < w.size(); ++a) {
    const std::array<std::size_t, 1> c{a};
    const std::optional<double> x = t.values.at(c);
    if (!x) return NrError::internal("main table val");
    v[a] = *x;
    mu += w[a] * *x;
  }
  double variance = 0.0;
  for (std::size_t a = 0; a < w.size(); ++a) {
    const std::array<std::size_t, 1> c{a};
    const double nv = v[a] - mu;
    NR_TRY(t.values.set(c, nv));
    variance += w[a] * (nv * nv);
  }
  t.variance = variance;
  t.se_band.reset();
  return mu;
}

}  // namespace

// Row-major index a·k + b; overflow and out-of-range indices both give an error rather than a
// read.
Result<double> get_s(std::span<const double> values, std::size_t k, std::size_t a, std::size_t b) {
  std::size_t idx = 0;
  if (__builtin_mul_overflow(a, k, &idx) || __builtin_add_overflow(idx, b, &idx)) {
    return NrError::internal("cell coordinate index overflow");
  }
  if (idx >= values.size()) return NrError::internal("cell coordinate index out of bounds");
  return values[idx];
}

// Indices are limited to the range [start, end) and to the length of mass; a NaN mass fails the
// test and is skipped.
std::vector<std::size_t> positive_mass_cells(std::span<const double> mass, std::size_t start, std::size_t end) {
  std::vector<std::size_t> out;
  for (std::size_t i = start; i < end && i < mass.size(); ++i) {
    if (mass[i] > 0.0) out.push_back(i);
  }
  return out;
}

// Elimination with partial pivoting. The matrix is taken by value, but rhs is permuted and reduced
// in place, so the caller's vector is changed.
Result<std::vector<double>> solve_gaussian_elimination(std::vector<std::vector<double>> a, std::vector<double>& rhs,
                                                       const explain::FeatureSet& u) {
  const std::size_t n = a.size();
  if (n != rhs.size()) return NrError::shape_mismatch("matrix and rhs dimension mismatch");
  for (const auto& row : a) {
    if (row.size() < n) return NrError::internal("matrix access");
  }
  auto singular = [&] { return NrError::internal(fmt::format("joint projection singular for table {}", u)); };
  double scale = 0.0;
  for (const auto& row : a) {
    for (const double v : row) {
      if (!std::isnan(v)) scale = std::max(scale, std::fabs(v));
    }
  }
  if (scale == 0.0) return singular();
  // The tolerance is relative to the largest non-NaN entry magnitude, so scaling the whole system
  // leaves the singularity test unchanged.
  const double tol = scale * 1e-14;

  for (std::size_t k = 0; k < n; ++k) {
    std::size_t pivot = k;
    double best = std::fabs(a[k][k]);
    for (std::size_t r = k + 1; r < n; ++r) {
      const double m = std::fabs(a[r][k]);
      if (m > best) {
        best = m;
        pivot = r;
      }
    }
    // A pivot that is NaN, infinite or below tolerance makes the system singular.
    if (!(best >= tol) || !std::isfinite(best)) return singular();
    std::swap(a[k], a[pivot]);
    std::swap(rhs[k], rhs[pivot]);
    for (std::size_t r = k + 1; r < n; ++r) {
      const double factor = a[r][k] / a[k][k];
      a[r][k] = 0.0;
      for (std::size_t j = k + 1; j < n; ++j) a[r][j] -= a[k][j] * factor;
      rhs[r] -= factor * rhs[k];
    }
  }
  std::vector<double> x(n, 0.0);
  // The loop counts down over unsigned indices and stops after i = 0.
  for (std::size_t i = n; i-- > 0;) {
    double s = 0.0;
    for (std::size_t j = i + 1; j < n; ++j) s += a[i][j] * x[j];
    x[i] = (rhs[i] - s) / a[i][i];
    // A non-finite component is also reported as singular.
    if (!std::isfinite(x[i])) return singular();
  }
  return x;
}

Result<TableBank> rejoint(const TableBank& bank, JointOptions options) {
  NR_TRY(check_options(options));
  NR_TRY(refuse_bands(bank));
  NR_ASSIGN_OR_RETURN(const MarginalMap mains, marginals(bank));
  // Every pair is checked for its main tables before any projection, so a bad bank fails before
  // work starts.
  for (const EffectTable& t : bank.tables) {
    if (t.u.order() != 2) continue;
    for (const FeatureId f : t.u.ids()) {
      if (!mains.contains(f.value)) {
        return NrError::invalid_input(
            fmt::format("order-2 table {} contains feature {} with no order-1 table in bank", t.u, f));
      }
    }
  }

  std::vector<EffectTable> tables = bank.tables;
  double f0 = bank.f0;
  // Pairs are taken in bank order. A projection reads only its pair's values and the fixed
  // marginals, so the order changes only rounding in the sums added to the mains.
  for (std::size_t k = 0; k < tables.size(); ++k) {
    if (tables[k].u.order() != 2) continue;
    const Marginal& mi = mains.at(tables[k].u.ids()[0].value);
    const Marginal& mj = mains.at(tables[k].u.ids()[1].value);
    // The references to tables[k] stay valid because the vector is never resized during the loop.
    PairProjection pair(tables[k], mi, mj, options);
    NR_TRY(pair.run(tables, mi.table, mj.table, f0));
  }
  // Centring runs after all pairs, so each main's mean includes every g or h added to it. The map
  // visits features in ascending id order.
  for (const auto& [raw, main] : mains) {
    if (main.table >= tables.size()) return NrError::internal("main table");
    NR_ASSIGN_OR_RETURN(const double mu, centre_main(tables[main.table], main.w));
    f0 += mu;
  }

  TableBank out;
  out.f0 = f0;
  out.tables = std::move(tables);
  out.merged_grids = bank.merged_grids;
  out.w = explain::RefMeasure::joint();
  out.factored = bank.factored;
  return out;
}

}  // namespace norva::joint
