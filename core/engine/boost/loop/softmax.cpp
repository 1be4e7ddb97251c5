/*
 * Carries the multiclass softmax arithmetic of the boosting loop. Labels are validated into class
 * ids, log class priors seed the raw scores, and each round the K raw columns become row-major
 * probabilities. From these each class draws its gradient and hessian, and the multinomial
 * deviance of a row list is scored for early stopping. Softmax and deviance both shift each row by
 * its largest score and clamp exponents to ±30. Work is split into row chunks that write disjoint
 * outputs, and any cross-row sum runs in list order.
 */
#include "core/engine/boost/loop/softmax.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <string_view>

#include "core/loss/link.hpp"
#include "core/util/checked.hpp"
#include "core/util/float.hpp"
#include "core/util/num_text.hpp"
#include "core/util/parallel.hpp"

namespace norva::engine::boost {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The row's shift: its largest score ignoring NaN, 0 when that is not finite.
template <class ScoreAt>
inline float row_shift(std::size_t n_classes, ScoreAt score_at) {
  // std::fmax skips NaN: scores {1, NaN, 3} give m = 3. All-NaN or -inf rows, or a +inf score,
  // give 0.
  float m = kNegInf;
  for (std::size_t k = 0; k < n_classes; ++k) m = std::fmax(m, score_at(k));
  return std::isfinite(m) ? m : 0.0f;
}

// After the shift the largest score contributes exp(0) = 1. A class more than 30 below it still
// contributes exp(-30), and a NaN score stays NaN.
inline float shifted_exp(float score, float m) { return std::exp(loss::clamp_keep_nan(score - m, -30.0f, 30.0f)); }

}  // namespace

Status distinct_class_labels(std::span<const std::string> labels) {
  // Keys are views into labels, which outlive the map. Example: {"a", "b", "a"} fails at index 2,
  // which repeats index 0.
  std::map<std::string_view, std::size_t> first;
  for (std::size_t k = 0; k < labels.size(); ++k) {
    const auto [at, fresh] = first.emplace(labels[k], k);
    if (!fresh) {
      return NrError::invalid_input(fmt::format(
          "class_labels[{}] repeats class_labels[{}] (\"{}\"); class labels must be distinct", k, at->second,
          labels[k]));
    }
  }
  return {};
}

Result<std::vector<std::uint32_t>> multiclass_labels(std::span<const float> y, std::size_t n_classes) {
  NR_ASSIGN_OR_RETURN(std::vector<std::uint32_t> ids, util::try_alloc<std::uint32_t>(y.size(), "multiclass labels"));
  for (std::size_t i = 0; i < y.size(); ++i) {
    const float v = y[i];
    // The trunc test rejects fractions such as 1.5, and the finiteness test rejects NaN and
    // infinities.
    if (!std::isfinite(v) || v < 0.0f || std::trunc(v) != v) {
      return NrError::invalid_input(
          fmt::format("multiclass label[{}] must be a non-negative integer, got {}", i, util::num(v)));
    }
    const std::uint32_t id = util::saturating_cast<std::uint32_t>(static_cast<double>(v));
    // Ids are zero-based: with 3 classes a label of 3.0 is rejected.
    if (id >= n_classes) {
      return NrError::invalid_input(fmt::format("multiclass label[{}] = {} >= n_classes {}", i, id, n_classes));
    }
    ids[i] = id;
  }
  return ids;
}

Result<std::vector<double>> multiclass_init(std::span<const std::uint32_t> class_ids, std::span<const float> weights,
                                            std::size_t n_classes) {
  NR_ASSIGN_OR_RETURN(std::vector<double> mass, util::try_alloc<double>(n_classes, "multiclass init"));
  double total = 0.0;
  for (std::size_t i = 0; i < class_ids.size(); ++i) {
    // Weights must cover every labelled row; extra weights are ignored.
    if (i >= weights.size()) return NrError::internal("multiclass init weight row escaped");
    const double w = static_cast<double>(weights[i]);
    total += w;
    if (class_ids[i] >= n_classes) return NrError::internal("multiclass init label escaped");
    mass[class_ids[i]] += w;
  }
  // The negated test also rejects a NaN total.
  if (!(total > 0.0)) return NrError::invalid_input("multiclass init: non-positive total weight");
  // Log class priors; the floor keeps an absent class finite and replaces NaN.
  for (double& m : mass) m = std::log(std::fmax(m / total, 1e-12));
  return mass;
}

