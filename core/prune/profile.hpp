#pragma once
// Phase timings of the pruning subsystem, printed to standard error while
// NORVA_PROFILE is set (read anew at every line).

#include <chrono>
#include <string_view>

namespace norva::prune {

using Clock = std::chrono::steady_clock;

/// Whether NORVA_PROFILE is set, to any value.
bool profiling();

/// "[prune] {label}: {ms:.2} ms" with the milliseconds since `start` (0 when
/// the clock reads earlier), while profiling.
void prof_ms(Clock::time_point start, std::string_view label);

/// Seconds since `start`, never negative.
double seconds_since(Clock::time_point start);

}  // namespace norva::prune
