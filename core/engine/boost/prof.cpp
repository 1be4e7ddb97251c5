#include "core/engine/boost/prof.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include "core/util/checked.hpp"

namespace norva::engine::boost::prof {
namespace {

constexpr std::uint32_t kNanosPerSec = 1'000'000'000u;

std::vector<Span>& table() {
  thread_local std::vector<Span> spans;
  return spans;
}

// Seconds saturate rather than wrap; 2^64 seconds is out of reach in practice.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool is_nested(std::string_view name) { return name.find('.') != std::string_view::npos; }

// Longer first; seconds then nanoseconds, so no rounding through f64 decides the order.
bool longer(const Span& a, const Span& b) {
  if (a.elapsed.secs != b.elapsed.secs) return a.elapsed.secs > b.elapsed.secs;
  return a.elapsed.nanos > b.elapsed.nanos;
}

// One report is one write(2), so reports of concurrent fits do not interleave
// line by line; the loop only continues after an interrupted or short write.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The first two whitespace-separated words of a line (either may be empty).
std::pair<std::string_view, std::string_view> first_two_words(std::string_view line) {
  std::string_view words[2];
  std::size_t i = 0;
  for (auto& w : words) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    w = line.substr(start, i - start);
  }
  return {words[0], words[1]};
}

// The whole word as a decimal number, or nothing.
std::optional<double> parse_number(std::string_view word) {
  if (word.empty()) return std::nullopt;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
  return v;
}

}  // namespace

namespace detail {
bool read_switch() { return std::getenv("NORVA_PROFILE") != nullptr; }
}  // namespace detail

Elapsed Elapsed::from(std::chrono::nanoseconds d) {
  const auto n = d.count();
  if (n <= 0) return {};
  const auto u = static_cast<std::uint64_t>(n);
  return {u / kNanosPerSec, static_cast<std::uint32_t>(u % kNanosPerSec)};
}

void add(std::string_view name, Elapsed d) {
  auto& spans = table();
  for (auto& s : spans) {
    if (s.name == name) {
      std::uint64_t carry = 0;
      std::uint32_t nanos = s.elapsed.nanos + d.nanos;  // both below 1e9: no u32 overflow
      if (nanos >= kNanosPerSec) {
        nanos -= kNanosPerSec;
        carry = 1;
      }
      s.elapsed.secs = saturating_add(saturating_add(s.elapsed.secs, d.secs), carry);
      s.elapsed.nanos = nanos;
      return;
    }
  }
  // Profiling never fails a fit: a span that cannot be stored is dropped.
  util::try_allocating([&] { spans.push_back({name, d}); });
}

void reset() { table().clear(); }

const std::vector<Span>& spans() { return table(); }

std::string format_report(std::span<const Span> table) {
  double total = 0.0;
  for (const auto& s : table) {
    if (!is_nested(s.name)) total += s.elapsed.seconds();
  }
  std::vector<Span> sorted(table.begin(), table.end());
  std::stable_sort(sorted.begin(), sorted.end(), longer);

  std::string out =
      fmt::format("[norva fit profile] top-level phases {:.2f}s (nested '.' spans are subsets):\n", total);
  const double denom = std::max(total, 1e-9);
  for (const auto& s : sorted) {
    const double secs = s.elapsed.seconds();
    fmt::format_to(std::back_inserter(out), "  {:24} {:8.3f}s  ", s.name, secs);
    if (!is_nested(s.name)) fmt::format_to(std::back_inserter(out), "{:5.1f}%", 100.0 * secs / denom);
    out += '\n';
  }
  return out;
}

MemSizes parse_status(std::string_view text) {
  MemSizes sizes;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    const auto [key, value] = first_two_words(line);
    if (key == "VmRSS:") {
      sizes.rss_kb = parse_number(value);
    } else if (key == "VmHWM:") {
      sizes.peak_kb = parse_number(value);
    }
  }
  return sizes;
}

std::optional<std::string> format_mem_line(std::string_view label, const MemSizes& sizes) {
  if (!sizes.rss_kb || !sizes.peak_kb) return std::nullopt;
  return fmt::format("[mem] {:<22} rss {:>6.0f} MB   peak {:>6.0f} MB\n", label, *sizes.rss_kb / 1024.0,
                     *sizes.peak_kb / 1024.0);
}

// Profiling never fails a fit: output whose text cannot be allocated is dropped.
void report() {
  if (!enabled()) return;
  util::try_allocating([&] { write_stderr(format_report(table())); });
}

void mem(std::string_view label) {
  if (!enabled()) return;
  util::try_allocating([&] {
    std::ifstream file("/proc/self/status", std::ios::binary);
    if (!file) return;
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) return;
    if (const auto line = format_mem_line(label, parse_status(text))) write_stderr(*line);
  });
}

}  // namespace norva::engine::boost::prof