Status multiclass_softmax(std::span<const std::vector<float>> raw, std::size_t n_classes, std::size_t n_rows,
                          std::vector<float>& probs) {
  if (raw.size() != n_classes) {
    return NrError::shape_mismatch(
        fmt::format("multiclass softmax has {} raw columns, expected {}", raw.size(), n_classes));
  }
  for (std::size_t k = 0; k < raw.size(); ++k) {
    if (raw[k].size() != n_rows) {
      return NrError::shape_mismatch(
          fmt::format("multiclass softmax raw class {} has {} rows, expected {}", k, raw[k].size(), n_rows));
    }
  }
  NR_ASSIGN_OR_RETURN(const std::size_t total,
                      util::checked_mul(n_rows, n_classes, "multiclass softmax size overflows usize"));
  NR_TRY(util::try_resize(probs, total, "multiclass probability"));
  // With no classes, probs is left empty after the resize.
  if (n_classes == 0) return {};
  const float uniform = 1.0f / static_cast<float>(n_classes);
  float* out = probs.data();
  // Rows are independent, so the chunk layout cannot change a probability.
  return util::map_row_chunks(n_rows, util::kParallelRows, [&](std::size_t begin, std::size_t end) -> Status {
    for (std::size_t i = begin; i < end; ++i) {
      // Row i's K probabilities sit at i*K .. i*K+K-1. Example: scores {0, ln 3} shift to {-ln 3,
      // 0}, exponentiate to {1/3, 1}, and normalize to {0.25, 0.75}.
      float* p = out + i * n_classes;
      for (std::size_t k = 0; k < n_classes; ++k) p[k] = raw[k][i];
      const float m = row_shift(n_classes, [p](std::size_t k) { return p[k]; });
      float s = 0.0f;
      for (std::size_t k = 0; k < n_classes; ++k) {
        p[k] = shifted_exp(p[k], m);
        s += p[k];
      }
      // A NaN score makes s NaN, and the whole row falls back to 1/K.
      if (std::isfinite(s) && s > 0.0f) {
        for (std::size_t k = 0; k < n_classes; ++k) p[k] = p[k] / s;
      } else {
        for (std::size_t k = 0; k < n_classes; ++k) p[k] = uniform;
      }
    }
    return {};
  });
}

Status fill_grad_hess_from_probs(std::span<const float> probs, std::span<const std::uint32_t> class_ids,
                                 std::span<const float> weights, std::size_t k, std::size_t n_classes,
                                 loss::GradHess& out) {
  const std::size_t n = weights.size();
  if (n != class_ids.size()) {
    return NrError::shape_mismatch(
        fmt::format("multiclass gradient weight len {} != label len {}", n, class_ids.size()));
  }
  if (k >= n_classes) {
    return NrError::internal(fmt::format("multiclass gradient class {} >= n_classes {}", k, n_classes));
  }
  NR_ASSIGN_OR_RETURN(const std::size_t total,
                      util::checked_mul(n, n_classes, "multiclass gradient size overflows usize"));
  if (probs.size() != total) {
    return NrError::shape_mismatch(
        fmt::format("multiclass gradient probability len {} != n*K {}", probs.size(), total));
  }
  NR_TRY(util::try_resize(out.g, n, "multiclass gradient"));
  NR_TRY(util::try_resize(out.h, n, "multiclass hessian"));
  float* g = out.g.data();
  float* h = out.h.data();
  return util::map_row_chunks(n, util::kParallelRows, [&](std::size_t begin, std::size_t end) -> Status {
    for (std::size_t i = begin; i < end; ++i) {
      // Example: p 0.25 for the true class with weight 2 gives g = -1.5 and h = 2 × 0.25 × 0.75 =
      // 0.375.
      const float p = probs[i * n_classes + k];
      const float y = class_ids[i] == k ? 1.0f : 0.0f;
      const float w = weights[i];
      g[i] = (p - y) * w;
      // fmax drops a NaN product in favour of the floor.
      h[i] = std::fmax((1.0f - p) * (w * p), 1e-16f);
    }
    return {};
  });
}

