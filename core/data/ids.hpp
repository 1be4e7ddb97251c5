#pragma once
// Identifiers shared by every stage, with the debug forms messages print:
// FeatureId(7), TsEncodingId(2), Numeric, Missing,
// CategoricalTS { encoding: TsEncodingId(2) }.

#include <fmt/format.h>

#include <compare>
#include <cstdint>

namespace norva {

/// Position of a raw input column in the caller's list of raw features.
struct FeatureId {
  std::uint32_t value = 0;
  friend auto operator<=>(const FeatureId&, const FeatureId&) = default;
};

/// One encoding channel of a raw categorical feature.
struct TsEncodingId {
  std::uint8_t value = 0;
  friend auto operator<=>(const TsEncodingId&, const TsEncodingId&) = default;
};

/// What a binned axis stands for. The tag order is the persisted variant index.
struct AxisKind {
  enum class Tag : std::uint8_t { Numeric = 0, CategoricalTS = 1, Missing = 2 };
  Tag tag = Tag::Numeric;
  TsEncodingId encoding{};  // meaningful for CategoricalTS only

  static AxisKind numeric() { return {Tag::Numeric, {}}; }
  static AxisKind missing() { return {Tag::Missing, {}}; }
  static AxisKind categorical(TsEncodingId id) { return {Tag::CategoricalTS, id}; }

  friend bool operator==(const AxisKind& a, const AxisKind& b) {
    return a.tag == b.tag && (a.tag != Tag::CategoricalTS || a.encoding == b.encoding);
  }
};

/// The raw feature and kind of one binned axis.
struct AxisProvenance {
  FeatureId raw{};
  AxisKind kind{};
  friend bool operator==(const AxisProvenance&, const AxisProvenance&) = default;
};

}  // namespace norva

template <>
struct fmt::formatter<norva::FeatureId> : fmt::formatter<fmt::string_view> {
  template <class Ctx>
  auto format(const norva::FeatureId& id, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "FeatureId({})", id.value);
  }
};

template <>
struct fmt::formatter<norva::TsEncodingId> : fmt::formatter<fmt::string_view> {
  template <class Ctx>
  auto format(const norva::TsEncodingId& id, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "TsEncodingId({})", static_cast<unsigned>(id.value));
  }
};

template <>
struct fmt::formatter<norva::AxisKind> : fmt::formatter<fmt::string_view> {
  template <class Ctx>
  auto format(const norva::AxisKind& k, Ctx& ctx) const {
    switch (k.tag) {
      case norva::AxisKind::Tag::Numeric: return fmt::format_to(ctx.out(), "Numeric");
      case norva::AxisKind::Tag::Missing: return fmt::format_to(ctx.out(), "Missing");
      case norva::AxisKind::Tag::CategoricalTS:
        return fmt::format_to(ctx.out(), "CategoricalTS {{ encoding: TsEncodingId({}) }}",
                              static_cast<unsigned>(k.encoding.value));
    }
    return ctx.out();
  }
};
