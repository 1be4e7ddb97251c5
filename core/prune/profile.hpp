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

/// Stage lines "{prefix} {stage} {seconds:.2}s", each stage timed from the
/// end of the one before (the first from construction); silent when off.
class StageClock {
 public:
  StageClock(std::string_view prefix, bool on) : prefix_(prefix), on_(on), last_(Clock::now()) {}
  void end(std::string_view stage);

 private:
  std::string_view prefix_;
  bool on_;
  Clock::time_point last_;
};

}  // namespace norva::prune
