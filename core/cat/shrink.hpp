#pragma once
// Shrinkage of a level statistic toward a prior, and the Auto strength
// estimate (between-level against within-level spread of the target).

#include <span>
#include <string_view>

#include "core/cat/levels.hpp"
#include "core/cat/types.hpp"
#include "core/error/error.hpp"

namespace norva::cat {

/// (sum_wy + base * m) / (sum_w + m) as f32; `smooth` must be Fixed.
Result<float> shrunken_encoding(double sum_wy, double sum_w, float base, Smooth smooth);

/// `smooth` itself when Fixed; for Auto the estimated strength as Fixed.
Result<Smooth> resolve_smooth(std::span<const std::string_view> pooled, std::span<const CatRowTerm> terms,
                              Smooth smooth, float base);

namespace detail {

/// Weight and weighted mean of one level with positive weight.
struct LevelStat {
  double w = 0.0;
  double mean = 0.0;
};

/// The Auto strength of a level set (summed in the order given) with within
/// sum `within`, total weight `total` and prior `b`, before rounding.
double batch_auto_strength(std::span<const LevelStat> levels, double within, double total, double b);

/// Rounds an Auto strength to f32, refusing NaN, negative and infinite values.
Result<Smooth> auto_strength_to_smooth(double m);

/// resolve_smooth over interned levels.
Result<Smooth> resolve_smooth_levels(const InternedLevels& levels, std::span<const CatRowTerm> terms, Smooth smooth,
                                     float base);

}  // namespace detail
}  // namespace norva::cat
