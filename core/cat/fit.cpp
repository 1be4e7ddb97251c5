/*
 * Fits a categorical target-statistic encoder for one feature and produces both the encoder kept
 * with the model and the encoded training column. fit_cat_encoder checks shapes and hands count
 * targets to fit_count_encoder. Otherwise it computes row terms, pools rare levels, derives a base
 * and builds the full-data encoder with shrunken per-level encodings. It then picks the training
 * column: unshrunk level means for a small number of levels, or the ordered, k-fold or
 * leave-one-out scheme. Each encoder ends with assign_fisher_bins, which sorts levels by encoding
 * and bins them by rank.
 */
#include "core/cat/fit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/cat/leakage.hpp"
#include "core/cat/shrink.hpp"
#include "core/util/checked.hpp"
#include "core/util/float.hpp"
#include "core/util/num_text.hpp"

namespace norva::cat {

namespace {

// A pooled label maps to its member labels; any other label stands for itself alone.
std::vector<std::string> members_of(const MemberMap& members, std::string_view label) {
  const auto it = members.find(label);
  if (it != members.end()) return it->second;
  return {std::string(label)};
}

// Per-level sums of wy and w, rows in order.
struct LevelSums {
  std::vector<double> wy;
  std::vector<double> w;
};

// Only the rows present in both spans are summed; a level id at or past n_levels is reported as an
// internal error named by `escaped`.
Result<LevelSums> level_sums(std::span<const std::uint32_t> level_ids, std::size_t n_levels,
                             std::span<const CatRowTerm> terms, const char* escaped) {
  LevelSums s;
  NR_ASSIGN_OR_RETURN(s.wy, util::try_alloc<double>(n_levels, "categorical level sums"));
  NR_ASSIGN_OR_RETURN(s.w, util::try_alloc<double>(n_levels, "categorical level sums"));
  const std::size_t rows = std::min(level_ids.size(), terms.size());
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint32_t id = level_ids[i];
    if (id >= n_levels) return NrError::internal(escaped);
    s.wy[id] += terms[i].wy;
    s.w[id] += terms[i].w;
  }
  return s;
}

// Each row takes its level's value.
Result<std::vector<float>> scatter_levels(std::span<const std::uint32_t> level_ids, std::span<const float> values,
                                          const char* escaped) {
  // The output is sized by level_ids; an id past `values` fails instead of reading out of range.
  NR_ASSIGN_OR_RETURN(std::vector<float> out, util::try_alloc<float>(level_ids.size(), "categorical training column"));
  for (std::size_t i = 0; i < level_ids.size(); ++i) {
    if (level_ids[i] >= values.size()) return NrError::internal(escaped);
    out[i] = values[level_ids[i]];
  }
  return out;
}

}  // namespace

Status assign_fisher_bins(std::vector<CatLevel>& levels) {
  if (levels.empty()) return {};
  if (levels.size() >= 2) {
    // Sorting by the encoding's total-order key, with ties broken by label, gives the same level
    // order and bins for the same input.
    std::stable_sort(levels.begin(), levels.end(), [](const CatLevel& a, const CatLevel& b) {
      const std::uint32_t ka = util::total_order_key(a.encoding);
      const std::uint32_t kb = util::total_order_key(b.encoding);
      if (ka != kb) return ka < kb;
      return a.label < b.label;
    });
  }
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // Any non-finite encoding is refused, naming the first such level in sorted order.
    if (!std::isfinite(levels[i].encoding)) {
      return NrError::invalid_input(
          fmt::format("categorical level `{}` has non-finite encoding", std::string_view(levels[i].label)));
    }
    // -0.0 and 0.0 sort next to each other and compare equal: one bin.
    if (i == 0 || levels[i].encoding != levels[i - 1].encoding) ++distinct;
  }
  // At most 254 bins; with more distinct encodings, neighbours share bins.
  const std::size_t n_bins = std::min<std::size_t>(distinct, 254);
  std::size_t rank = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i > 0 && levels[i].encoding != levels[i - 1].encoding) {
      // The rank rises only when the encoding changes, so equal encodings share a bin.
      NR_ASSIGN_OR_RETURN(rank, util::checked_add<std::size_t>(rank, 1, "categorical rank overflow"));
    }
    NR_ASSIGN_OR_RETURN(const std::size_t scaled,
                        util::checked_mul<std::size_t>(rank, n_bins, "categorical bin rank*n_bins overflow"));
    // Bins run from 1 to n_bins. E.g. 3 distinct encodings give bins 1, 2 and 3; with 508
    // distinct, ranks 0 and 1 both give 1 and rank 2 gives 508 / 508 + 1 = 2.
    const std::size_t bin = scaled / distinct + 1;
    if (bin > 255) return NrError::internal("categorical Fisher bin exceeded u8");
    levels[i].bin = static_cast<std::uint8_t>(bin);
  }
  return {};
}

