#pragma once
// Fit profiler: per-thread accumulated phase timings and a resident-memory
// probe, written to standard error while NORVA_PROFILE is set.
//
// Everything here is thread-local: spans timed on a worker thread land in that
// worker's table, and `report` prints only the calling thread's table. With
// profiling off, `timed` costs one read of an initialised thread-local flag.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace norva::engine::boost::prof {

/// An accumulated duration: whole seconds plus nanoseconds below 1e9.
struct Elapsed {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  /// A clock difference; a negative one (a clock stepping back) counts as zero.
  static Elapsed from(std::chrono::nanoseconds d);
  double seconds() const { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }
  friend bool operator==(const Elapsed&, const Elapsed&) = default;
};

/// One span of the table. The name is a fixed text of the program and is
/// borrowed, never copied; a name containing '.' marks a nested span.
struct Span {
  std::string_view name;
  Elapsed elapsed;
};

/// The resident and peak sizes, in kilobytes, found in a process status text.
struct MemSizes {
  std::optional<double> rss_kb;
  std::optional<double> peak_kb;
};

namespace detail {
bool read_switch();
}

/// The calling thread's switch: true when NORVA_PROFILE is set (to any value,
/// the empty one included). Read on the thread's first use and kept.
inline bool enabled() {
  thread_local const bool on = detail::read_switch();
  return on;
}

/// Adds `d` to the calling thread's entry for `name`, appending a new entry
/// when there is none. Does not look at the switch.
void add(std::string_view name, Elapsed d);

/// Empties the calling thread's table.
void reset();

/// The calling thread's table, in order of first appearance.
const std::vector<Span>& spans();

/// Writes the calling thread's table to standard error when profiling is on.
void report();

/// Writes one memory line for `label` to standard error when profiling is on
/// and the process status file yields both sizes.
void mem(std::string_view label);

/// The report text of a table: the header line, then one line per span,
/// longest first (equal durations keep table order).
std::string format_report(std::span<const Span> table);

/// The last VmRSS and VmHWM values of a process status text.
MemSizes parse_status(std::string_view status_text);

/// The memory line for `label`, or nothing when either size is missing.
std::optional<std::string> format_mem_line(std::string_view label, const MemSizes& sizes);

/// Runs `step` and returns its result unchanged; while profiling is on, adds
/// the monotonic time it took under `name`, also when the step failed.
template <class F>
decltype(auto) timed(std::string_view name, F&& step) {
  if (!enabled()) return std::forward<F>(step)();
  struct Stopwatch {
    std::string_view name;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Stopwatch() { add(name, Elapsed::from(std::chrono::steady_clock::now() - start)); }
  } watch{name};
  return std::forward<F>(step)();
}

}  // namespace norva::engine::boost::prof
