/*
 * Tests TsConfig::validate. The with helper alters a known-valid baseline, and each case expects
 * either success or the exact first error message. When several fields are bad, the leakage count
 * is reported before everything else, and both target_borders and min_data_per_group are reported
 * before the fixed smoothing strength. Negative zero passes the ">= 0" checks. one_hot_max_size
 * and the class_freq count are not checked at all.
 */
#include "core/cat/types.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/cpp/cat/cat_test_util.hpp"
#include "tests/cpp/support/settings_case.hpp"

namespace norva::cat {
namespace {

using namespace test;

// The baseline passes every check, so each case below fails only on the fields it changes.
TsConfig valid() {
  TsConfig c;
  c.leakage = LeakageScheme::ordered(4);
  c.smooth = Smooth::fixed(1.0f);
  c.target = CatTarget::mean();
  c.target_borders = 16;
  c.one_hot_max_size = 0;
  c.min_data_per_group = 0.0f;
  return c;
}

// Copies the baseline and applies one mutation, so each case changes only the fields it names.
template <class F>
TsConfig with(F f) {
  TsConfig c = valid();
  f(c);
  return c;
}

TEST(TsConfig, ValidateReportsFirstFailure) {
  // The message prefixes end with "got ", and each case appends the printed offending value.
  const std::string kfold = "KFold target statistics require k >= 2, got ";
  const std::string min_data = "min_data_per_group must be finite and >= 0, got ";
  const std::string fixed_m = "Smooth::Fixed m must be finite and >= 0, got ";
  // The smallest negative subnormal f32, printed positionally.
  const std::string tiny_negative = "-0." + std::string(44, '0') + "1";
  struct Case {
    const char* name;
    TsConfig cfg;
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {"baseline", valid(), ""},
      {"kfold 2", with([](TsConfig& c) { c.leakage = LeakageScheme::kfold(2); }), ""},
      {"ordered 1", with([](TsConfig& c) { c.leakage = LeakageScheme::ordered(1); }), ""},
      {"leave one out", with([](TsConfig& c) { c.leakage = LeakageScheme::leave_one_out(); }), ""},
      {"min data -0", with([](TsConfig& c) { c.min_data_per_group = -0.0f; }), ""},
      {"m -0", with([](TsConfig& c) { c.smooth = Smooth::fixed(-0.0f); }), ""},
      {"auto smooth", with([](TsConfig& c) { c.smooth = Smooth::automatic(); }), ""},
      {"unchecked fields",
       with([](TsConfig& c) {
         // Both fields at their maximum still validate, because validate does not look at them.
         c.one_hot_max_size = std::numeric_limits<std::uint32_t>::max();
         c.target = CatTarget::class_freq(std::numeric_limits<std::uint32_t>::max());
       }),
       ""},
      {"kfold 1", with([](TsConfig& c) { c.leakage = LeakageScheme::kfold(1); }), kfold + "1"},
      {"kfold 0", with([](TsConfig& c) { c.leakage = LeakageScheme::kfold(0); }), kfold + "0"},
      {"ordered 0 wins over everything",
       with([](TsConfig& c) {
         // All four fields are invalid, but only the leakage message is returned.
         c.leakage = LeakageScheme::ordered(0);
         c.target_borders = 0;
         c.min_data_per_group = kNaN;
         c.smooth = Smooth::fixed(-1.0f);
       }),
       "Ordered target statistics require n_perms > 0"},
      {"target_borders before m",
       with([](TsConfig& c) {
         // A NaN fixed strength would also fail, but target_borders is reported first.
         c.target_borders = 0;
         c.smooth = Smooth::fixed(kNaN);
       }),
       "target_borders must be > 0"},
      {"min data before m",
       with([](TsConfig& c) {
         // Infinities print as "inf" or "-inf" and NaN prints as "NaN" in these messages.
         c.min_data_per_group = -kInf;
         c.smooth = Smooth::fixed(kNaN);
       }),
       min_data + "-inf"},
      {"min data NaN", with([](TsConfig& c) { c.min_data_per_group = kNaN; }), min_data + "NaN"},
      {"min data subnormal",
       with([](TsConfig& c) { c.min_data_per_group = -std::numeric_limits<float>::denorm_min(); }),
       min_data + tiny_negative},
      {"m inf", with([](TsConfig& c) { c.smooth = Smooth::fixed(kInf); }), fixed_m + "inf"},
      {"m negative", with([](TsConfig& c) { c.smooth = Smooth::fixed(-0.1f); }), fixed_m + "-0.1"},
  };
  // An empty expected message means the status must be ok.
  for (const Case& c : cases) test_support::expect_settings_status(c.name, c.cfg.validate(), c.message);
}

}  // namespace
}  // namespace norva::cat
