#pragma once
// Records of the categorical target-statistic encoders: channel settings,
// fitted levels, fitted encoders and the store a model carries. Variant order
// is the persisted variant index.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/data/grid.hpp"
#include "core/data/ids.hpp"
#include "core/error/error.hpp"

namespace norva::cat {

/// Sentinel label of the level that pools a channel's rare labels.
inline constexpr const char* kRareLabel = "__norva_rare__";

struct LeakageScheme {
  enum class Tag : std::uint8_t { Ordered = 0, KFold = 1, LeaveOneOut = 2 };
  Tag tag = Tag::Ordered;
  std::uint32_t n_perms = 1;  // Ordered
  std::uint32_t k = 5;        // KFold

  static LeakageScheme ordered(std::uint32_t n_perms) { return {Tag::Ordered, n_perms, 0}; }
  static LeakageScheme kfold(std::uint32_t k) { return {Tag::KFold, 0, k}; }
  static LeakageScheme leave_one_out() { return {Tag::LeaveOneOut, 0, 0}; }
  friend bool operator==(const LeakageScheme& a, const LeakageScheme& b) {
    if (a.tag != b.tag) return false;
    if (a.tag == Tag::Ordered) return a.n_perms == b.n_perms;
    if (a.tag == Tag::KFold) return a.k == b.k;
    return true;
  }
};

struct Smooth {
  enum class Tag : std::uint8_t { Fixed = 0, Auto = 1 };
  Tag tag = Tag::Auto;
  float m = 0.0f;  // Fixed

  static Smooth fixed(float m) { return {Tag::Fixed, m}; }
  static Smooth automatic() { return {Tag::Auto, 0.0f}; }
  friend bool operator==(const Smooth& a, const Smooth& b) {
    return a.tag == b.tag && (a.tag != Tag::Fixed || a.m == b.m);
  }
};

struct CatTarget {
  enum class Tag : std::uint8_t { Mean = 0, LogMean = 1, Count = 2, ClassFreq = 3 };
  Tag tag = Tag::Mean;
  std::uint32_t class_id = 0;  // ClassFreq

  static CatTarget mean() { return {Tag::Mean, 0}; }
  static CatTarget log_mean() { return {Tag::LogMean, 0}; }
  static CatTarget count() { return {Tag::Count, 0}; }
  static CatTarget class_freq(std::uint32_t c) { return {Tag::ClassFreq, c}; }
  friend bool operator==(const CatTarget& a, const CatTarget& b) {
    return a.tag == b.tag && (a.tag != Tag::ClassFreq || a.class_id == b.class_id);
  }
};

/// Settings of one channel.
struct TsConfig {
  LeakageScheme leakage;
  Smooth smooth;
  CatTarget target;
  std::uint32_t target_borders = 1;
  std::uint32_t one_hot_max_size = 0;
  float min_data_per_group = 0.0f;

  /// First failing check as an invalid-configuration error.
  Status validate() const;
  friend bool operator==(const TsConfig&, const TsConfig&) = default;
};

/// One fitted level of a channel.
struct CatLevel {
  std::string label;
  std::vector<std::string> members;
  float encoding = 0.0f;
  std::uint8_t bin = 1;
  float weight = 0.0f;
  friend bool operator==(const CatLevel&, const CatLevel&) = default;
};

/// One fitted channel; levels ascend by (encoding in total order, label bytes).
struct CatEncoder {
  FeatureId raw{};
  TsEncodingId id{};
  std::vector<CatLevel> levels;
  float base = 0.0f;
  TsConfig config;

  /// Borders between consecutive level bins; fails on an inconsistent level list.
  Result<data::BorderGrid> border_grid() const;
  /// Every level label and member label → its level's encoding. The keys
  /// borrow this encoder's strings.
  std::unordered_map<std::string_view, float> encoding_map() const;

  friend bool operator==(const CatEncoder&, const CatEncoder&) = default;
};

/// The fitted encoders of a model, in the order binning produced them.
struct CatEncoderStore {
  std::vector<CatEncoder> encoders;

  /// Per raw feature, its distinct training labels (pooled ones included, the
  /// rare sentinel never), in first-seen order.
  std::map<FeatureId, std::vector<std::string>> known_labels() const;
  /// Per raw feature, the labels pooled into its rare level.
  std::map<FeatureId, std::vector<std::string>> rare_members() const;

  friend bool operator==(const CatEncoderStore&, const CatEncoderStore&) = default;
};

}  // namespace norva::cat
