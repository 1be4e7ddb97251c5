/*
 * Timing helpers that print elapsed milliseconds or per-stage seconds to standard error only while
 * NORVA_PROFILE is set.
 */
#include "core/prune/profile.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace norva::prune {

// The variable is read on every call.
bool profiling() { return std::getenv("NORVA_PROFILE") != nullptr; }

double seconds_since(Clock::time_point start) {
  const auto now = Clock::now();
  // Returns 0 rather than a negative duration.
  if (now < start) return 0.0;
  return std::chrono::duration<double>(now - start).count();
}

void prof_ms(Clock::time_point start, std::string_view label) {
  if (!profiling()) return;
  fmt::print(stderr, "[prune] {}: {:.2f} ms\n", label, seconds_since(start) * 1e3);
}

void StageClock::end(std::string_view stage) {
  if (!on_) return;
  fmt::print(stderr, "{} {} {:.2f}s\n", prefix_, stage, seconds_since(last_));
  // Resetting after printing makes the next stage start here.
  last_ = Clock::now();
}

}  // namespace norva::prune
