/*
 * Read-only queries over fitted categorical encoders, none of which changes an encoder.
 * border_grid sorts an encoder's levels by encoding and places a float border between each pair of
 * adjacent bins. encoding_map and the store's label queries map raw labels back to encodings or
 * list them per raw feature. find_encoder and channel_axes_for_raw locate a raw feature's
 * channels. post_pooling_level_count reruns the row-term and pooling steps on unit targets only to
 * count the levels that survive.
 */
#include "core/cat/queries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/cat/levels.hpp"
#include "core/util/checked.hpp"
#include "core/util/float.hpp"

namespace norva::cat {

Result<data::BorderGrid> CatEncoder::border_grid() const {
  // Sort a view of the levels; the encoder itself is left as stored.
  std::vector<const CatLevel*> sorted;
  NR_TRY(util::try_reserve(sorted, levels.size(), "categorical grid levels"));
  for (const CatLevel& l : levels) sorted.push_back(&l);
  // Order is the total-order key of the encoding, then label bytes. For example, encodings -0.1
  // and 0.2 put -0.1 first, and two levels both at 0.5 fall back to their labels.
  std::stable_sort(sorted.begin(), sorted.end(), [](const CatLevel* a, const CatLevel* b) {
    const std::uint32_t ka = util::total_order_key(a->encoding);
    const std::uint32_t kb = util::total_order_key(b->encoding);
    if (ka != kb) return ka < kb;
    return a->label < b->label;
  });

  data::BorderGrid grid;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const CatLevel& cur = *sorted[i];
    if (!std::isfinite(cur.encoding)) {
      return NrError::invalid_input(fmt::format("categorical encoder {}/{} has non-finite encoding for `{}`", raw, id,
                                                std::string_view(cur.label)));
    }
    if (cur.bin == 0) {
      return NrError::invalid_input(fmt::format("categorical encoder {}/{} assigned reserved bin 0 to `{}`", raw, id,
                                                std::string_view(cur.label)));
    }
    // The first level has no predecessor, so only its finiteness and its non-zero bin are checked.
    if (i == 0) continue;
    const CatLevel& prev = *sorted[i - 1];
    if (cur.bin < prev.bin) {
      return NrError::invalid_input("categorical encoder bins must be non-decreasing in encoding order");
    }
    // Levels that share a bin need no border between them.
    if (cur.bin == prev.bin) continue;
    const float a = prev.encoding;
    const float b = cur.encoding;
    if (!(a < b)) return NrError::invalid_input("categorical encoder split tied encodings across bins");
    // The border sits at or above the lower bin's last encoding and strictly
    // below the higher bin's first one.
    float border = static_cast<float>((static_cast<double>(a) + static_cast<double>(b)) / 2.0);
    // The midpoint is taken in double, then rounded to float, and can round up onto b when a and b
    // are adjacent floats. nextafter then moves it one step below b, so b always lands in the
    // higher bin.
    if (border >= b) border = std::nextafter(b, -std::numeric_limits<float>::infinity());
    if (!std::isfinite(border)) return NrError::invalid_input("categorical Fisher border is not finite");
    // Ascending bins with ascending encodings should already make borders rise; this refuses any
    // grid where rounding did not.
    if (!grid.borders.empty() && !(border > grid.borders.back())) {
      return NrError::invalid_input("categorical Fisher borders must be strictly ascending");
    }
    grid.borders.push_back(border);
  }
  if (grid.borders.size() > 65533) return NrError::internal("categorical n_bins exceeded u16");
  // Bin 0 is reserved for missing, and b borders split values into b + 1 bins. For example, 2
  // borders give 4 bins. At most 65533 borders keep that total within u16.
  grid.n_bins = static_cast<std::uint16_t>(grid.borders.size() + 2);
  grid.missing_bin = 0;
  return grid;
}