Result<CatEncoder> full_data_encoder(FeatureId raw, TsEncodingId id, std::span<const std::uint32_t> level_ids,
                                     std::span<const std::string_view> level_labels, float base,
                                     std::span<const CatRowTerm> terms, const TsConfig& config,
                                     const MemberMap& members) {
  const std::size_t n_levels = level_labels.size();
  NR_ASSIGN_OR_RETURN(LevelSums sums, level_sums(level_ids, n_levels, terms, "full-data encoder level id escaped"));
  CatEncoder enc;
  enc.raw = raw;
  enc.id = id;
  enc.base = base;
  enc.config = config;
  NR_TRY(util::try_reserve(enc.levels, n_levels, "categorical levels"));
  for (std::size_t l = 0; l < n_levels; ++l) {
    CatLevel level;
    level.label = std::string(level_labels[l]);
    // A level with no positive weight takes the base as its encoding.
    if (sums.w[l] > 0.0) {
      NR_ASSIGN_OR_RETURN(level.encoding, shrunken_encoding(sums.wy[l], sums.w[l], base, config.smooth));
    } else {
      level.encoding = base;
    }
    level.members = members_of(members, level_labels[l]);
    level.weight = static_cast<float>(sums.w[l]);
    level.bin = 0;
    enc.levels.push_back(std::move(level));
  }
  NR_TRY(assign_fisher_bins(enc.levels));
  return enc;
}

Result<CatFit> fit_count_encoder(std::span<const std::string_view> labels, const TsConfig& config,
                                 std::optional<std::span<const float>> weights,
                                 std::optional<std::span<const float>> exposure, FeatureId raw, TsEncodingId id) {
  // Weight and exposure must each have one entry per label.
  const std::size_t n = labels.size();
  if (weights && weights->size() != n) {
    return NrError::shape_mismatch(fmt::format("categorical fit: y={}, weight={}", n, weights->size()));
  }
  if (exposure && exposure->size() != n) {
    return NrError::shape_mismatch(fmt::format("categorical count fit: levels={}, exposure={}", n, exposure->size()));
  }
  std::vector<CatRowTerm> terms;
  NR_TRY(util::try_reserve(terms, n, "categorical row terms"));
  for (std::size_t i = 0; i < n; ++i) {
    const float w = weights ? (*weights)[i] : 1.0f;
    // A weight must be finite and at least 0, and an exposure finite and above 0; NaN fails both.
    if (!std::isfinite(w) || w < 0.0f) {
      return NrError::invalid_input(fmt::format("invalid categorical count row {}: weight={}", i, util::num(w)));
    }
    const float e = exposure ? (*exposure)[i] : 1.0f;
    if (!std::isfinite(e) || !(e > 0.0f)) {
      return NrError::invalid_input(
          fmt::format("categorical count exposure[{}] must be finite and > 0, got {}", i, util::num(e)));
    }
    // A count fit has no target, so each row term carries wy 0 and w = weight × exposure; these
    // terms drive rare-level pooling.
    terms.push_back({0.0, static_cast<double>(w) * static_cast<double>(e)});
  }
  NR_ASSIGN_OR_RETURN(detail::PooledLevels pooled, detail::pool_and_intern(labels, terms, config.min_data_per_group));
  const std::vector<std::uint32_t>& ids = pooled.levels.ids;
  const std::size_t n_levels = pooled.levels.labels.size();

  // Level shares use the row weights alone (not weight × exposure).
  NR_ASSIGN_OR_RETURN(std::vector<double> level_w, util::try_alloc<double>(n_levels, "count-channel level weights"));
  double total = 0.0;
  const std::size_t rows = std::min(n, ids.size());
  for (std::size_t i = 0; i < rows; ++i) {
    if (ids[i] >= n_levels) return NrError::internal("count-channel level id escaped");
    const double w = weights ? static_cast<double>((*weights)[i]) : 1.0;
    level_w[ids[i]] += w;
    total += w;
  }
  // All-zero weights are refused so that the shares below are defined.
  if (!(total > 0.0)) return NrError::invalid_input("categorical count channel requires positive total weight");

  CatFit fit;
  NR_ASSIGN_OR_RETURN(std::vector<float> level_enc, util::try_alloc<float>(n_levels, "count-channel encodings"));
  NR_TRY(util::try_reserve(fit.encoder.levels, n_levels, "categorical levels"));
  const double n_rows = static_cast<double>(n);
  for (std::size_t l = 0; l < n_levels; ++l) {
    const std::string_view label = pooled.levels.labels[l];
    // The encoding is log(1 + share × rows). E.g. 25 of 100 unit-weight rows give log(26), about
    // 3.26, and a level with one row gives log(2).
    const double value = std::log(1.0 + (level_w[l] / total) * n_rows);
    if (!util::fits_f32(value)) {
      return NrError::invalid_input(
          fmt::format("categorical count channel produced a non-finite value for `{}`", label));
    }
    level_enc[l] = static_cast<float>(value);
    CatLevel level;
    level.label = std::string(label);
    level.members = members_of(pooled.members, label);
    level.encoding = level_enc[l];
    level.weight = static_cast<float>(level_w[l]);
    level.bin = 0;
    fit.encoder.levels.push_back(std::move(level));
  }
  NR_TRY(assign_fisher_bins(fit.encoder.levels));
  NR_ASSIGN_OR_RETURN(fit.train, scatter_levels(ids, level_enc, "count-channel train encoding id escaped"));
  fit.encoder.raw = raw;
  fit.encoder.id = id;
  // Count encodings need no target base, so the base is 0.
  fit.encoder.base = 0.0f;
  fit.encoder.config = config;
  return fit;
}