Result<double> multiclass_deviance_for_rows_with_scratch(std::span<const std::vector<float>> raw,
                                                         std::span<const std::uint32_t> class_ids,
                                                         std::span<const float> weights,
                                                         std::span<const std::uint32_t> rows,
                                                         std::vector<double>& scratch) {
  const std::size_t n_classes = raw.size();
  if (n_classes == 0) return NrError::invalid_input("multiclass deviance requires at least one raw class");
  const std::size_t n = weights.size();
  if (n != class_ids.size()) {
    return NrError::shape_mismatch(
        fmt::format("multiclass deviance weight len {} != label len {}", n, class_ids.size()));
  }
  for (std::size_t k = 0; k < n_classes; ++k) {
    if (raw[k].size() != n) {
      return NrError::shape_mismatch(
          fmt::format("multiclass deviance raw class {} has {} rows, expected {}", k, raw[k].size(), n));
    }
  }
  // Each listed row writes its own slot, so the parallel pass cannot race or depend on the
  // chunking.
  NR_TRY(util::try_resize(scratch, rows.size(), "multiclass deviance scratch"));
  double* terms = scratch.data();
  // Every column, the labels and the weights hold n rows, so a listed row
  // below n can be read everywhere.
  NR_TRY(util::map_row_chunks(rows.size(), util::kParallelRows, [&](std::size_t begin, std::size_t end) -> Status {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t r = rows[i];
      if (r >= n) return NrError::internal("multiclass deviance raw row escaped");
      const float m = row_shift(n_classes, [&](std::size_t k) { return raw[k][r]; });
      double s = 0.0;
      for (std::size_t k = 0; k < n_classes; ++k) s += static_cast<double>(shifted_exp(raw[k][r], m));
      const std::uint32_t y = class_ids[r];
      if (y >= n_classes) return NrError::internal("multiclass deviance label class escaped");
      // A NaN score in any class makes s NaN. Flooring s would then divide a
      // finite true-class term by 1e-30 and give a large negative term, which
      // would make such a row look better than a perfect fit; the row instead
      // takes the floored probability, as a NaN true-class score does.
      double p = 1e-30;
      if (!std::isnan(s)) p = std::fmax(static_cast<double>(shifted_exp(raw[y][r], m)) / std::fmax(s, 1e-30), 1e-30);
      // Example: a true-class probability of 0.5 at weight 1 gives a term of ln 2, about 0.693.
      // The 1e-30 floor caps a term at about 69.1 times its weight.
      terms[i] = -std::log(p) * static_cast<double>(weights[r]);
    }
    return {};
  }));
  // Both sums run in list order on this thread.
  double total = 0.0;
  double weight_total = 0.0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    total += terms[i];
    weight_total += static_cast<double>(weights[rows[i]]);
  }
  // An empty row list, or one whose weights sum to zero or NaN, is rejected here.
  if (!(weight_total > 0.0)) {
    return NrError::invalid_input("multiclass deviance: non-positive total weight over eval rows");
  }
  return total / weight_total;
}

Result<double> multiclass_deviance_for_rows(std::span<const std::vector<float>> raw,
                                            std::span<const std::uint32_t> class_ids, std::span<const float> weights,
                                            std::span<const std::uint32_t> rows) {
  // A fresh scratch buffer per call; loops that score every round can pass their own buffer to the
  // _with_scratch variant.
  std::vector<double> scratch;
  return multiclass_deviance_for_rows_with_scratch(raw, class_ids, weights, rows, scratch);
}

}  // namespace norva::engine::boost