std::unordered_map<std::string_view, float> CatEncoder::encoding_map() const {
  std::unordered_map<std::string_view, float> map;
  map.reserve(levels.size());
  // A later insert of an equal key replaces the earlier value.
  for (const CatLevel& l : levels) {
    // Members are inserted too, so a raw label that was pooled (for example into the rare level)
    // looks up the encoding of the level that absorbed it.
    map.insert_or_assign(std::string_view(l.label), l.encoding);
    for (const std::string& m : l.members) map.insert_or_assign(std::string_view(m), l.encoding);
  }
  return map;
}

std::map<FeatureId, std::vector<std::string>> CatEncoderStore::known_labels() const {
  std::map<FeatureId, std::vector<std::string>> out;
  std::map<FeatureId, std::unordered_set<std::string_view>> listed;
  const std::string_view sentinel(kRareLabel);
  for (const CatEncoder& enc : encoders) {
    // All encoders of one raw feature share one list and one seen-set. Labels are therefore
    // deduplicated across channels and kept in first-seen order; the entry exists even when no
    // label is added.
    std::vector<std::string>& labels = out[enc.raw];
    std::unordered_set<std::string_view>& seen = listed[enc.raw];
    auto take = [&](const std::string& label) {
      if (label == sentinel) return;
      if (seen.insert(std::string_view(label)).second) labels.push_back(label);
    };
    for (const CatLevel& level : enc.levels) {
      // A level with members contributes those raw labels instead of its pooled label, and the
      // rare sentinel itself is never listed.
      if (level.members.empty()) {
        take(level.label);
      } else {
        for (const std::string& m : level.members) take(m);
      }
    }
  }
  return out;
}

std::map<FeatureId, std::vector<std::string>> CatEncoderStore::rare_members() const {
  std::map<FeatureId, std::vector<std::string>> out;
  const std::string_view sentinel(kRareLabel);
  for (const CatEncoder& enc : encoders) {
    // Only the first rare level with members is kept per raw feature. If an earlier encoder of
    // that feature had none, a later one is still searched.
    if (out.count(enc.raw) != 0) continue;
    for (const CatLevel& level : enc.levels) {
      if (level.label == sentinel && !level.members.empty()) {
        out.emplace(enc.raw, level.members);
        break;
      }
    }
  }
  return out;
}

Result<const CatEncoder*> find_encoder(std::span<const CatEncoder> encoders, FeatureId raw, TsEncodingId id) {
  for (const CatEncoder& e : encoders) {
    if (e.raw == raw && e.id == id) return &e;
  }
  return NrError::internal(fmt::format("categorical encoder {} for raw feature {} not found", id, raw));
}

std::vector<ChannelAxis> channel_axes_for_raw(std::span<const AxisProvenance> provenance, FeatureId raw) {
  std::vector<ChannelAxis> out;
  for (std::size_t a = 0; a < provenance.size(); ++a) {
    const AxisProvenance& p = provenance[a];
    if (p.raw == raw && p.kind.tag == AxisKind::Tag::CategoricalTS) out.push_back({a, p.kind.encoding});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ChannelAxis& x, const ChannelAxis& y) { return x.encoding < y.encoding; });
  return out;
}

Result<std::size_t> post_pooling_level_count(std::span<const std::string_view> labels,
                                             std::optional<std::span<const float>> weights,
                                             std::optional<std::span<const float>> exposure, CatTarget target,
                                             float min_data_per_group) {
  if (weights && weights->size() != labels.size()) {
    return NrError::shape_mismatch(
        fmt::format("post_pooling_level_count: levels={}, weight={}", labels.size(), weights->size()));
  }
  // Pooling reads only the term weights, so every target value is 1.
  NR_ASSIGN_OR_RETURN(const std::vector<float> ones, util::try_alloc<float>(labels.size(), "pooling targets", 1.0f));
  // Pooling reads only the weights, which come from the row terms built from weights and exposure.
  NR_ASSIGN_OR_RETURN(const std::vector<CatRowTerm> terms, categorical_row_terms(ones, weights, exposure, target));
  NR_ASSIGN_OR_RETURN(const detail::PooledLevels pooled, detail::pool_and_intern(labels, terms, min_data_per_group));
  // The count is the number of distinct pooled labels, rare level included when any row was
  // pooled.
  return pooled.levels.labels.size();
}

}  // namespace norva::cat