Result<CatFit> fit_cat_encoder(std::span<const std::string_view> labels, std::span<const float> y,
                               const TsConfig& config, std::optional<std::span<const float>> weights,
                               std::optional<std::span<const float>> exposure, std::uint64_t seed, FeatureId raw,
                               TsEncodingId id) {
  // The config is validated before any shape check or fitting.
  NR_TRY(config.validate());
  const std::size_t n = y.size();
  if (labels.size() != n) {
    return NrError::shape_mismatch(fmt::format("categorical fit: levels={}, y={}", labels.size(), n));
  }
  if (weights && weights->size() != n) {
    return NrError::shape_mismatch(fmt::format("categorical fit: y={}, weight={}", n, weights->size()));
  }
  // Count targets branch off before row terms are built, so `y` is checked for length but its
  // values are not read on that path.
  if (config.target.tag == CatTarget::Tag::Count) {
    return fit_count_encoder(labels, config, weights, exposure, raw, id);
  }

  NR_ASSIGN_OR_RETURN(const std::vector<CatRowTerm> terms,
                      categorical_row_terms(y, weights, exposure, config.target));
  NR_ASSIGN_OR_RETURN(detail::PooledLevels pooled, detail::pool_and_intern(labels, terms, config.min_data_per_group));
  const InternedLevels& levels = pooled.levels;
  const std::size_t n_levels = levels.labels.size();
  NR_ASSIGN_OR_RETURN(const float base, categorical_base_from_terms(terms, config.target));

  // Few levels are encoded directly: no shrinkage and no leakage scheme.
  const bool direct = n_levels >= 3 && n_levels <= config.one_hot_max_size;
  Smooth strength = Smooth::fixed(0.0f);
  if (!direct) {
    NR_ASSIGN_OR_RETURN(strength, detail::resolve_smooth_levels(levels, terms, config.smooth, base));
  }
  // The encoder stores the resolved strength, or 0 on the direct path, in place of the configured
  // one.
  TsConfig used = config;
  used.smooth = strength;

  CatFit fit;
  NR_ASSIGN_OR_RETURN(fit.encoder,
                      full_data_encoder(raw, id, levels.ids, levels.labels, base, terms, used, pooled.members));

  // The direct training column uses each level's unshrunk mean, or the base for a level with no
  // positive weight.
  if (direct) {
    NR_ASSIGN_OR_RETURN(LevelSums sums,
                        level_sums(levels.ids, n_levels, terms, "direct-bypass encoder level id escaped"));
    NR_ASSIGN_OR_RETURN(std::vector<float> level_enc, util::try_alloc<float>(n_levels, "direct-bypass encodings"));
    for (std::size_t l = 0; l < n_levels; ++l) {
      if (sums.w[l] > 0.0) {
        NR_ASSIGN_OR_RETURN(level_enc[l], shrunken_encoding(sums.wy[l], sums.w[l], base, Smooth::fixed(0.0f)));
      } else {
        level_enc[l] = base;
      }
    }
    NR_ASSIGN_OR_RETURN(fit.train, scatter_levels(levels.ids, level_enc, "direct-bypass train encoding id escaped"));
    return fit;
  }

  // These schemes get config.smooth as configured. The ordered scheme uses the seed and n_perms
  // permutations, k-fold uses the seed and k folds, and leave-one-out uses no seed.
  switch (config.leakage.tag) {
    case LeakageScheme::Tag::Ordered: {
      NR_ASSIGN_OR_RETURN(fit.train, detail::ordered_training_encodings_ids(levels.ids, n_levels, terms, config.smooth,
                                                                            seed, config.leakage.n_perms));
      break;
    }
    case LeakageScheme::Tag::KFold: {
      NR_ASSIGN_OR_RETURN(fit.train, kfold_training_encodings(levels.ids, n_levels, terms, config.smooth, seed,
                                                              config.leakage.k));
      break;
    }
    case LeakageScheme::Tag::LeaveOneOut: {
      NR_ASSIGN_OR_RETURN(fit.train, detail::loo_training_encodings_ids(levels.ids, n_levels, terms, config.smooth));
      break;
    }
  }
  return fit;
}

}  // namespace norva::cat
